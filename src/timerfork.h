// timerfork.h - the engines across fork(): the registry of every engine, the
// three fork handlers and the tick threads' pause while a fork is prepared.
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
// Release (its thread is gone), and the engine whose tick thread forked goes
// on as it was, since that thread keeps ticking there.
//
// Thread-safety: Register, Unregister and EndPause may be called from any
// thread; PauseIfForking only by a tick thread between its ticks, holding
// no lock.
#ifndef VOKTIMER_TIMERFORK_H
#define VOKTIMER_TIMERFORK_H

#include <atomic>

#include "timer.h"

// The engine whose tick thread is the calling thread, if any (timer.cpp).
extern thread_local const CVokTimer* t_pTickEngine;
// Set while the tick thread runs a timer callback, which holds the lock.
extern thread_local bool t_bInTimerCallback;

struct CVokTimerFork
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

private:
    // The forks between their prepare and parent handlers.
    static std::atomic<int> m_nForksPending;

    static void WaitWhileForking(const CVokTimer& self);
    static void Prepare();
    static bool TryLockAll();
    static void Parent();
    static void Child();
    static void ForgetThread(CVokTimer& self);
};

#endif // VOKTIMER_TIMERFORK_H
