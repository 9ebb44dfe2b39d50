// operations_benchmark.cpp - the cost of one timer operation, beside what it
// cannot avoid.
//
// Cost (Google Benchmark, single caller thread): every timer operation,
// cp_test and the registrations, through the C functions and through the
// class, each run in the same process as its baseline: a non-inlined call
// that locks and unlocks an uncontended recursive pthread mutex (what a
// timer operation must do), or a non-inlined call that makes one atomic load
// (what cp_test must do). Repetitions are interleaved at random, and the
// table at the end sets each operation's median against its baseline's.
//
// Latency: one call at a time, timed with the time-stamp counter (on targets
// other than x86-64 with the monotonic clock), while the tick thread counts
// down 256 timers every 10 ms and calls 255 callbacks per tick: p50, p99,
// p99.9, p99.99 and max. The lock is taken per record, so a
// call that meets the tick waits for one record or one callback and the
// lock's hand-over, never for the whole countdown; the program prints what
// the whole countdown would take for comparison.
//
// Own flags (the rest go to Google Benchmark):
//   --latency_seconds=S   length of the latency run (default 3)
//   --smoke               tiny run: only checks that everything works
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "timer.h"
#include "voktimer.h"

namespace {

constexpr int kTimer = 3;
constexpr int kSetupTimers = 8;

pthread_mutex_t g_baseline_mutex;
std::atomic<unsigned long> g_baseline_word{0x5a};
CVokTimer* g_engine = nullptr;

void NoTimerCallback(int, void*)
{
}
void NoPulseCallback(VokTimerClockPulse, int, void*)
{
}

// The baselines: what an operation cannot do without, behind a real call.
[[gnu::noipa]] void LockUnlockPair()
{
    pthread_mutex_lock(&g_baseline_mutex);
    asm volatile("" ::: "memory");
    pthread_mutex_unlock(&g_baseline_mutex);
}

[[gnu::noipa]] int AtomicLoadBit(int bit)
{
    return static_cast<int>((g_baseline_word.load(std::memory_order_relaxed) >> bit) & 1UL);
}

void InitBaselineMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_baseline_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

enum class Baseline { kLockUnlock, kAtomicLoad };

struct Operation
{
    std::string name;
    Baseline baseline;
    void (*call)(); // the same kind of indirect call for every entry
};

// One list of operations serves the cost and the latency runs alike.
std::vector<Operation> COperations()
{
    return {
        {"tf_test", Baseline::kLockUnlock, [] { benchmark::DoNotOptimize(tf_test(kTimer)); }},
        {"tf_set", Baseline::kLockUnlock, [] { tf_set(kTimer); }},
        {"tf_clear", Baseline::kLockUnlock, [] { tf_clear(kTimer); }},
        {"tf_store", Baseline::kLockUnlock, [] { tf_store(kTimer, 1); }},
        {"tw_read", Baseline::kLockUnlock, [] { benchmark::DoNotOptimize(tw_read(kTimer)); }},
        {"tw_set", Baseline::kLockUnlock, [] { tw_set(kTimer, 1000000); }},
        {"cp_test", Baseline::kAtomicLoad, [] { benchmark::DoNotOptimize(cp_test(VTCP_500ms)); }},
        {"VokRegisterTimerCallback", Baseline::kLockUnlock,
         [] { VokRegisterTimerCallback(kTimer, NoTimerCallback, nullptr); }},
        {"VokUnregisterTimerCallback", Baseline::kLockUnlock, [] { VokUnregisterTimerCallback(kTimer); }},
        {"VokRegisterClockPulseCallback", Baseline::kLockUnlock,
         [] { VokRegisterClockPulseCallback(VTCP_10000ms, NoPulseCallback, nullptr); }},
        {"VokUnregisterClockPulseCallback", Baseline::kLockUnlock,
         [] { VokUnregisterClockPulseCallback(VTCP_10000ms); }},
    };
}

std::vector<Operation> ClassOperations()
{
    return {
        {"tf_test", Baseline::kLockUnlock, [] { benchmark::DoNotOptimize(g_engine->tf_test(kTimer)); }},
        {"tf_set", Baseline::kLockUnlock, [] { g_engine->tf_set(kTimer); }},
        {"tf_clear", Baseline::kLockUnlock, [] { g_engine->tf_clear(kTimer); }},
        {"tf_store", Baseline::kLockUnlock, [] { g_engine->tf_store(kTimer, 1); }},
        {"tw_read", Baseline::kLockUnlock, [] { benchmark::DoNotOptimize(g_engine->tw_read(kTimer)); }},
        {"tw_set", Baseline::kLockUnlock, [] { g_engine->tw_set(kTimer, 1000000); }},
        {"cp_test", Baseline::kAtomicLoad, [] { benchmark::DoNotOptimize(g_engine->cp_test(VTCP_500ms)); }},
        {"RegisterTimerCallback", Baseline::kLockUnlock,
         [] { g_engine->RegisterTimerCallback(kTimer, NoTimerCallback, nullptr); }},
        {"RegisterTimerCallback(null)", Baseline::kLockUnlock,
         [] { g_engine->RegisterTimerCallback(kTimer, nullptr, nullptr); }},
        {"RegisterClockPulseCallback", Baseline::kLockUnlock,
         [] { g_engine->RegisterClockPulseCallback(VTCP_10000ms, NoPulseCallback, nullptr); }},
        {"RegisterClockPulseCallback(null)", Baseline::kLockUnlock,
         [] { g_engine->RegisterClockPulseCallback(VTCP_10000ms, nullptr, nullptr); }},
    };
}

const char* BaselineName(Baseline baseline)
{
    return baseline == Baseline::kLockUnlock ? "baseline/lock_unlock+call" : "baseline/atomic_load+call";
}

double TargetRatio(Baseline baseline)
{
    return baseline == Baseline::kLockUnlock ? 1.3 : 2.0;
}

// ---------------------------------------------------------------- cost

void RegisterLoop(const std::string& name, void (*call)())
{
    benchmark::RegisterBenchmark(name.c_str(), [call](benchmark::State& state) {
        for (auto _ : state)
            call();
    });
}

void CallLockUnlockPair()
{
    LockUnlockPair();
}

void CallAtomicLoad()
{
    benchmark::DoNotOptimize(AtomicLoadBit(1));
}

void RegisterAll(const std::vector<Operation>& c_ops, const std::vector<Operation>& class_ops)
{
    RegisterLoop(BaselineName(Baseline::kLockUnlock), CallLockUnlockPair);
    RegisterLoop(BaselineName(Baseline::kAtomicLoad), CallAtomicLoad);
    for (const Operation& op : c_ops)
        RegisterLoop("C/" + op.name, op.call);
    for (const Operation& op : class_ops)
        RegisterLoop("class/" + op.name, op.call);
}

// Keeps Google Benchmark's console output and remembers each median (or the
// single run, when there are no repetitions) for the ratio table.
class MedianReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && !medians_.count(name))
                medians_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double MedianOf(const std::string& name) const
    {
        const auto it = medians_.find(name);
        return it == medians_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> medians_;
};

