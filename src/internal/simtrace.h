// simtrace.h - the trace of libvoktimersim (voktimersim.h), in
// simtrace.cpp, and what the tick thread hands it after each tick.
//
// Only the virtual-time build (VOKTIMER_SIM=1) has a trace; there kTraced is
// true, and once each tick is over, callbacks included, the tick thread
// samples its engine while a trace is open and hands the sample over with
// Ticked. Elsewhere none of it is compiled. The sample is read through the
// engine's own operations before the trace's lock is taken, so that the
// trace never holds its lock while it waits for an engine's, and the trace
// needs nothing of the engine's file.
//
// Thread-safety: IsOpen and Ticked on a tick thread, between its ticks; the
// trace's own functions (voktimersim.h) on any thread.
#ifndef VOKTIMER_SIMTRACE_H
#define VOKTIMER_SIMTRACE_H

#include "internal/tables.h"
#include "internal/tickclock.h"
#include "voktimer.h"

class CVokTimer;

namespace vok_trace {

constexpr bool kTraced = VOKTIMER_SIM != 0;

// What one tick left of an engine: per timer its flag and whether it ran
// out, and the pulse bits.
struct CSample
{
    int nTimers;
    unsigned char flags[vok_tables::kMaxTimerCount];
    unsigned char runOut[vok_tables::kMaxTimerCount];
    unsigned char pulses[VTCP_Last];
};

#if VOKTIMER_SIM
bool IsOpen();
// The sample of engine at the tick that clock has just made.
void Ticked(const CVokTimer& engine, const CSample& sample, const vok_clock::CTickClock& clock);
#else
[[gnu::always_inline]] inline bool IsOpen()
{
    return false;
}
[[gnu::always_inline]] inline void Ticked(const CVokTimer&, const CSample&, const vok_clock::CTickClock&)
{
}
#endif

} // namespace vok_trace

#endif // VOKTIMER_SIMTRACE_H
