// tick_cost_benchmark.cpp - the tick thread's own CPU time as the table grows.
//
// Engines with 1, 32 and 256 running timers, with and without callbacks (a
// callback re-arms its timer, so every timer expires on every tick), and one
// engine of 32 stopped timers (the idle cost), all tick at 10 ms at the same
// time as raw clock_nanosleep loops that make, on every wake-up, the lock
// operations that the engine must make: 2n+1 uncontended recursive
// lock/unlock pairs, 8 more on every 25th tick (the pulse ticks), and with
// callbacks one non-inlined call per timer that makes one more pair and
// re-arms a word under it (the callback's own tw_set): the floor of
// per-record locking. The raw loops use the tick thread's timer slack.
// Beside them, with callbacks, two more copies of the library's
// process-wide engine loaded with dlmopen (loaded_library.h): the shipped
// file ("loaded") and the one built without the tick meter ("nometer"), so
// that loaded / nometer is what the tick's figures cost.
// CPU time comes from each thread's CPU clock. The threads take turns, one
// at a time, round after round; the kernel's share of a wake-up changes from
// second to second, so the median and the minimum over the turns are shown,
// and the ratios are given for both.
//
// Every ticking thread runs on one CPU (--cpu=N, default the last one;
// --cpu=-1 lets the scheduler place them), so that all of them wake up under
// the same conditions; the figures of threads that land on different CPUs
// differ by more than the costs compared here.
//
// Flags: --seconds=S per turn (0.5), --rounds=R (15), --cpu=N.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "loaded_library.h"
#include "timer.h"

namespace {

using bench::kNsPerSecond;
using bench::NowNs;
using bench::ThreadCpuNs;
constexpr long long kIntervalNs = 10000000LL;
constexpr int kTicksPerPulse = 25; // 250 ms at 10 ms
constexpr int kPulseSlots = 8;

long long SlackOf(pid_t tid)
{
    std::ifstream file("/proc/" + std::to_string(tid) + "/timerslack_ns");
    long long slack = 0;
    file >> slack;
    return slack;
}

// ------------------------------------------------------------ engines

struct TickThreadId
{
    std::atomic<bool> known{false};
    pthread_t thread{};
    pid_t tid = 0;
};

void NoteTickThread(int, void* context)
{
    auto* id = static_cast<TickThreadId*>(context);
    id->thread = pthread_self();
    id->tid = static_cast<pid_t>(syscall(SYS_gettid));
    id->known = true;
}

void RearmEveryTick(int tnum, void* context)
{
    static_cast<CVokTimer*>(context)->tw_set(tnum, 10);
}

struct EngineRow
{
    std::string name;
    int timers = 0;
    bool running = false;
    bool callbacks = false;
    std::unique_ptr<CVokTimer> engine = std::make_unique<CVokTimer>();
    TickThreadId id;
};

std::unique_ptr<EngineRow> NewEngineRow(std::string name, int timers, bool running, bool callbacks)
{
    auto row = std::make_unique<EngineRow>();
    row->name = std::move(name);
    row->timers = timers;
    row->running = running;
    row->callbacks = callbacks;
    return row;
}

// Starts the engine and learns its tick thread from a one-off callback,
// then sets its timers to the row's configuration.
void StartEngine(EngineRow& row)
{
    CVokTimer& engine = *row.engine;
    engine.Initialize(row.timers, VTR_10ms);
    engine.RegisterTimerCallback(0, NoteTickThread, &row.id);
    engine.tf_set(0);
    engine.tw_set(0, 10);
    while (!row.id.known)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine.RegisterTimerCallback(0, nullptr, nullptr);
    engine.tf_clear(0);
    for (int t = 0; t < row.timers && row.running; ++t) {
        if (row.callbacks)
            engine.RegisterTimerCallback(t, RearmEveryTick, &engine);
        engine.tf_set(t);
        engine.tw_set(t, row.callbacks ? 10 : 1000000000UL);
    }
}

// ------------------------------------------------------------ loaded copies

struct LoadedRow
{
    std::string name;
    int timers = 0;
    const bench::LoadedLibrary* library = nullptr;
    TickThreadId id;
};

void RearmLoaded(int tnum, void* context)
{
    static_cast<const bench::LoadedLibrary*>(context)->set_word(tnum, 10);
}

void StartLoaded(LoadedRow& row)
{
    const bench::LoadedLibrary& library = *row.library;
    library.init(row.timers, VTR_10ms);
    library.register_callback(0, NoteTickThread, &row.id);
    library.set_flag(0);
    library.set_word(0, 10);
    while (!row.id.known)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int t = 0; t < row.timers; ++t) {
        library.register_callback(t, RearmLoaded, const_cast<bench::LoadedLibrary*>(row.library));
        library.set_flag(t);
        library.set_word(t, 10);
    }
}

// ------------------------------------------------------------ raw loops

pthread_mutex_t* NewRecursiveMutex()
{
    auto* mutex = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return mutex;
}

unsigned long g_rearmed_word = 0;

[[gnu::noipa]] void CallbackStandIn(pthread_mutex_t* mutex)
{
    pthread_mutex_lock(mutex);
    g_rearmed_word = 10;
    pthread_mutex_unlock(mutex);
}

