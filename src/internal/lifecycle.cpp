// lifecycle.cpp - the process's life of the library, in one place: the
// parts of the library and their hooks at load, fork and exit or unload.
//
// The events, and the order in which each runs the hooks of kParts:
//
//   Load     the process-wide engine has been made (the file is being
//            loaded, before any call can reach it): top to bottom; then the
//            one pthread_atfork registration of the library.
//   Prepare  a thread forks: top to bottom. The engines come first: their
//            tick threads pause and their locks are taken, so that nothing
//            a tick or a callback does under them is under way in a part
//            below when that part prepares.
//   Parent   the fork has returned in the parent: bottom to top, the
//            reverse of Prepare, as nested locks are given back.
//   Child    the same in the child, where only the forking thread lives:
//            bottom to top. Child hooks write nothing (a stdio buffer may
//            have been in use by a thread that did not survive the fork).
//   Exit     the process-wide engine ends (normal exit, or unload), after
//            the program's static objects and exit handlers that came after
//            the library: top to bottom. The engines come first (after a
//            note of the calls so far), so that no tick thread of the
//            process-wide engine uses a part below when that part ends;
//            then the calls still in flight, so that none uses a part below
//            either, nor the file once it is unmapped.
//   Unload   after every static destructor (at unload, or at the very end
//            of exit), the library's one end function: bottom to top. What
//            is given back here no static destructor may use any more.
//
// A new part is one row, at the place its order needs, with the hooks it
// has and nullptr for the others; its own file keeps the hooks' code.
#include "internal/lifecycle.h"

#include <pthread.h>

#include <cstddef>

#include "internal/engine.h"
#include "internal/registry.h"
#include "internal/sidecar.h"
#include "internal/tickclock.h"
#include "internal/trace.h"

namespace vok_life {

namespace {

struct CPart
{
    const char* pszName; // for the reader and a debugger
    void (*pfnLoad)(CVokTimer& process);
    void (*pfnPrepare)();
    void (*pfnParent)();
    void (*pfnChild)();
    void (*pfnExit)(CVokTimer& process);
    void (*pfnUnload)();
};

constexpr CPart kParts[] = {
    // The process-wide engine's calls as its end begins (callgate.cpp),
    // before the engines' end, which other threads' calls may overlap.
    {"calls so far", nullptr, nullptr, nullptr, nullptr, [](CVokTimer&) { vok_gate::g_processCalls.Begin(); }, nullptr},
    // Every engine, the process-wide one and those the program makes: their
    // registry, their locks and tick threads across a fork (registry.cpp);
    // at exit the process-wide engine is released and its lock ended, and
    // the registry goes at unload.
    {"engines", nullptr, CVokTimerRegistry::Prepare, CVokTimerRegistry::Parent, CVokTimerRegistry::Child,
     [](CVokTimer& process) {
         process.Release();
         CVokTimerRegistry::Exit(process);
     },
     CVokTimerRegistry::Unload},
    // The process-wide engine's calls in flight (callgate.cpp): their counts
    // and ways out go outside the file at load; at exit, once the engine is
    // released, the end waits for the calls that began before it, and lets
    // the threads that called during it finish (not when it comes from a
    // callback on the engine's tick thread, which the calls may wait for);
    // the child forgets the other threads' calls.
    {"calls", [](CVokTimer&) { vok_gate::g_processCalls.Load(); }, nullptr, nullptr,
     [] { vok_gate::g_processCalls.ForkChild(); },
     [](CVokTimer& process) { vok_gate::g_processCalls.End(t_pTickEngine != &process); }, nullptr},
    // What each engine keeps outside its object, the tick's figures, the
    // lock's turn and the scan slot, in one sidecar per engine
    // (sidecar.cpp): the process-wide engine's is taken at load; in the
    // child a figures' writer's turn is given back and no waiter is counted;
    // the sidecars that no tick thread uses go at unload.
    {"sidecars", [](CVokTimer& process) { vok_sidecar::Reserve(&process); }, nullptr, nullptr, vok_sidecar::ForkChild,
     nullptr, vok_sidecar::Unload},
#if VOKTIMER_SIM
    // The virtual clock (simclock.cpp): made at load and never
    // destroyed; the child keeps its time and forgets the other threads.
    {"virtual clock", nullptr, nullptr, nullptr, vok_clock::ForkChild, nullptr, nullptr},
    // The trace (simtrace.cpp): made at load and never destroyed, since
    // engines may tick during exit; its file is written at VokSimTraceClose
    // only, so it has no hook.
    {"trace", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
#endif
    // The diagnostic lines (trace.h): once the process-wide engine has
    // written its last ones, the lines of threads that still call go
    // straight to the file descriptor, since exit takes stdio down next.
    {"lines", nullptr, nullptr, nullptr, nullptr, [](CVokTimer&) { VOK_TRACE_PAST_STDIO(); }, nullptr},
};

constexpr std::size_t kPartCount = sizeof kParts / sizeof kParts[0];

void Prepare()
{
    for (const CPart& part : kParts)
        if (part.pfnPrepare != nullptr)
            part.pfnPrepare();
}

void Parent()
{
    for (std::size_t i = kPartCount; i-- > 0;)
        if (kParts[i].pfnParent != nullptr)
            kParts[i].pfnParent();
}

void Child()
{
    for (std::size_t i = kPartCount; i-- > 0;)
        if (kParts[i].pfnChild != nullptr)
            kParts[i].pfnChild();
}

// The library's one end function: after every static destructor, at unload
// as at exit.
[[gnu::destructor]] void Unload()
{
    for (std::size_t i = kPartCount; i-- > 0;)
        if (kParts[i].pfnUnload != nullptr)
            kParts[i].pfnUnload();
}

} // namespace

CProcessEngine::CProcessEngine()
{
    for (const CPart& part : kParts)
        if (part.pfnLoad != nullptr)
            part.pfnLoad(*m_engine);
    pthread_atfork(Prepare, Parent, Child);
}

CProcessEngine::~CProcessEngine()
{
    for (const CPart& part : kParts)
        if (part.pfnExit != nullptr)
            part.pfnExit(*m_engine);
}

} // namespace vok_life
