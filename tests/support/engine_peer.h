// engine_peer.h - test-only access to an engine's private members.
//
// timer.h names CVokTimerTestPeer as a friend and the library defines none,
// so the test programs may; it adds nothing to the library's exports. The
// plain readers and SetClock take no lock: call them on the engine's tick
// thread (from a callback), which is the thread that writes those members,
// or while the engine has no tick thread. The slot readers take the lock.
#ifndef VOKTIMER_TESTS_ENGINE_PEER_H
#define VOKTIMER_TESTS_ENGINE_PEER_H

#include <utility>

#include <voktimer/timer.h>

struct CVokTimerTestPeer
{
    static void Add(const timespec& ts1, const timespec& ts2, timespec& tsResult)
    {
        CVokTimer::AddTimeSpecs(ts1, ts2, tsResult);
    }

    static void Lock(CVokTimer& engine) { engine.m_mutex.Lock(); }
    static void Unlock(CVokTimer& engine) { engine.m_mutex.Unlock(); }
    // Whether the calling thread could take the lock now (it is given back).
    static bool TryLock(CVokTimer& engine)
    {
        if (!engine.m_mutex.TryLock())
            return false;
        engine.m_mutex.Unlock();
        return true;
    }

    static bool HasTable(const CVokTimer& engine) { return engine.m_pTimer != nullptr; }
    static int TimerCount(const CVokTimer& engine) { return engine.m_nTimerCount; }
    static bool HasThread(const CVokTimer& engine) { return engine.m_threadID != 0; }
    static unsigned long Increment(const CVokTimer& engine) { return engine.m_nTimerIncrement; }
    static unsigned long long ClockCount(const CVokTimer& engine) { return engine.m_nClockCount; }
    // The number of the tick in progress, counted from Initialize.
    static int Tick(const CVokTimer& engine)
    {
        return static_cast<int>(engine.m_nClockCount / engine.m_nTimerIncrement);
    }
    static unsigned long PulseWord(const CVokTimer& engine) { return engine.m_nClockPulse.load(); }
    static void* TimerContext(const CVokTimer& engine, int tnum) { return engine.m_pTimer[tnum].pContext; }

    // Puts the clock where a thread that had run up to it would have left
    // clock and pulse bits, to reach the late pulse edges quickly.
    static void SetClock(CVokTimer& engine, unsigned long long clock, unsigned long pulses)
    {
        engine.m_nClockCount = clock;
        engine.m_nClockPulse.store(pulses);
    }

    static std::pair<pfnTIMERCALLBACK, void*> TimerSlot(CVokTimer& engine, int tnum)
    {
        Lock(engine);
        const std::pair<pfnTIMERCALLBACK, void*> slot{engine.m_pTimer[tnum].pfnCallback,
                                                      engine.m_pTimer[tnum].pContext};
        Unlock(engine);
        return slot;
    }
    static std::pair<pfnPULSECALLBACK, void*> PulseSlot(CVokTimer& engine, int cp)
    {
        Lock(engine);
        const std::pair<pfnPULSECALLBACK, void*> slot{engine.m_ClkPulseCallbackTable[cp].pfnCallback,
                                                      engine.m_ClkPulseCallbackTable[cp].pContext};
        Unlock(engine);
        return slot;
    }
};

#endif // VOKTIMER_TESTS_ENGINE_PEER_H
