// registry.h - the registry of every engine and what it does for all of
// them: their hooks in the process's life (lifecycle.cpp), across fork()
// and at the end, and the tick threads' pause while a fork is prepared.
//
// Before a fork the forking thread holds the registry and every engine's
// lock, so no table or callback slot is half written in the child. To get
// them it first asks every tick thread to pause at its next tick boundary,
// so that it waits for the ticks in progress (a timer callback holds its
// engine's lock) and never for later ones. The tick threads go on when the
// fork has returned in the parent; one whose engine is being released goes
// on at once, makes the tick it woke for (as any tick thread that Release
// stops) and ends, since the releasing thread (a callback of another
// engine, say) may hold a lock that the fork waits for. In the child only
// the forking thread is left: each engine it does not tick is left as after
// Release (its thread is gone: CVokTimerTable::ForgetThread, engine.h), and
// the engine whose tick thread forked goes on as it was, since that thread
// keeps ticking there.
//
// Thread-safety: Register, Unregister and EndPause may be called from any
// thread; PauseIfForking only by a tick thread between its ticks, holding
// no lock; the hooks only as lifecycle.cpp calls them.
#ifndef VOKTIMER_REGISTRY_H
#define VOKTIMER_REGISTRY_H

#include <atomic>

#include "timer.h"

struct CVokTimerRegistry
{
    static void Register(CVokTimer& self);
    static void Unregister(CVokTimer& self);

    // At each tick boundary of self's tick thread: one relaxed load, unless
    // a fork is being prepared, in which case the thread waits for it.
    static void PauseIfForking(const CVokTimer& self)
    {
        if (m_nForksPending.load(std::memory_order_relaxed) != 0)
            WaitWhileForking(self);
    }

    // Lets a paused tick thread go on whose run flag was cleared, so that a
    // Release (from another engine's callback, say) never waits for a fork
    // that waits for it.
    static void EndPause();

    // The engines' hooks (lifecycle.cpp): the three of fork(); the end of
    // the process-wide engine at exit or unload, after its Release, which is
    // its destruction with its lines but keeps the object and the platform
    // mutex; and the registry's end after every static destructor.
    static void Prepare();
    static void Parent();
    static void Child();
    static void Exit(CVokTimer& process);
    static void Unload();

private:
    // The forks between their prepare and parent handlers.
    static std::atomic<int> m_nForksPending;

    static void WaitWhileForking(const CVokTimer& self);
    static bool TryLockAll();
};

#endif // VOKTIMER_REGISTRY_H
