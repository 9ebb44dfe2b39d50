// oracle.h - what the engine must compute, worked out here from the rules
// as docs/usage.md states them, never from the engine's own tables.
#ifndef VOKTIMER_TESTS_SUPPORT_ORACLE_H
#define VOKTIMER_TESTS_SUPPORT_ORACLE_H

#include <voktimer/voktimer.h>

namespace voktest {

// The milliseconds one tick counts at a resolution; 0 for a rejected one.
constexpr unsigned long IncrementOf(VokTimerResolution res)
{
    return res == VTR_10ms ? 10 : res == VTR_25ms ? 25 : res == VTR_50ms ? 50 : 0;
}

// The number of timers that Initialize(count, ...) makes: 0 gives 32, and
// at most 256.
constexpr int CountInForce(int count)
{
    return count == 0 ? 32 : count > 256 ? 256 : count;
}

// The half-period in ms that each VokTimerClockPulse value names.
constexpr int kPulseHalfPeriodMs[VTCP_Last] = {250, 500, 750, 1000, 1500, 2000, 5000, 10000};

// The tick after a write on which a running timer's word runs out:
// ceil(word / increment).
constexpr unsigned long TicksFor(unsigned long word, unsigned long increment)
{
    return word / increment + (word % increment != 0 ? 1 : 0);
}

// What a running timer's word reads after `ticks` ticks of `increment`.
constexpr unsigned long WordAfter(unsigned long word, unsigned long long ticks, unsigned long increment)
{
    return word > ticks * increment ? word - static_cast<unsigned long>(ticks * increment) : 0;
}

// Bit cp at clock ms: set while an odd number of its half-periods has passed.
constexpr int PulseBitAt(int cp, unsigned long long clock)
{
    return static_cast<int>((clock / static_cast<unsigned long long>(kPulseHalfPeriodMs[cp])) % 2);
}

// The edges bit cp has had by clock ms.
constexpr unsigned long long EdgesOfPulseBy(int cp, unsigned long long clock)
{
    return clock / static_cast<unsigned long long>(kPulseHalfPeriodMs[cp]);
}

// The whole pulse word at clock ms.
constexpr unsigned long PulseWordAt(unsigned long long clock)
{
    unsigned long word = 0;
    for (int cp = 0; cp < VTCP_Last; ++cp)
        word |= static_cast<unsigned long>(PulseBitAt(cp, clock)) << cp;
    return word;
}

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_ORACLE_H
