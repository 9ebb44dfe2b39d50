// sim_benchmark.cpp - how fast the virtual-time file makes ticks.
//
// An engine of 32 or 256 running timers at 10 ms, with and without callbacks
// (a callback re-arms its timer, so every timer expires and is called back
// on every tick), is advanced by one virtual hour, 360,000 ticks, in one
// VokTimerAdvance. The CPU time of the whole process for that advance gives
// the virtual ticks per CPU second. Beside each row, measured in the same
// run, the tick's lock work alone: the same number of uncontended recursive
// lock/unlock pairs per tick in a plain loop (2n + 1, 8 more on every 25th
// tick, with callbacks one non-inlined call per timer that locks once more),
// so that the ratio shows what the virtual clock adds per tick.
//
// Goal: one virtual hour with 32 running timers in under 1 s of CPU time.
// The real tick's CPU cost per tick comes from tick_cost_benchmark.
//
// Flags: --hours=H virtual hours per turn (1), --rounds=R turns per row (5).
#include <pthread.h>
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
constexpr int kTicksPerPulse = 25; // 250 ms at 10 ms
constexpr int kPulseSlots = 8;

double CpuSeconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void RearmEveryTick(int tnum, void* context)
{
    static_cast<CVokTimer*>(context)->tw_set(tnum, kIntervalMs);
}

struct Row
{
    int timers;
    bool callbacks;
    std::vector<double> sim_seconds; // process CPU time per advance
    std::vector<double> raw_seconds; // thread CPU time of the lock work alone

    std::string Name() const { return std::to_string(timers) + (callbacks ? " + callbacks" : " running"); }
};

// CPU seconds of the process for one advance of `ms` over the row's engine.
double MeasureSim(const Row& row, unsigned long ms)
{
    CVokTimer engine;
    engine.Initialize(row.timers, VTR_10ms);
    for (int t = 0; t < row.timers; ++t) {
        if (row.callbacks)
            engine.RegisterTimerCallback(t, RearmEveryTick, &engine);
        engine.tf_set(t);
        engine.tw_set(t, row.callbacks ? kIntervalMs : 1000000000UL);
    }
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    VokTimerAdvance(ms);
    const double cpu1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    engine.Release();
    return cpu1 - cpu0;
}

[[gnu::noipa]] void CallbackStandIn(pthread_mutex_t* mutex)
{
    pthread_mutex_lock(mutex);
    pthread_mutex_unlock(mutex);
}

// CPU seconds of the calling thread for the lock work of `ticks` ticks.
double MeasureRaw(const Row& row, long ticks)
{
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    void (*call)(pthread_mutex_t*) = CallbackStandIn;
    const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (long tick = 1; tick <= ticks; ++tick) {
        const int pairs = 2 * row.timers + 1 + (tick % kTicksPerPulse == 0 ? kPulseSlots : 0);
        for (int i = 0; i < pairs; ++i) {
            pthread_mutex_lock(&mutex);
            asm volatile("" ::: "memory");
            pthread_mutex_unlock(&mutex);
        }
        for (int i = 0; row.callbacks && i < row.timers; ++i)
            call(&mutex);
    }
    const double cpu1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    pthread_mutex_destroy(&mutex);
    return cpu1 - cpu0;
}

using bench::Median;

} // namespace

int main(int argc, char** argv)
{
    double hours = 1.0;
    int rounds = 5;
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
    const long ticks = static_cast<long>(ms / kIntervalMs);

    std::vector<Row> rows = {{32, false, {}, {}}, {32, true, {}, {}}, {256, false, {}, {}}, {256, true, {}, {}}};
    for (int r = 0; r < rounds; ++r) {
        for (Row& row : rows) {
            row.sim_seconds.push_back(MeasureSim(row, ms));
            row.raw_seconds.push_back(MeasureRaw(row, ticks));
        }
    }

    std::printf("virtual ticks: one advance of %.2f virtual hours at 10 ms (%ld ticks), CPU time of the process, "
                "median of %d turns\n\n",
                static_cast<double>(ms) / kHourMs, ticks, rounds);
    std::printf("%-16s %14s %10s %14s %12s %8s\n", "timers", "ticks/CPU s", "us/tick", "CPU s/v-hour", "lock work us",
                "ratio");
    for (const Row& row : rows) {
        const double sim = Median(row.sim_seconds);
        const double raw = Median(row.raw_seconds);
        const double per_tick = sim / static_cast<double>(ticks);
        std::printf("%-16s %14.0f %10.3f %14.3f %12.3f %8.2f\n", row.Name().c_str(), 1.0 / per_tick, per_tick * 1e6,
                    per_tick * static_cast<double>(kHourMs / kIntervalMs), raw / static_cast<double>(ticks) * 1e6,
                    raw > 0 ? sim / raw : 0.0);
    }
    const double hour32 = Median(rows[0].sim_seconds) / static_cast<double>(ticks) * (kHourMs / kIntervalMs);
    std::printf("\ngoal: one virtual hour at 10 ms with 32 running timers in under 1 s of CPU: %.3f s, %s\n", hour32,
                hour32 < 1.0 ? "met" : "MISSED");
    return 0;
}