bool PrintRatioTable(const MedianReporter& reporter, const std::string& prefix, const std::vector<Operation>& ops)
{
    bool all_met = true;
    for (const Operation& op : ops) {
        const double value = reporter.MedianOf(prefix + op.name);
        const double base = reporter.MedianOf(BaselineName(op.baseline));
        if (value <= 0 || base <= 0)
            continue; // filtered out of this run
        const double ratio = base > 0 ? value / base : 0.0;
        const bool met = ratio <= TargetRatio(op.baseline);
        all_met = all_met && met;
        std::printf("%-40s %9.2f %9.2f %7.2f %7.1f  %s\n", (prefix + op.name).c_str(), value, base, ratio,
                    TargetRatio(op.baseline), met ? "met" : "MISSED");
    }
    return all_met;
}

// ---------------------------------------------------------------- latency

// The stamps around one call: the time-stamp counter, fenced, on x86-64;
// elsewhere (an ARM board) the monotonic clock in ns, which costs more to
// read: the empty row measures what the stamps cost, and it is subtracted.
#if defined(__x86_64__)
unsigned long long StampBefore()
{
    _mm_lfence();
    const unsigned long long stamp = __rdtsc();
    _mm_lfence();
    return stamp;
}

unsigned long long StampAfter()
{
    unsigned aux;
    const unsigned long long stamp = __rdtscp(&aux);
    _mm_lfence();
    return stamp;
}
#else
unsigned long long StampBefore()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
}

