// tickstats_benchmark.cpp - what the tick's figures cost the tick thread,
// in ns, measured on the library's own code (src/internal/tickstats.cpp compiled
// into this program), beside the clock read that they cannot avoid:
//
//   ClockRead          one CLOCK_MONOTONIC read through tickclock.h
//   TickFigures        one tick's Begin and End: two clock reads and the
//                      publication of the figures
//   CallbackFigures/n  CallbackStart and CallbackEnd around n callbacks of
//                      adjacent timers (one tick's worth), per tick
//   Snapshot           one VokTimerGetStats copy, as a reader makes it
//
// Each tick's other work (the wake-up, the countdown, the callbacks) is what
// tick_cost_benchmark measures: set these figures against its us/tick.
#include <benchmark/benchmark.h>

#include "internal/tickstats.h"

namespace {

const int kEngine = 0; // an address that stands for an engine

timespec Interval()
{
    return timespec{0, 10000000L};
}

void ClockRead(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(vok_clock::NowNs());
}
BENCHMARK(ClockRead);

void TickFigures(benchmark::State& state)
{
    vok_stats::CTickStats stats;
    stats.Restart();
    vok_stats::CTickMeter meter(&kEngine, stats, Interval());
    timespec tsDue{0, 0};
    for (auto _ : state) {
        meter.Begin(tsDue);
        meter.End();
    }
}
BENCHMARK(TickFigures);

void CallbackFigures(benchmark::State& state)
{
    vok_stats::CTickStats stats;
    stats.Restart();
    vok_stats::CTickMeter meter(&kEngine, stats, Interval());
    const int nCallbacks = static_cast<int>(state.range(0));
    timespec tsDue{0, 0};
    meter.Begin(tsDue);
    for (auto _ : state) {
        for (int i = 0; i < nCallbacks; ++i) {
            meter.CallbackStart(i);
            benchmark::ClobberMemory();
            meter.CallbackEnd(i);
        }
    }
    meter.End();
    state.SetItemsProcessed(state.iterations() * nCallbacks);
}
BENCHMARK(CallbackFigures)->Arg(1)->Arg(32)->Arg(256);

void Snapshot(benchmark::State& state)
{
    vok_stats::CTickStats stats;
    stats.Restart();
    VOK_TIMER_STATS copy;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stats.Copy(copy));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Snapshot);

} // namespace

BENCHMARK_MAIN();