struct RawRow
{
    std::string name;
    int pairs_per_tick = 0;
    int calls_per_tick = 0;
    bool pulse_pairs = false;
    long long slack = 1;
    pthread_mutex_t* mutex = NewRecursiveMutex();
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread thread;
};

std::unique_ptr<RawRow> NewRawRow(std::string name, int pairs_per_tick, int calls_per_tick, bool pulse_pairs)
{
    auto row = std::make_unique<RawRow>();
    row->name = std::move(name);
    row->pairs_per_tick = pairs_per_tick;
    row->calls_per_tick = calls_per_tick;
    row->pulse_pairs = pulse_pairs;
    return row;
}

void RawLoop(RawRow& row)
{
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(row.slack));
    void (*call)(pthread_mutex_t*) = CallbackStandIn;
    row.started = true;
    long long deadline = NowNs();
    for (long long tick = 1; !row.stop; ++tick) {
        deadline += kIntervalNs;
        const timespec ts{static_cast<time_t>(deadline / kNsPerSecond), static_cast<long>(deadline % kNsPerSecond)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        int pairs = row.pairs_per_tick + (row.pulse_pairs && tick % kTicksPerPulse == 0 ? kPulseSlots : 0);
        for (int i = 0; i < pairs; ++i) {
            pthread_mutex_lock(row.mutex);
            asm volatile("" ::: "memory");
            pthread_mutex_unlock(row.mutex);
        }
        for (int i = 0; i < row.calls_per_tick; ++i)
            call(row.mutex);
    }
}

// ------------------------------------------------------------ measuring

// One measured thread: started, measured alone for a while, stopped; the
// rows take turns, round after round.
struct Row
{
    std::string name;
    std::function<pthread_t()> start;
    std::function<void()> stop;
    std::vector<double> us_per_tick;
};

using bench::Median;

void MeasureOnce(Row& row, double seconds)
{
    const pthread_t thread = row.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // settle
    const long long cpu0 = ThreadCpuNs(thread);
    const long long wall0 = NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long cpu1 = ThreadCpuNs(thread);
    const long long wall1 = NowNs();
    row.stop();
    const double ticks = static_cast<double>(wall1 - wall0) / static_cast<double>(kIntervalNs);
    row.us_per_tick.push_back(static_cast<double>(cpu1 - cpu0) / 1000.0 / ticks);
}

double MedianOf(const std::vector<Row>& rows, const std::string& name)
{
    for (const Row& row : rows)
        if (row.name == name)
            return Median(row.us_per_tick);
    return 0;
}

double MinOf(const std::vector<Row>& rows, const std::string& name)
{
    for (const Row& row : rows)
        if (row.name == name && !row.us_per_tick.empty())
            return *std::min_element(row.us_per_tick.begin(), row.us_per_tick.end());
    return 0;
}

// The median over the rounds of the two rows' turns of the same round: the
// machine's second-to-second changes fall on both.
double PerRoundOf(const std::vector<Row>& rows, const std::string& what, const std::string& base)
{
    const Row* a = nullptr;
    const Row* b = nullptr;
    for (const Row& row : rows) {
        if (row.name == what)
            a = &row;
        if (row.name == base)
            b = &row;
    }
    std::vector<double> ratios;
    for (size_t r = 0; a != nullptr && b != nullptr && r < a->us_per_tick.size() && r < b->us_per_tick.size(); ++r)
        if (b->us_per_tick[r] > 0)
            ratios.push_back(a->us_per_tick[r] / b->us_per_tick[r]);
    return Median(ratios);
}

// The ratio of the medians, of the minima and the median of the per-round
// ratios; the target is judged by the first, or with by_round by the last.
void PrintRatio(const std::vector<Row>& rows, const std::string& what, const std::string& base, double target,
                bool by_round = false)
{
    const double median = MedianOf(rows, base) > 0 ? MedianOf(rows, what) / MedianOf(rows, base) : 0;
    const double minimum = MinOf(rows, base) > 0 ? MinOf(rows, what) / MinOf(rows, base) : 0;
    const double per_round = PerRoundOf(rows, what, base);
    const double judged = by_round ? per_round : median;
    std::printf("  %-28s / %-30s median %5.2f, min %5.2f, per round %5.2f (target <= %.2f%s): %s\n", what.c_str(),
                base.c_str(), median, minimum, per_round, target, by_round ? " per round" : "",
                judged <= target ? "met" : "MISSED");
}

Row EngineRowOf(EngineRow& engine)
{
    return {engine.name,
            [&engine] {
                engine.id.known = false;
                StartEngine(engine);
                return engine.id.thread;
            },
            [&engine] { engine.engine->Release(); },
            {}};
}

Row LoadedRowOf(LoadedRow& loaded)
{
    return {loaded.name,
            [&loaded] {
                loaded.id.known = false;
                StartLoaded(loaded);
                return loaded.id.thread;
            },
            [&loaded] { loaded.library->release(); },
            {}};
}

