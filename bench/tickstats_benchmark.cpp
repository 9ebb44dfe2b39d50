// tickstats_benchmark.cpp - what the tick's figures cost the tick thread,
// in ns, measured on the library's own code (src/internal/tickstats.cpp and
// tickcounter.cpp compiled into this program), beside the reads that they
// are made of:
//
//   ClockRead          one CLOCK_MONOTONIC read through tickclock.h
//   CounterRead        one unordered read of the counter that stamps the
//                      callbacks where it is usable (tickcounter.h; a clock
//                      read where there is none)
//   TickFigures        one tick's Begin and End: two clock reads, the
//                      calibration and the publication of the figures
//   CallbackFigures/n  CallbackStart and CallbackEnd around n callbacks of
//                      adjacent timers (one tick's worth), per tick, with
//                      nothing between them
//   Dispatch/n         one tick's dispatch of n callbacks as the tick makes
//                      it: per record the lock and the hand-over's load, per
//                      callback a call through its pointer that takes the
//                      lock again and re-arms a word (the callback's tw_set);
//                      Dispatch/n/1/c with the meter's calls around each
//                      callback, Dispatch/n/0/c without: their difference is
//                      what the figures add to a tick, where the counter's
//                      read overlaps the work in flight; with c = 1 each
//                      callback also reads CLOCK_MONOTONIC (as the probe of
//                      scale_benchmark does), an ordered read after which the
//                      counter's read overlaps nothing
//   Snapshot           one VokTimerGetStats copy, as a reader makes it
//
// The meter stamps with the counter once two ticks have calibrated it; the
// benchmarks that time callbacks begin with two ticks 2 ms apart, and say
// which stamps they used (counter=1 or 0). Each tick's other work (the
// wake-up, the countdown, the callbacks) is what tick_cost_benchmark
// measures: set these figures against its us/tick.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/lockturn.h"
#include "internal/tickstats.h"

namespace {

const int kEngine = 0; // an address that stands for an engine

timespec Interval()
{
    return timespec{0, 10000000L};
}

// Two ticks far enough apart for the calibration, and a third that uses it.
void Calibrate(vok_stats::CTickMeter& meter)
{
    const timespec tsDue{0, 0};
    for (int i = 0; i < 3; ++i) {
        meter.Begin(tsDue);
        meter.End();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ClockRead(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(vok_clock::NowNs());
}
BENCHMARK(ClockRead);

void CounterRead(benchmark::State& state)
{
    const bool counter = vok_counter::kHasCounter && vok_counter::Usable();
    for (auto _ : state)
        benchmark::DoNotOptimize(counter ? vok_counter::Read() : vok_clock::NowNs());
    state.counters["counter"] = counter ? 1 : 0;
}
BENCHMARK(CounterRead);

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
    Calibrate(meter);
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
    state.counters["counter"] = meter.UsesCounter() ? 1 : 0;
    meter.End();
    state.SetItemsProcessed(state.iterations() * nCallbacks);
}
BENCHMARK(CallbackFigures)->Arg(1)->Arg(32)->Arg(256);

// The engine's record lock and a callback that re-arms its word under it.
struct Table
{
    Table()
    {
        mutex.Create(true);
        words.assign(256, 0);
    }
    CLocalMutex mutex;
    vok_turn::CLockTurn turn;
    std::vector<unsigned long> words;
};

[[gnu::noipa]] void Rearm(int tnum, void* context)
{
    Table& table = *static_cast<Table*>(context);
    table.mutex.Lock();
    table.words[static_cast<size_t>(tnum)] = 10;
    table.mutex.Unlock();
}

[[gnu::noipa]] void ReadClockAndRearm(int tnum, void* context)
{
    Table& table = *static_cast<Table*>(context);
    const unsigned long long nNow = vok_clock::NowNs();
    table.mutex.Lock();
    table.words[static_cast<size_t>(tnum)] = 10 + (nNow & 1U);
    table.mutex.Unlock();
}

template <bool kMeasured>
void DispatchOnce(Table& table, vok_stats::CTickMeter& meter, int nCallbacks, void (*pfnCallback)(int, void*))
{
    benchmark::DoNotOptimize(pfnCallback);
    for (int i = 0; i < nCallbacks; ++i) {
        vok_turn::CRecordLock lock(table.mutex, table.turn);
        if constexpr (kMeasured)
            meter.CallbackStart(i);
        pfnCallback(i, &table);
        if constexpr (kMeasured)
            meter.CallbackEnd(i);
    }
}

void Dispatch(benchmark::State& state)
{
    vok_stats::CTickStats stats;
    stats.Restart();
    vok_stats::CTickMeter meter(&kEngine, stats, Interval());
    Calibrate(meter);
    Table table;
    const int nCallbacks = static_cast<int>(state.range(0));
    const bool measured = state.range(1) != 0;
    void (*const pfnCallback)(int, void*) = state.range(2) != 0 ? ReadClockAndRearm : Rearm;
    timespec tsDue{0, 0};
    meter.Begin(tsDue);
    for (auto _ : state) {
        if (measured)
            DispatchOnce<true>(table, meter, nCallbacks, pfnCallback);
        else
            DispatchOnce<false>(table, meter, nCallbacks, pfnCallback);
    }
    state.counters["counter"] = meter.UsesCounter() ? 1 : 0;
    meter.End();
    state.SetItemsProcessed(state.iterations() * nCallbacks);
}
BENCHMARK(Dispatch)->ArgsProduct({{1, 32, 256}, {0, 1}, {0, 1}});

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
