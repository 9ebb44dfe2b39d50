// recorder_benchmark.cpp - what the flight recorder costs the tick.
//
// One engine of 32 running timers at 10 ms in the virtual-time file, whose
// ticks run back to back, so that a tick's CPU time is all work and no
// sleep: advanced by a stretch of virtual time, with no recorder (the
// library as a program without one has it: the tick tests one word), with
// a recorder of the tick rows only (pulse bits, timer flags, lateness and
// work), and with 8 and 64 int signals besides. The rows take turns, one
// advance each, round after round, in one run; a row's CPU time per tick
// is compared with the others' of the same round, against the one without
// a recorder and, per signal, the 8 and 64 rows against the tick rows
// alone, and the medians of these differences are shown. The
// sampling code is the same as on the real engine; only the clock differs.
//
// Run it pinned to a quiet core: taskset -c 14 ./recorder_benchmark.
// Goal: at most a few ns per signal per tick (5 ns), and nothing without a
// recorder.
//
// Flags: --hours=H virtual hours per advance (0.5), --rounds=R (9).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "timer.h"
#include "voktimersim.h"

namespace {

constexpr unsigned long kIntervalMs = 10;
constexpr unsigned long kHourMs = 3600000;
constexpr int kTimers = 32;
constexpr double kGoalNsPerSignal = 5.0;

double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Row
{
    const char* name;
    bool recorder;
    int signals;
    std::vector<double> ns_per_tick;
};

// CPU ns per tick of one advance of `ms` over an engine set up as the row
// says; the signals change on every tick, as a program's would.
double Measure(const Row& row, unsigned long ms)
{
    static int values[64];
    CVokTimer engine;
    if (row.recorder) {
        engine.RecordStart(1000, 64, 1);
        for (int i = 0; i < row.signals; ++i)
            engine.RecordSignal(("s" + std::to_string(i)).c_str(), &values[i], VSST_Int);
    }
    engine.Initialize(kTimers, VTR_10ms);
    for (int t = 0; t < kTimers; ++t) {
        engine.tf_set(t);
        engine.tw_set(t, 1000000000UL);
    }
    for (int& value : values)
        value = std::rand();
    const double cpu0 = CpuSeconds();
    VokTimerAdvance(ms);
    const double cpu1 = CpuSeconds();
    engine.Release();
    engine.RecordStop();
    return (cpu1 - cpu0) * 1e9 / static_cast<double>(ms / kIntervalMs);
}

using bench::Median;

} // namespace

int main(int argc, char** argv)
{
    double hours = 0.5;
    int rounds = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--hours=", 8) == 0)
            hours = std::atof(argv[i] + 8);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else {
            std::fprintf(stderr, "usage: %s [--hours=H] [--rounds=R]\n", argv[0]);
            return 2;
        }
    }
    const unsigned long ms =
        std::max(kIntervalMs, static_cast<unsigned long>(hours * kHourMs) / kIntervalMs * kIntervalMs);

    std::vector<Row> rows = {
        {"none", false, 0, {}}, {"tick-rows", true, 0, {}}, {"8-signals", true, 8, {}}, {"64-signals", true, 64, {}}};
    for (int r = 0; r < rounds; ++r) {
        for (Row& row : rows)
            row.ns_per_tick.push_back(Measure(row, ms));
    }

    std::printf("recorder: %d running timers at 10 ms, %lu ticks per advance, CPU ns of the process per tick, "
                "median of %d turns\n\n",
                kTimers, ms / kIntervalMs, rounds);
    std::printf("%-12s %12s %14s %16s\n", "recorder", "ns/tick", "vs none ns", "per signal ns");
    double worst = 0.0;
    for (const Row& row : rows) {
        // Differences within a round, where the machine was the same for
        // both rows: their median.
        std::vector<double> over_none, per_signal;
        for (int r = 0; r < rounds; ++r) {
            over_none.push_back(row.ns_per_tick[r] - rows[0].ns_per_tick[r]);
            if (row.signals > 0)
                per_signal.push_back((row.ns_per_tick[r] - rows[1].ns_per_tick[r]) / row.signals);
        }
        const double signal_ns = per_signal.empty() ? 0.0 : Median(per_signal);
        worst = std::max(worst, signal_ns);
        std::printf("%-12s %12.1f %14.1f %16.2f\n", row.name, Median(row.ns_per_tick), Median(over_none), signal_ns);
    }
    std::printf("\ngoal: at most %.0f ns per signal per tick: %.2f ns, %s\n", kGoalNsPerSignal, worst,
                worst <= kGoalNsPerSignal ? "met" : "MISSED");
    return 0;
}
