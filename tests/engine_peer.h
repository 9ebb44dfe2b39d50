// engine_peer.h - read access to an engine's private state for tests.
//
// The engine names CVokTimerTestPeer as a friend and the library defines
// none, so each test program may. The readers take no lock: call them when
// the tick thread is not running, or on the tick thread itself.
#ifndef VOKTIMER_TESTS_ENGINE_PEER_H
#define VOKTIMER_TESTS_ENGINE_PEER_H

#include "timer.h"

struct CVokTimerTestPeer
{
    static bool HasTable(const CVokTimer& engine) { return engine.m_pTimer != nullptr; }
    static int TimerCount(const CVokTimer& engine) { return engine.m_nTimerCount; }
    static bool HasThread(const CVokTimer& engine) { return engine.m_threadID != 0; }
    static unsigned long Increment(const CVokTimer& engine) { return engine.m_nTimerIncrement; }
    static unsigned long long ClockCount(const CVokTimer& engine) { return engine.m_nClockCount; }
    static int PulseHalfPeriod(int cp) { return CVokTimer::m_nPulseFreq[cp]; }
};

#endif // VOKTIMER_TESTS_ENGINE_PEER_H
