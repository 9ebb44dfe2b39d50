// scale_benchmark.cpp - many periodic timers: what each way of running them
// costs, and whether every expiry arrives.
//
// n timers of 10 ms (n = 1, 32, 256 by default), each re-armed to an absolute
// deadline where the contender allows it:
//   floor     a bare clock_nanosleep loop to T0 + k * 10 ms that calls n
//             function pointers per wake-up (timer slack 1 ns, as the tick
//             thread's): what no timer library can undercut;
//   lockfloor the same loop with the locking that the library's contract
//             asks of a tick: a recursive mutex taken once per record of the
//             countdown, once for the clock and once per record of the
//             dispatch (2n + 1 times), each of the n calls re-arming a word
//             under the lock taken again: what any tick that keeps that
//             locking must do;
//   voktimer  the process-wide engine with n timers, each callback re-arming
//             its own timer with a word of 10 ms;
//   loaded    the same, from a second copy of the same library file loaded
//             with dlmopen, in a namespace of its own;
//   nometer   the same, from the library built without its tick meter
//             (VOKTIMER_METER=0), loaded likewise: loaded / nometer is what
//             the tick's figures cost;
//   libuv     n repeating timers, uv_timer_start(timer, cb, 10, 10);
//   asio      n steady_timers, each re-armed with expires_at(expiry() + 10ms);
//   timerfd   n timerfds armed absolute with a 10 ms interval, on one epoll.
// Every expiry calls the same probe function, which notes its time, so that
// what is compared is the cost of the machinery around it.
//
// The contenders take turns, one at a time, round after round, each round
// starting with the next contender: short turns that alternate, so that the machine's other work, which changes from
// one second to the next, falls on all of them alike. Each turn measures the ticking thread over a window of whole
// ticks: its CPU time (CPU ms per second of wall time), its voluntary context switches (wake-ups per second), the
// expirations delivered against those due (drift), and, per tick, the lateness of the last of that tick's n expiries
// against the tick's ideal deadline. The ratios are against the floor of the same round.
//
// All ticking threads run on one CPU (--cpu=N, default the last one; -1 for
// any), the tick thread included: it inherits the affinity of the thread
// that initialises the library. The measuring thread runs on the others.
//
// Flags: --counts=1,32,256 --seconds=S per turn (1) --rounds=R (5) --cpu=N
// --only=NAMES (contenders' names, e.g. floor,voktimer) --csv=FILE (the table
// as CSV, for bench/plot_scale.sh).
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if BENCH_HAVE_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#endif
#if BENCH_HAVE_LIBUV
#include <uv.h>
#endif

#include "bench_clock.h"
#include "loaded_library.h"
#include "voktimer.h"

namespace {

using bench::NowNs;
using bench::ThreadCpuNs;
using bench::ToTimespec;

constexpr long long kIntervalNs = 10000000LL;
constexpr int kIntervalMs = 10;
constexpr long long kDriftTicks = 10; // drift is read over the window's last ticks

// ------------------------------------------------------------ probe

// What one turn observes. Expire() runs on the ticking thread only; the
// measuring thread reads the thread's clocks while it runs and the rest
// after the contender has stopped.
struct Probe
{
    Probe(int timers, long long ticks)
        : n(timers),
          window_ticks(ticks),
          count(static_cast<size_t>(timers), 0),
          drift(static_cast<size_t>(timers), LLONG_MIN),
          last_wake(static_cast<size_t>(ticks + 1), 0)
    {
    }

    // The grid: tick k is due at t0 + k * 10 ms; the first expiries belong
    // to tick 1.
    void Start(long long grid_t0)
    {
        t0 = grid_t0;
        thread = pthread_self();
        tid = gettid();
        started.store(true, std::memory_order_release);
    }
    bool Stopping() const { return stop.load(std::memory_order_relaxed); }

