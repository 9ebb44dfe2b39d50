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

#include "internal/nodestructor.h"
#include "timer.h"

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

    [[gnu::always_inline]] CVokTimer* operator->() { return m_engine.get(); }

private:
    // The object stays after the end: a call that other threads still make
    // finds it released and is rejected.
    CNoDestructor<CVokTimer> m_engine;
};

} // namespace vok_life

#endif // VOKTIMER_LIFECYCLE_H
