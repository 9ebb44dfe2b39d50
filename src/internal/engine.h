// engine.h - what the engine's own files share beside the class, which
// timer.h keeps out of the installed header: the calling thread's part in
// an engine, the reads and writes of what is read without the lock, and
// the end of an engine's table.
//
// Thread-safety: the thread-locals are the calling thread's own; the fork
// handlers (registry.cpp) read the forking thread's. CVokTimerTable's
// functions with the engine's lock held, or where no other thread can
// reach the engine (a forked child).
#ifndef VOKTIMER_ENGINE_H
#define VOKTIMER_ENGINE_H

#include "timer.h"

// The engine whose tick thread is the calling thread, if any.
extern thread_local const CVokTimer* t_pTickEngine;
// Set while the tick thread runs a callback with its engine's lock held: a
// timer callback or the scan (not a pulse callback, which runs unlocked).
extern thread_local bool t_bInLockedCallback;

// The table pointer and the timer count are read before the lock by the
// timer-number check, and may be written meanwhile by a Release or an
// Initialize on another thread (which the callers should avoid, but which
// must not tear a read); plain moves on this platform.
template <typename T> T LoadShared(const T& value)
{
    return __atomic_load_n(&value, __ATOMIC_ACQUIRE);
}

template <typename T> void StoreShared(T& target, T value)
{
    __atomic_store_n(&target, value, __ATOMIC_RELEASE);
}

struct CVokTimerTable
{
    // What Release leaves of an engine once its tick thread is gone: no
    // table, count, increment, clock or pulse bits, and no scan. Release
    // ends an engine with it.
    static void Forget(CVokTimer& self);
    // The same for an engine whose tick thread did not survive a fork,
    // without the join and without a line.
    static void ForgetThread(CVokTimer& self);
};

#endif // VOKTIMER_ENGINE_H