unsigned long long StampAfter()
{
    return StampBefore();
}
#endif

double NanosecondsPerTscTick()
{
    const auto start = std::chrono::steady_clock::now();
    const unsigned long long tsc0 = StampBefore();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned long long tsc1 = StampBefore();
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(tsc1 - tsc0);
}

// Nanosecond histogram with 1 ns buckets up to 64 µs and an exact maximum.
class Histogram
{
public:
    void Add(double ns)
    {
        const size_t bucket = std::min(static_cast<size_t>(ns < 0 ? 0 : ns), counts_.size() - 1);
        ++counts_[bucket];
        ++total_;
        max_ = std::max(max_, ns);
    }
    double Quantile(double q) const
    {
        const unsigned long long rank = static_cast<unsigned long long>(q * static_cast<double>(total_));
        unsigned long long seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > rank)
                return static_cast<double>(i);
        }
        return max_;
    }
    double Max() const { return max_; }
    unsigned long long Count() const { return total_; }

private:
    std::vector<unsigned long long> counts_ = std::vector<unsigned long long>(65536, 0);
    unsigned long long total_ = 0;
    double max_ = 0;
};

struct TimedCall
{
    std::string name;
    void (*call)();
    Histogram histogram;
};

// The tick thread's load: every other timer expires on every tick and its
// callback, running under the engine lock, re-arms it for the next one.
void RearmEveryTick(int tnum, void*)
{
    tw_set(tnum, 10);
}

void StartTickLoad(int timers)
{
    VokTimerInit(timers, VTR_10ms);
    for (int t = 0; t < timers; ++t) {
        if (t == kTimer)
            continue;
        VokRegisterTimerCallback(t, RearmEveryTick, nullptr);
        tf_set(t);
        tw_set(t, 10);
    }
}

// What a caller would wait for if the tick held the lock for the whole
// table: the tick's lock pairs and its callbacks' own, back to back.
double WholeTickWorkUs(int timers)
{
    std::vector<double> samples;
    for (int round = 0; round < 101; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 2 * timers + 1; ++i)
            LockUnlockPair();
        for (int i = 0; i < timers - 1; ++i)
            LockUnlockPair();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void RunLatency(double seconds, const std::vector<Operation>& c_ops)
{
    constexpr int kTimers = 256;
    VokTimerRelease();
    StartTickLoad(kTimers);
    std::vector<TimedCall> calls;
    calls.push_back({BaselineName(Baseline::kLockUnlock), CallLockUnlockPair, {}});
    calls.push_back({BaselineName(Baseline::kAtomicLoad), CallAtomicLoad, {}});
    for (const Operation& op : c_ops)
        calls.push_back({"C/" + op.name, op.call, {}});
    Histogram empty; // the cost of the timing itself, subtracted from every figure
    const double ns_per_tick = NanosecondsPerTscTick();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int round = 0; round < 1000; ++round) {
            for (TimedCall& timed : calls) {
                const unsigned long long t0 = StampBefore();
                timed.call();
                const unsigned long long t1 = StampAfter();
                timed.histogram.Add(static_cast<double>(t1 - t0) * ns_per_tick);
            }
            const unsigned long long t0 = StampBefore();
            const unsigned long long t1 = StampAfter();
            empty.Add(static_cast<double>(t1 - t0) * ns_per_tick);
        }
    }
    VokTimerRelease();
    const double whole_tick_us = WholeTickWorkUs(kTimers);
    const double overhead = empty.Quantile(0.5);
    std::printf("\nLatency of one call while the tick thread runs %d timers at 10 ms (%d callbacks per tick),\n"
                "%.1f s, ns, timing overhead %.1f ns subtracted:\n",
                kTimers, kTimers - 1, seconds, overhead);
    std::printf("%-40s %10s %8s %8s %8s %8s %9s\n", "call", "samples", "p50", "p99", "p99.9", "p99.99", "max");
    for (const TimedCall& timed : calls) {
        const Histogram& h = timed.histogram;
        std::printf("%-40s %10llu %8.0f %8.0f %8.0f %8.0f %9.0f\n", timed.name.c_str(), h.Count(),
                    std::max(0.0, h.Quantile(0.5) - overhead), std::max(0.0, h.Quantile(0.99) - overhead),
                    std::max(0.0, h.Quantile(0.999) - overhead), std::max(0.0, h.Quantile(0.9999) - overhead),
                    h.Max() - overhead);
    }
    std::printf("for comparison, one tick's lock work under a single hold (%d pairs and %d calls that lock once "
                "more): %.1f us;\nthe max column also holds the thread's preemptions and interrupts.\n",
                2 * kTimers + 1, kTimers - 1, whole_tick_us);
}