    const int n;
    const long long window_ticks;
    long long t0 = 0;
    pthread_t thread{};
    pid_t tid = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::vector<long long> count;     // expirations per timer
    std::vector<long long> drift;     // per timer: delivered minus due, near the end of the window
    std::vector<long long> last_wake; // per tick: the latest of its expiries
};

// Called for every expiry, by every contender; several expirations at once
// come from a timerfd read after a late wake-up.
[[gnu::noinline]] void Expire(Probe& probe, int timer, long long expirations)
{
    const long long now = NowNs();
    long long& k = probe.count[static_cast<size_t>(timer)];
    for (long long e = 0; e < expirations; ++e) {
        ++k;
        if (k <= probe.window_ticks)
            probe.last_wake[static_cast<size_t>(k)] = std::max(probe.last_wake[static_cast<size_t>(k)], now);
    }
    // Read at every expiry of the window's last ticks and the largest kept,
    // so that one late wake-up that the contender makes good at once does
    // not count as a lost expiry.
    const long long elapsed = (now - probe.t0) / kIntervalNs;
    if (elapsed > probe.window_ticks - kDriftTicks && elapsed <= probe.window_ticks)
        probe.drift[static_cast<size_t>(timer)] = std::max(probe.drift[static_cast<size_t>(timer)], k - elapsed);
}

void ExpireOne(Probe& probe, int timer)
{
    Expire(probe, timer, 1);
}

// ------------------------------------------------------------ contenders

// The floor of per-record locking; the countdown and dispatch rules are the
// least a record needs (a word counted down, a call owed).
struct LockFloorState
{
    explicit LockFloorState(Probe& p) : probe(p), words(static_cast<size_t>(p.n), kIntervalMs), owed(words.size())
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~LockFloorState() { pthread_mutex_destroy(&mutex); }
    Probe& probe;
    pthread_mutex_t mutex;
    std::vector<unsigned long> words;
    std::vector<char> owed;
};

// The callback's tw_set: a call out of the tick that takes the lock again.
[[gnu::noipa]] void RearmUnderLock(LockFloorState& state, int i)
{
    pthread_mutex_lock(&state.mutex);
    state.words[static_cast<size_t>(i)] = kIntervalMs;
    pthread_mutex_unlock(&state.mutex);
}

void ExpireAndRearm(LockFloorState& state, int i)
{
    ExpireOne(state.probe, i);
    if (!state.probe.Stopping())
        RearmUnderLock(state, i);
}

void LockFloor(Probe& probe)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    LockFloorState state(probe);
    std::vector<void (*)(LockFloorState&, int)> callbacks(static_cast<size_t>(probe.n), ExpireAndRearm);
    unsigned long long clock = 0;
    long long deadline = NowNs();
    probe.Start(deadline);
    while (!probe.Stopping()) {
        deadline += kIntervalNs;
        const timespec ts = ToTimespec(deadline);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        for (size_t i = 0; i < state.words.size(); ++i) {
            pthread_mutex_lock(&state.mutex);
            unsigned long& word = state.words[i];
            if (word > static_cast<unsigned long>(kIntervalMs)) {
                word -= kIntervalMs;
            } else if (word != 0) {
                word = 0;
                state.owed[i] = 1;
            }
            pthread_mutex_unlock(&state.mutex);
        }
        pthread_mutex_lock(&state.mutex);
        clock += kIntervalMs;
        asm volatile("" : : "r"(clock) : "memory");
        pthread_mutex_unlock(&state.mutex);
        for (size_t i = 0; i < state.words.size(); ++i) {
            pthread_mutex_lock(&state.mutex);
            if (state.owed[i] != 0) {
                state.owed[i] = 0;
                callbacks[i](state, static_cast<int>(i));
            }
            pthread_mutex_unlock(&state.mutex);
        }
    }
}

void Floor(Probe& probe)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::vector<void (*)(Probe&, int)> callbacks(static_cast<size_t>(probe.n), ExpireOne);
    long long deadline = NowNs();
    probe.Start(deadline);
    while (!probe.Stopping()) {
        deadline += kIntervalNs;
        const timespec ts = ToTimespec(deadline);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        for (int i = 0; i < probe.n; ++i)
            callbacks[static_cast<size_t>(i)](probe, i);
    }
}

