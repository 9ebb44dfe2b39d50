// simtrace.h - the trace of libvoktimersim (voktimersim.h): the tick
// thread's sample of its engine after each tick, in simtrace.cpp.
//
// Only the virtual-time build (VOKTIMER_SIM=1) has a trace; there kTraced is
// true and the tick thread calls Ticked once each tick is over, callbacks
// included. Elsewhere the call is not compiled at all.
//
// Thread-safety: Ticked on a tick thread, between its ticks; the trace's
// own functions (voktimersim.h) on any thread.
#ifndef VOKTIMER_SIMTRACE_H
#define VOKTIMER_SIMTRACE_H

#include "internal/tickclock.h"

class CVokTimer;

namespace vok_trace {

constexpr bool kTraced = VOKTIMER_SIM != 0;

#if VOKTIMER_SIM
// Samples the engine (its first nTimerCount timers and its pulse bits) at
// the tick that clock has just made.
void Ticked(CVokTimer& engine, int nTimerCount, const vok_clock::CTickClock& clock);
#else
[[gnu::always_inline]] inline void Ticked(CVokTimer&, int, const vok_clock::CTickClock&)
{
}
#endif

} // namespace vok_trace

#endif // VOKTIMER_SIMTRACE_H
