// lifecycle.h - the process's life of the library: what happens at load,
// at fork and at exit or unload, for every part of it, in lifecycle.cpp.
//
// The process-wide engine is the one object whose life the contract fixes:
// made when the library is loaded, ended when it is unloaded or the process
// exits, after the program's static objects that came after it. Its
// construction and destruction are therefore the library's load and end,
// and lifecycle.cpp runs every part's hooks from them, from the one fork
// registration and from the one end-of-library function.
//
// Thread-safety: the constructor runs on the thread that loads the library,
// the destructor on the thread that unloads it or ends the process; the
// engine itself is as thread-safe as any CVokTimer (timer.h).
#ifndef VOKTIMER_LIFECYCLE_H
#define VOKTIMER_LIFECYCLE_H

#include <type_traits>

#include "internal/callgate.h"
#include "internal/nodestructor.h"
#include "timer.h"

// The C functions over the process-wide engine: optimised at every level,
// so that CProcessEngine::Call's leaving is a jump (a tail call). GCC's
// attribute; clang, which builds only the fuzzing harness's files, has
// none, and there an unoptimised file leaves by a call.
#if defined(__clang__)
#define VOK_CALL
#else
#define VOK_CALL [[gnu::optimize("O2")]]
#endif

namespace vok_life {

class CProcessEngine
{
public:
    // Throws the int -1 when the engine's lock cannot be created: then no
    // Load hook runs, no fork handler is registered and the engine has no
    // end.
    CProcessEngine();
    ~CProcessEngine();
    CProcessEngine(const CProcessEngine&) = delete;
    CProcessEngine& operator=(const CProcessEngine&) = delete;

    // One call of a C function: f(engine, args...), counted in the gate
    // (callgate.h) from its start to its end, whose leaving is the caller's
    // last act. f is a member of CVokTimer or a function of a CVokTimer&.
    // The C function is optimised even in the unoptimised file (VOK_CALL),
    // so that the leaving is a jump.
    template <typename F, typename... A> [[gnu::always_inline]] auto Call(F f, A... args)
    {
        if (!vok_gate::g_processCalls.Enter())
            return CallLate(*m_engine, f, args...);
        return CallThen<vok_gate::CCallGate::kEarly>(*m_engine, f, args...);
    }

private:
    // The call, then the way out, in tail position.
    template <vok_gate::CCallGate::Way way, typename F, typename... A>
    [[gnu::always_inline]] static auto CallThen(CVokTimer& engine, F f, A... args)
    {
        if constexpr (std::is_void_v<decltype(Invoke(f, engine, args...))>) {
            Invoke(f, engine, args...);
            return vok_gate::g_processCalls.Leave(way);
        } else {
            return vok_gate::g_processCalls.Leave(way, Invoke(f, engine, args...));
        }
    }

    // A call after the end began, out of the way of the others; it too
    // leaves by a jump.
    template <typename F, typename... A>
    [[gnu::noinline]] VOK_CALL static auto CallLate(CVokTimer& engine, F f, A... args)
    {
        return CallThen<vok_gate::CCallGate::kLate>(engine, f, args...);
    }

    // std::invoke, inlined at every level, so that nothing of the call
    // stays in a frame of the C function's own.
    template <typename F, typename... A> [[gnu::always_inline]] static auto Invoke(F f, CVokTimer& engine, A... args)
    {
        if constexpr (std::is_member_function_pointer_v<F>)
            return (engine.*f)(args...);
        else
            return f(engine, args...);
    }

    // The object stays after the end: a call that other threads still make
    // finds it released and is rejected.
    CNoDestructor<CVokTimer> m_engine;
};

} // namespace vok_life

#endif // VOKTIMER_LIFECYCLE_H
