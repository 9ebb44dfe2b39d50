// nodestructor.h - CNoDestructor<T>: an object made in place and never
// destroyed.
//
// For what must outlive every static destructor: the process-wide engine,
// which threads of the program may still call while the process exits, and
// the virtual clock and the trace, which tick threads use during exit. The
// object goes with the process, or with the file when that is unloaded. At
// namespace scope it is made when the library is loaded; the members are
// inlined at every optimisation level, so a call through one is a call on
// the object itself.
//
// Thread-safety: the object is made on the thread that constructs the
// wrapper (at namespace scope, the one that loads the library); using it is
// as thread-safe as T is.
#ifndef VOKTIMER_NODESTRUCTOR_H
#define VOKTIMER_NODESTRUCTOR_H

#include <new>
#include <utility>

template <typename T> class CNoDestructor
{
public:
    template <typename... Args> explicit CNoDestructor(Args&&... args)
    {
        new (m_storage) T(std::forward<Args>(args)...);
    }
    CNoDestructor(const CNoDestructor&) = delete;
    CNoDestructor& operator=(const CNoDestructor&) = delete;

    // The builtin, not std::launder: no call even in the unoptimised file.
    [[gnu::always_inline]] T* get() { return __builtin_launder(reinterpret_cast<T*>(m_storage)); }
    [[gnu::always_inline]] T& operator*() { return *get(); }
    [[gnu::always_inline]] T* operator->() { return get(); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

#endif // VOKTIMER_NODESTRUCTOR_H