Row RawRowOf(RawRow& raw)
{
    return {raw.name,
            [&raw] {
                raw.stop = false;
                raw.started = false;
                raw.thread = std::thread([&raw] { RawLoop(raw); });
                while (!raw.started)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return raw.thread.native_handle();
            },
            [&raw] {
                raw.stop = true;
                raw.thread.join();
            },
            {}};
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 0.5;
    int rounds = 15;
    int cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::atof(argv[i] + 10);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--cpu=", 6) == 0)
            cpu = std::atoi(argv[i] + 6);
        else {
            std::fprintf(stderr, "usage: %s [--seconds=S] [--rounds=R] [--cpu=N]\n", argv[0]);
            return 2;
        }
    }
    // Threads inherit the affinity of the thread that creates them, the
    // engines' tick threads included.
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }

    std::vector<std::unique_ptr<EngineRow>> engines;
    engines.push_back(NewEngineRow("voktimer 32 stopped", 32, false, false));
    for (int n : {1, 32, 256}) {
        engines.push_back(NewEngineRow("voktimer " + std::to_string(n) + " running", n, true, false));
        engines.push_back(NewEngineRow("voktimer " + std::to_string(n) + " + callbacks", n, true, true));
    }
    // The raw loops sleep with the tick thread's own slack.
    StartEngine(*engines.front());
    const long long slack = SlackOf(engines.front()->id.tid);
    engines.front()->engine->Release();

    std::vector<std::unique_ptr<RawRow>> raws;
    raws.push_back(NewRawRow("raw loop", 0, 0, false));
    for (int n : {1, 32, 256}) {
        const std::string pairs = std::to_string(2 * n + 1);
        raws.push_back(NewRawRow("raw " + pairs + " pairs", 2 * n + 1, 0, true));
        raws.push_back(NewRawRow("raw " + pairs + " pairs + " + std::to_string(n) + " calls", 2 * n + 1, n, true));
    }
    for (auto& raw : raws)
        raw->slack = slack;

    static const bench::LoadedLibrary shipped = bench::LoadLibraryCopy(BENCH_VOKTIMER_FILE, BENCH_STANDIN_FILE);
    static const bench::LoadedLibrary nometer = bench::LoadLibraryCopy(BENCH_NOMETER_FILE, BENCH_STANDIN_FILE);
    std::vector<std::unique_ptr<LoadedRow>> loaded;
    for (const auto& [name, library] : {std::pair{"loaded", &shipped}, std::pair{"nometer", &nometer}}) {
        if (!library->error.empty()) {
            std::printf("the %s library could not be loaded (%s): its rows are skipped\n", name,
                        library->error.c_str());
            continue;
        }
        for (int n : {1, 32, 256}) {
            auto row = std::make_unique<LoadedRow>();
            row->name = std::string(name) + " " + std::to_string(n) + " + callbacks";
            row->timers = n;
            row->library = library;
            loaded.push_back(std::move(row));
        }
    }

    std::vector<Row> rows;
    for (size_t i = 0; i < engines.size(); ++i) {
        rows.push_back(EngineRowOf(*engines[i]));
        rows.push_back(RawRowOf(*raws[i]));
    }
    for (auto& row : loaded)
        rows.push_back(LoadedRowOf(*row));
    for (int r = 0; r < rounds; ++r)
        for (Row& row : rows)
            MeasureOnce(row, seconds);

    std::printf("tick cost: CPU time of the ticking thread per 10 ms tick, median of %d turns of %.1f s each, "
                "one thread at a time on %s; timer slack %lld ns\n\n",
                rounds, seconds, cpu >= 0 ? ("CPU " + std::to_string(cpu)).c_str() : "any CPU", slack);
    std::printf("%-36s %10s %10s %10s\n", "thread", "us/tick", "min", "max");
    for (const Row& row : rows)
        std::printf("%-36s %10.2f %10.2f %10.2f\n", row.name.c_str(), Median(row.us_per_tick),
                    *std::min_element(row.us_per_tick.begin(), row.us_per_tick.end()),
                    *std::max_element(row.us_per_tick.begin(), row.us_per_tick.end()));
    std::printf("\nratios:\n");
    PrintRatio(rows, "voktimer 32 stopped", "raw loop", 1.2);
    for (int n : {1, 32, 256}) {
        const std::string count = std::to_string(n), pairs = std::to_string(2 * n + 1);
        PrintRatio(rows, "voktimer " + count + " running", "raw " + pairs + " pairs", 1.5);
        PrintRatio(rows, "voktimer " + count + " + callbacks", "raw " + pairs + " pairs + " + count + " calls", 1.5);
    }
    // The floor of per-record locking and the tick meter's share, at 256
    // timers.
    PrintRatio(rows, "voktimer 256 + callbacks", "raw 513 pairs + 256 calls", 1.1, true);
    for (int n : {1, 32, 256}) {
        const std::string count = std::to_string(n);
        if (MedianOf(rows, "nometer " + count + " + callbacks") > 0)
            PrintRatio(rows, "loaded " + count + " + callbacks", "nometer " + count + " + callbacks",
                       n == 256 ? 1.03 : 1.05, true);
    }
    return 0;
}