// ---------------------------------------------------------------- main

// Takes this program's own flags out of argv; Google Benchmark gets the rest,
// with interleaved repetitions unless the caller chose otherwise.
struct Options
{
    double latency_seconds = 3.0;
    bool smoke = false;
    std::vector<std::string> benchmark_args;
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    bool repetitions_given = false;
    bool min_time_given = false;
    options.benchmark_args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--latency_seconds=", 0) == 0) {
            options.latency_seconds = std::atof(arg.c_str() + std::strlen("--latency_seconds="));
            continue;
        }
        if (arg == "--smoke") {
            options.smoke = true;
            continue;
        }
        repetitions_given = repetitions_given || arg.rfind("--benchmark_repetitions", 0) == 0;
        min_time_given = min_time_given || arg.rfind("--benchmark_min_time", 0) == 0;
        options.benchmark_args.push_back(arg);
    }
    if (options.smoke) {
        options.latency_seconds = 0.2;
        options.benchmark_args.push_back("--benchmark_min_time=0.001");
        return options;
    }
    if (!repetitions_given) {
        options.benchmark_args.push_back("--benchmark_repetitions=15");
        options.benchmark_args.push_back("--benchmark_enable_random_interleaving=true");
        options.benchmark_args.push_back("--benchmark_report_aggregates_only=true");
    }
    if (!min_time_given)
        options.benchmark_args.push_back("--benchmark_min_time=0.05");
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    Options options = ParseOptions(argc, argv);
    std::vector<char*> args;
    for (std::string& arg : options.benchmark_args)
        args.push_back(arg.data());
    int bench_argc = static_cast<int>(args.size());
    benchmark::Initialize(&bench_argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bench_argc, args.data()))
        return 1;

    InitBaselineMutex();
    // Both engines tick slowly with few timers: the caller is the only
    // thread that matters here.
    VokTimerInit(kSetupTimers, VTR_50ms);
    CVokTimer engine;
    engine.Initialize(kSetupTimers, VTR_50ms);
    g_engine = &engine;

    const std::vector<Operation> c_ops = COperations();
    const std::vector<Operation> class_ops = ClassOperations();
    RegisterAll(c_ops, class_ops);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nMedian time per call against its baseline, ns (same run):\n");
    std::printf("%-40s %9s %9s %7s %7s\n", "operation", "median", "baseline", "ratio", "target");
    const bool c_met = PrintRatioTable(reporter, "C/", c_ops);
    const bool class_met = PrintRatioTable(reporter, "class/", class_ops);
    std::printf("all operation targets %s\n", c_met && class_met ? "met" : "NOT met");

    engine.Release();
    RunLatency(options.latency_seconds, c_ops);
    benchmark::Shutdown();
    return 0;
}
