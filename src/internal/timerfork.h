// timerfork.h - the engines across fork() and at the end: the registry of
// every engine, the engines' hooks in the process's life (lifecycle.cpp)
// and the tick threads' pause while a fork is prepared.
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
// no lock; the hooks only as lifecycle.cpp calls them.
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

    // What Release leaves of an engine once its tick thread is gone: no
    // table, count, increment, clock or pulse bits. Release and the fork
    // child both end an engine with it (timer.cpp).
    static void ForgetTable(CVokTimer& self);

    // The engines' hooks (lifecycle.cpp): the three of fork(); the end of
    // the process-wide engine at exit or unload, which is its destruction
    // with its lines but keeps the object and the platform mutex; and the
    // registry's end after every static destructor.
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
    static void ForgetThread(CVokTimer& self);
};

#endif // VOKTIMER_TIMERFORK_H