// Timer 0's first call starts the grid and arms all timers from the tick
// thread, so that all of them expire together from the next tick on.
void OnVoktimerExpiry(int tnum, void* context)
{
    auto* probe = static_cast<Probe*>(context);
    if (!probe->started.load(std::memory_order_relaxed)) {
        probe->Start(bench::LastDeadlineNs());
        for (int i = 0; i < probe->n; ++i)
            tw_set(i, kIntervalMs);
        return;
    }
    Expire(*probe, tnum, 1);
    if (!probe->Stopping())
        tw_set(tnum, kIntervalMs);
}

void WaitForStop(const Probe& probe)
{
    while (!probe.Stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Voktimer(Probe& probe)
{
    VokTimerInit(probe.n, VTR_10ms);
    for (int i = 0; i < probe.n; ++i) {
        VokRegisterTimerCallback(i, OnVoktimerExpiry, &probe);
        tf_set(i);
    }
    tw_set(0, kIntervalMs);
    WaitForStop(probe);
    VokTimerRelease();
}

using bench::LoadedLibrary;

struct LoadedRun
{
    const LoadedLibrary* library;
    Probe* probe;
};

void OnLoadedExpiry(int tnum, void* context)
{
    const LoadedRun& run = *static_cast<LoadedRun*>(context);
    Probe& probe = *run.probe;
    if (!probe.started.load(std::memory_order_relaxed)) {
        probe.Start(run.library->last_deadline());
        for (int i = 0; i < probe.n; ++i)
            run.library->set_word(i, kIntervalMs);
        return;
    }
    Expire(probe, tnum, 1);
    if (!probe.Stopping())
        run.library->set_word(tnum, kIntervalMs);
}

void RunLoaded(const LoadedLibrary& library, Probe& probe)
{
    LoadedRun run{&library, &probe};
    library.init(probe.n, VTR_10ms);
    for (int i = 0; i < probe.n; ++i) {
        library.register_callback(i, OnLoadedExpiry, &run);
        library.set_flag(i);
    }
    library.set_word(0, kIntervalMs);
    WaitForStop(probe);
    library.release();
}

void TimerFds(Probe& probe)
{
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    const long long t0 = NowNs();
    const itimerspec setting{ToTimespec(kIntervalNs), ToTimespec(t0 + kIntervalNs)};
    for (int i = 0; i < probe.n; ++i) {
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        fds.push_back(fd);
    }
    probe.Start(t0);
    for (int fd : fds)
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    std::vector<epoll_event> events(static_cast<size_t>(probe.n));
    while (!probe.Stopping()) {
        const int ready = epoll_wait(epoll, events.data(), probe.n, -1);
        for (int e = 0; e < ready; ++e) {
            const int i = static_cast<int>(events[static_cast<size_t>(e)].data.u32);
            unsigned long long expirations = 0;
            if (read(fds[static_cast<size_t>(i)], &expirations, sizeof expirations) == sizeof expirations)
                Expire(probe, i, static_cast<long long>(expirations));
        }
    }
    for (int fd : fds)
        close(fd);
    close(epoll);
}

#if BENCH_HAVE_LIBUV
struct UvTimer
{
    uv_timer_t handle;
    Probe* probe;
    int index;
};

void OnUvTimer(uv_timer_t* handle)
{
    auto* timer = static_cast<UvTimer*>(handle->data);
    Expire(*timer->probe, timer->index, 1);
    if (timer->probe->Stopping())
        uv_stop(handle->loop);
}

void Libuv(Probe& probe)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<UvTimer> timers(static_cast<size_t>(probe.n));
    uv_update_time(&loop);
    // libuv's timers run on its loop clock, whole milliseconds of the
    // monotonic clock: that is their grid.
    probe.Start(static_cast<long long>(uv_now(&loop)) * 1000000LL);
    for (int i = 0; i < probe.n; ++i) {
        UvTimer& timer = timers[static_cast<size_t>(i)];
        uv_timer_init(&loop, &timer.handle);
        timer.handle.data = &timer;
        timer.probe = &probe;
        timer.index = i;
        uv_timer_start(&timer.handle, OnUvTimer, kIntervalMs, kIntervalMs);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    for (UvTimer& timer : timers)
        uv_close(reinterpret_cast<uv_handle_t*>(&timer.handle), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}
#endif

#if BENCH_HAVE_ASIO
void Asio(Probe& probe)
{
    using Clock = std::chrono::steady_clock;
    boost::asio::io_context context;
    std::vector<boost::asio::steady_timer> timers;
    timers.reserve(static_cast<size_t>(probe.n));
    const std::chrono::milliseconds interval(kIntervalMs);
    const Clock::time_point t0 = Clock::now();
    probe.Start(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
    std::function<void(int)> arm = [&](int i) {
        boost::asio::steady_timer& timer = timers[static_cast<size_t>(i)];
        timer.expires_at(timer.expiry() + interval);
        timer.async_wait([&, i](const boost::system::error_code&) {
            Expire(probe, i, 1);
            if (!probe.Stopping())
                arm(i);
        });
    };
    for (int i = 0; i < probe.n; ++i) {
        timers.emplace_back(context, t0);
        arm(i);
    }
    context.run();
}
#endif

struct Contender
{
    std::string name;
    std::function<void(Probe&)> run;
};

std::vector<Contender> Contenders()
{
    std::vector<Contender> contenders = {{"floor", Floor}, {"lockfloor", LockFloor}, {"voktimer", Voktimer}};
    // Loaded once, kept for the program's life.
    static const LoadedLibrary loaded = bench::LoadLibraryCopy(BENCH_VOKTIMER_FILE, BENCH_STANDIN_FILE);
    static const LoadedLibrary nometer = bench::LoadLibraryCopy(BENCH_NOMETER_FILE, BENCH_STANDIN_FILE);
    for (const auto& [name, library] : {std::pair{"loaded", &loaded}, std::pair{"nometer", &nometer}}) {
        if (library->error.empty())
            contenders.push_back({name, [library = library](Probe& probe) { RunLoaded(*library, probe); }});
        else
            std::printf("the %s library could not be loaded (%s): its contender is skipped\n", name,
                        library->error.c_str());
    }
#if BENCH_HAVE_LIBUV
    contenders.push_back({"libuv", Libuv});
#else
    std::printf("libuv not built in (libuv1-dev missing): its contender is skipped\n");
#endif
#if BENCH_HAVE_ASIO
    contenders.push_back({"asio", Asio});
#else
    std::printf("Boost.Asio not built in (libboost-dev missing): its contender is skipped\n");
#endif
    contenders.push_back({"timerfd", TimerFds});
    return contenders;
}

// ------------------------------------------------------------ measuring

long long VoluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::atoll(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
    return 0;
}

std::string CpuListOf(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::strlen("Cpus_allowed_list:")));
    return "?";
}

void SleepUntil(long long ns)
{
    const timespec ts = ToTimespec(ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void Pin(pthread_t thread, int cpu, bool only_that_cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    for (int c = 0; c < cpus; ++c)
        if ((c == cpu) == only_that_cpu)
            CPU_SET(c, &set);
    if (CPU_COUNT(&set) > 0)
        pthread_setaffinity_np(thread, sizeof set, &set);
}

struct Turn
{
    double cpu_ms_per_s = 0;
    double wakeups_per_s = 0;
    long long due = 0;
    long long delivered = 0;
    std::vector<double> last_late_us; // per tick of the window
    std::string cpus;                 // where the ticking thread was allowed to run
};

Turn Summarise(const Probe& probe, long long cpu_ns, long long switches, long long wall_ns)
{
    Turn turn;
    turn.cpu_ms_per_s = static_cast<double>(cpu_ns) / 1e6 / (static_cast<double>(wall_ns) / 1e9);
    turn.wakeups_per_s = static_cast<double>(switches) / (static_cast<double>(wall_ns) / 1e9);
    turn.due = probe.n * probe.window_ticks;
    turn.delivered = turn.due;
    for (int i = 0; i < probe.n; ++i) {
        const long long drift = probe.drift[static_cast<size_t>(i)];
        turn.delivered += drift != LLONG_MIN ? drift : probe.count[static_cast<size_t>(i)] - probe.window_ticks;
    }
    for (long long k = 1; k <= probe.window_ticks; ++k)
        if (probe.last_wake[static_cast<size_t>(k)] != 0)
            turn.last_late_us.push_back(
                static_cast<double>(probe.last_wake[static_cast<size_t>(k)] - (probe.t0 + k * kIntervalNs)) / 1e3);
    return turn;
}

// One turn: the contender runs on a thread of its own on the benchmark's
// CPU; the window covers ticks 1 to N, its clocks read half an interval
// before the first and after the last.
Turn RunTurn(const Contender& contender, int timers, double seconds, int cpu)
{
    const long long ticks = std::max(20LL, static_cast<long long>(seconds * 1e9) / kIntervalNs);
    Probe probe(timers, ticks);
    std::thread worker([&] {
        if (cpu >= 0)
            Pin(pthread_self(), cpu, true);
        contender.run(probe);
    });
    while (!probe.started.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long long start = probe.t0 + kIntervalNs / 2, end = probe.t0 + ticks * kIntervalNs + kIntervalNs / 2;
    SleepUntil(start);
    const long long cpu0 = ThreadCpuNs(probe.thread), switches0 = VoluntarySwitches(probe.tid);
    const std::string cpus = CpuListOf(probe.tid);
    SleepUntil(end);
    const long long cpu1 = ThreadCpuNs(probe.thread), switches1 = VoluntarySwitches(probe.tid);
    SleepUntil(end + kDriftTicks * kIntervalNs); // late expiries of the window's ticks still count
    probe.stop = true;
    worker.join();
    Turn turn = Summarise(probe, cpu1 - cpu0, switches1 - switches0, end - start);
    turn.cpus = cpus;
    return turn;
}

// ------------------------------------------------------------ output

using bench::Median;

struct Row
{
    std::string name;
    int timers = 0;
    std::vector<Turn> turns;
};

void PrintHeader(const std::vector<int>& counts, double seconds, int rounds, int cpu)
{
    utsname uts{};
    uname(&uts);
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string list;
    for (int n : counts)
        list += (list.empty() ? "" : ", ") + std::to_string(n);
    std::printf("scale benchmark: %s timers of 10 ms; %d rounds of turns of %.1f s, one contender at a time on %s; "
                "%s; kernel %s; %u cores\n",
                list.c_str(), rounds, seconds, cpu >= 0 ? ("CPU " + std::to_string(cpu)).c_str() : "any CPU", date,
                uts.release, std::thread::hardware_concurrency());
}

// One row of the table: the turns of one contender at one count, pooled,
// and its CPU time against the floor's.
struct Result
{
    std::string name;
    int timers = 0;
    double cpu_ms_per_s = 0; // median over the turns
    double ratio = 0;        // median against the floor's median
    double ratio_min = 0;    // per round, against the floor's turn of that round
    double ratio_max = 0;
    long long due = 0;
    long long delivered = 0;
    double wakeups_per_s = 0;
    double last_late_us[3] = {0, 0, 0}; // p50, p99, max
    double LostPercent() const
    {
        return due > 0 ? 100.0 * static_cast<double>(due - delivered) / static_cast<double>(due) : 0;
    }
};

std::vector<double> CpuOf(const Row& row)
{
    std::vector<double> values;
    for (const Turn& turn : row.turns)
        values.push_back(turn.cpu_ms_per_s);
    return values;
}

Result ResultOf(const Row& row, const Row* floor)
{
    Result result;
    result.name = row.name;
    result.timers = row.timers;
    std::vector<double> wakeups, late, ratios;
    for (size_t r = 0; r < row.turns.size(); ++r) {
        const Turn& turn = row.turns[r];
        wakeups.push_back(turn.wakeups_per_s);
        late.insert(late.end(), turn.last_late_us.begin(), turn.last_late_us.end());
        result.due += turn.due;
        result.delivered += turn.delivered;
        if (floor != nullptr && r < floor->turns.size() && floor->turns[r].cpu_ms_per_s > 0)
            ratios.push_back(turn.cpu_ms_per_s / floor->turns[r].cpu_ms_per_s);
    }
    result.cpu_ms_per_s = Median(CpuOf(row));
    const double floor_cpu = floor != nullptr ? Median(CpuOf(*floor)) : 0;
    result.ratio = floor_cpu > 0 ? result.cpu_ms_per_s / floor_cpu : 0;
    if (!ratios.empty()) {
        result.ratio_min = *std::min_element(ratios.begin(), ratios.end());
        result.ratio_max = *std::max_element(ratios.begin(), ratios.end());
    }
    result.wakeups_per_s = Median(wakeups);
    result.last_late_us[0] = bench::Percentile(late, 0.5);
    result.last_late_us[1] = bench::Percentile(late, 0.99);
    result.last_late_us[2] = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
    return result;
}

std::vector<Result> Results(const std::vector<Row>& rows)
{
    std::map<int, const Row*> floors;
    for (const Row& row : rows)
        if (row.name == "floor")
            floors[row.timers] = &row;
    std::vector<Result> results;
    for (const Row& row : rows)
        results.push_back(ResultOf(row, floors.count(row.timers) ? floors[row.timers] : nullptr));
    return results;
}

void PrintTable(const std::vector<Result>& results)
{
    std::printf("\n%6s %-9s | %8s %5s %11s | %8s %8s %6s %7s | %7s | %8s %8s %8s\n", "timers", "contender", "CPU ms/s",
                "ratio", "range", "due", "deliv", "drift", "lost %", "wake/s", "last p50", "last p99", "last max");
    std::printf("%6s %-9s | %8s %5s %11s | %8s %8s %6s %7s | %7s | %8s %8s %8s\n", "", "", "median", "", "per round",
                "", "", "", "", "", "us", "us", "us");
    for (const Result& r : results) {
        char range[32] = "";
        if (r.ratio_max > 0)
            std::snprintf(range, sizeof range, "%.2f-%.2f", r.ratio_min, r.ratio_max);
        std::printf("%6d %-9s | %8.3f %5.2f %11s | %8lld %8lld %6lld %7.2f | %7.1f | %8.1f %8.1f %8.1f\n", r.timers,
                    r.name.c_str(), r.cpu_ms_per_s, r.ratio, range, r.due, r.delivered, r.delivered - r.due,
                    r.LostPercent(), r.wakeups_per_s, r.last_late_us[0], r.last_late_us[1], r.last_late_us[2]);
    }
}

// The median over the rounds of a's CPU time against b's in the same round;
// 0 when either did not run.
double RoundRatio(const std::vector<Row>& rows, const std::string& a, const std::string& b, int timers)
{
    const Row* row_a = nullptr;
    const Row* row_b = nullptr;
    for (const Row& row : rows) {
        if (row.timers == timers && row.name == a)
            row_a = &row;
        if (row.timers == timers && row.name == b)
            row_b = &row;
    }
    if (row_a == nullptr || row_b == nullptr)
        return 0;
    std::vector<double> ratios;
    for (size_t r = 0; r < row_a->turns.size() && r < row_b->turns.size(); ++r)
        if (row_b->turns[r].cpu_ms_per_s > 0)
            ratios.push_back(row_a->turns[r].cpu_ms_per_s / row_b->turns[r].cpu_ms_per_s);
    return ratios.empty() ? 0 : Median(ratios);
}

// The library against the floor of per-record locking, and what its meter
// costs, at each count; the targets hold at 256 timers.
void PrintTargets(const std::vector<Row>& rows, const std::vector<int>& counts)
{
    struct Target
    {
        const char* a;
        const char* b;
        double bound;
    };
    const Target targets[] = {{"voktimer", "lockfloor", 1.10}, {"loaded", "nometer", 1.03}};
    std::printf("\nmedians of the per-round CPU ratios:\n");
    for (const Target& target : targets)
        for (int n : counts) {
            const double ratio = RoundRatio(rows, target.a, target.b, n);
            if (ratio <= 0)
                continue;
            std::printf("  %4d %-9s / %-9s %5.2f", n, target.a, target.b, ratio);
            if (n == 256)
                std::printf("  (target <= %.2f): %s", target.bound, ratio <= target.bound ? "met" : "MISSED");
            std::printf("\n");
        }
}

// For bench/plot_scale.sh.
void WriteCsv(const std::string& path, const std::vector<Result>& results)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::printf("cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(f, "timers,contender,cpu_ms_per_s,ratio,ratio_min,ratio_max,due,delivered,lost_percent,"
                    "wakeups_per_s,last_p50_us,last_p99_us,last_max_us\n");
    for (const Result& r : results)
        std::fprintf(f, "%d,%s,%.4f,%.4f,%.4f,%.4f,%lld,%lld,%.4f,%.2f,%.2f,%.2f,%.2f\n", r.timers, r.name.c_str(),
                     r.cpu_ms_per_s, r.ratio, r.ratio_min, r.ratio_max, r.due, r.delivered, r.LostPercent(),
                     r.wakeups_per_s, r.last_late_us[0], r.last_late_us[1], r.last_late_us[2]);
    std::fclose(f);
    std::printf("\nwrote %s\n", path.c_str());
}

// ------------------------------------------------------------ main

struct Options
{
    std::vector<int> counts = {1, 32, 256};
    double seconds = 1.0;
    int rounds = 5;
    int cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    std::string only;
    std::string csv;
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) {
            return arg.rfind(name, 0) == 0 ? arg.c_str() + std::strlen(name) : nullptr;
        };
        if (const char* v = value("--counts=")) {
            options.counts.clear();
            std::stringstream list(v);
            for (std::string item; std::getline(list, item, ',');)
                options.counts.push_back(std::clamp(std::atoi(item.c_str()), 1, 256));
        } else if (const char* v = value("--seconds=")) {
            options.seconds = std::max(0.05, std::atof(v));
        } else if (const char* v = value("--rounds=")) {
            options.rounds = std::max(1, std::atoi(v));
        } else if (const char* v = value("--cpu=")) {
            options.cpu = std::atoi(v);
        } else if (const char* v = value("--only=")) {
            options.only = v;
        } else if (const char* v = value("--csv=")) {
            options.csv = v;
        } else {
            return false;
        }
    }
    return !options.counts.empty();
}

bool Selected(const Options& options, const std::string& name)
{
    if (options.only.empty())
        return true;
    std::stringstream list(options.only);
    for (std::string item; std::getline(list, item, ',');)
        if (item == name)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--counts=1,32,256] [--seconds=S] [--rounds=R] [--cpu=N] [--only=NAMES] [--csv=FILE]\n",
                     argv[0]);
        return 2;
    }
    PrintHeader(options.counts, options.seconds, options.rounds, options.cpu);
    if (options.cpu >= 0)
        Pin(pthread_self(), options.cpu, false);
    std::vector<Contender> contenders;
    for (const Contender& contender : Contenders())
        if (Selected(options, contender.name))
            contenders.push_back(contender);
    std::vector<Row> rows;
    for (int n : options.counts)
        for (const Contender& contender : contenders)
            rows.push_back({contender.name, n, {}});
    // Each round starts with another contender, so that none always follows
    // the same one.
    const size_t m = contenders.size();
    for (int r = 0; r < options.rounds; ++r)
        for (size_t c = 0; c < options.counts.size(); ++c)
            for (size_t i = 0; i < m; ++i) {
                const size_t turn = (i + static_cast<size_t>(r)) % m;
                rows[c * m + turn].turns.push_back(
                    RunTurn(contenders[turn], options.counts[c], options.seconds, options.cpu));
            }
    const std::vector<Result> results = Results(rows);
    PrintTable(results);
    PrintTargets(rows, options.counts);
    for (const Row& row : rows)
        if (row.name == "voktimer" && !row.turns.empty()) {
            std::printf("\nthe library's tick thread was allowed on CPUs %s (its initialising thread: %s)\n",
                        row.turns.front().cpus.c_str(),
                        options.cpu >= 0 ? std::to_string(options.cpu).c_str() : "any CPU");
            break;
        }
    if (!options.csv.empty())
        WriteCsv(options.csv, results);
    return 0;
}
