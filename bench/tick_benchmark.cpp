// tick_benchmark.cpp - how punctual is the tick, next to the machine's own
// limit and to what a program would otherwise use for a periodic tick?
//
// Every contender ticks N times at one interval, in turn, each on a fresh
// thread, first on an idle machine and then under a bounded CPU load on every
// core. Each tick is observed where a user would see it (a callback or the
// return of a wait): its wake-up time on the monotonic clock, and the CPU time
// of the ticking thread between the first and the last tick.
//
// Lateness is measured against the ideal grid T0 + k * interval. Where the
// deadlines are known they give T0; this library keeps its deadlines to
// itself, so this program sees them by standing in for clock_nanosleep (the
// stand-in notes the deadline asked for and forwards the call). Every
// contender's grid is also estimated the same way from its wake-ups alone,
// as the earliest offset t_k - k * interval; the "est. offset" column shows
// how far that estimate lies from the real grid: it absorbs the constant part
// of the lateness, the timer slack included, so it cannot by itself tell a
// 1 ns slack from a 50 us one.
//
// Flags: --ticks=N (6000) --interval=10|25|50 (10) --load=idle|loaded|both
// (both) --load_percent=P (80) --only=SUBSTRING --csv=PREFIX (tick_benchmark:
// writes PREFIX_summary.csv and PREFIX_samples.csv) --together (all
// contenders at once instead of in turn: on a machine that others share,
// the tails then compare like with like) --rt=PRIO (the real-time mode: the
// library and the raw loop at SCHED_FIFO PRIO, the library raised to it
// after VokTimerInit, and the library at PRIO beside a normal-priority
// reader of all timer words, every 1 ms or spinning; each row against the
// raw loop; exits with 77 when the process may not use SCHED_FIFO) --cpu=N
// (with --rt: instead, the raw loop pinned to CPU N at that priority beside
// the library whose tick thread VokTimerSetTask puts there, before and
// after VokTimerInit).
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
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
#include "voktimer.h"

namespace {

using bench::kNsPerSecond;
using bench::kUnknown;
using bench::NowNs;
using bench::Percentile;
using bench::ToTimespec;

struct Config
{
    int ticks = 6000;
    int interval_ms = 10;
    bool idle = true;
    bool loaded = true;
    int load_percent = 80;
    std::string only;
    std::string csv = "tick_benchmark";
    bool together = false;
    int rt_priority = 0; // SCHED_FIFO priority of the real-time mode; 0: off
    int rt_cpu = -1;     // the CPU of the real-time mode's pinned rows; -1: none
    long long IntervalNs() const { return interval_ms * 1000000LL; }
};

// One tick as seen by the observer: its grid index and its wake-up time, and
// its deadline where the contender's deadlines are known.
struct Sample
{
    long long k;
    long long wake_ns;
    long long deadline_ns;
};

struct Observation
{
    std::string name;
    std::vector<Sample> samples;
    long long cpu_ns = 0;    // ticking thread, from the first to the last tick
    long long cpu_ticks = 0; // ticks that cpu_ns covers
    long long true_t0 = kUnknown;
    std::string sched;                 // the ticking thread's policy and priority at its first tick
    std::vector<double> from_sleep_us; // this library: end of the tick thread's sleep to the callback
};

std::string SchedOfThisThread()
{
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    const char* name = policy == SCHED_FIFO    ? "FIFO"
                       : policy == SCHED_RR    ? "RR"
                       : policy == SCHED_OTHER ? "OTHER"
                                               : "?";
    return policy == SCHED_OTHER ? name : std::string(name) + " " + std::to_string(param.sched_priority);
}

// Makes the calling thread SCHED_FIFO at the given priority, or (0) puts it
// back to the normal policy.
bool SetFifo(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
}

// Collects the ticks of one observer; Record() is called on the ticking
// thread and says whether more ticks are wanted.
class Recorder
{
public:
    Recorder(std::string name, const Config& config, long long ticks_per_sample = 1)
        : ticks_per_sample_(ticks_per_sample), wanted_(config.ticks)
    {
        observation_.name = std::move(name);
        observation_.samples.reserve(static_cast<size_t>(config.ticks / ticks_per_sample + 2));
        observation_.from_sleep_us.reserve(static_cast<size_t>(config.ticks + 2));
    }

    // count: ticks delivered by this wake-up (more than one when a wait
    // reports several expirations at once).
    bool Record(long long deadline_ns = kUnknown, long long count = 1)
    {
        const long long now = NowNs();
        const long long cpu = NowNs(CLOCK_THREAD_CPUTIME_ID);
        if (observation_.samples.empty()) {
            first_cpu_ = cpu;
            observation_.sched = SchedOfThisThread();
        }
        for (long long i = 0; i < count; ++i) {
            next_k_ += ticks_per_sample_;
            observation_.samples.push_back({next_k_, now, deadline_ns});
        }
        observation_.cpu_ns = cpu - first_cpu_;
        observation_.cpu_ticks = next_k_ - observation_.samples.front().k;
        return next_k_ < wanted_;
    }
    void SetTrueOrigin(long long t0) { observation_.true_t0 = t0; }
    void NoteFromSleep(long long ns) { observation_.from_sleep_us.push_back(static_cast<double>(ns) / 1000.0); }
    Observation Take() { return std::move(observation_); }

private:
    const long long ticks_per_sample_;
    const long long wanted_;
    long long next_k_ = 0;
    long long first_cpu_ = 0;
    Observation observation_;
};

// ------------------------------------------------------------ contenders

long long SetSlack(long long slack_ns)
{
    if (slack_ns > 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack_ns));
    return prctl(PR_GET_TIMERSLACK);
}

cpu_set_t OnlyCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

std::vector<Observation> RawLoop(const Config& config, long long slack_ns, int rt_priority = 0, int cpu = -1)
{
    const long long slack = SetSlack(slack_ns);
    if (rt_priority > 0)
        SetFifo(rt_priority);
    if (cpu >= 0) {
        const cpu_set_t set = OnlyCpu(cpu);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    const std::string pinned = cpu >= 0 ? ", CPU " + std::to_string(cpu) : "";
    Recorder recorder(rt_priority > 0 ? "raw clock_nanosleep, FIFO " + std::to_string(rt_priority) + pinned
                                      : "raw clock_nanosleep, slack " + std::to_string(slack) + " ns",
                      config);
    const long long t0 = NowNs();
    recorder.SetTrueOrigin(t0);
    long long deadline = t0;
    bool more = true;
    while (more) {
        deadline += config.IntervalNs();
        const timespec ts = ToTimespec(deadline);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        more = recorder.Record(deadline);
    }
    return {recorder.Take()};
}

std::vector<Observation> TimerFd(const Config& config)
{
    Recorder recorder("timerfd", config);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const long long t0 = NowNs();
    recorder.SetTrueOrigin(t0);
    itimerspec setting{ToTimespec(config.IntervalNs()), ToTimespec(t0 + config.IntervalNs())};
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    long long k = 0;
    bool more = true;
    while (more) {
        unsigned long long expirations = 0;
        if (read(fd, &expirations, sizeof expirations) != sizeof expirations)
            continue;
        k += static_cast<long long>(expirations);
        more = recorder.Record(t0 + k * config.IntervalNs(), static_cast<long long>(expirations));
    }
    close(fd);
    return {recorder.Take()};
}

// This library, seen from a timer callback that re-arms itself every tick
// and from the callback of the fastest pulse bit, in one run.
struct VoktimerProbe
{
    Recorder timer;
    Recorder pulse;
    unsigned long increment;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

void OnVoktimerTick(int tnum, void* context)
{
    auto* probe = static_cast<VoktimerProbe*>(context);
    probe->timer.NoteFromSleep(NowNs() - bench::LastWakeNs());
    if (probe->timer.Record(bench::LastDeadlineNs())) {
        tw_set(tnum, probe->increment);
        return;
    }
    VokUnregisterClockPulseCallback(VTCP_250ms);
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->done = true;
    probe->cv.notify_all();
}

void OnVoktimerPulse(VokTimerClockPulse, int, void* context)
{
    auto* probe = static_cast<VoktimerProbe*>(context);
    probe->pulse.Record(bench::LastDeadlineNs());
}

VokTimerResolution ResolutionOf(int interval_ms)
{
    return interval_ms == 50 ? VTR_50ms : interval_ms == 25 ? VTR_25ms : VTR_10ms;
}

// The grid is the one of the timer ticks; a pulse edge's tick number
// follows from its deadline, which lies on that grid.
void AlignToTimerGrid(std::vector<Observation>& observations, const Config& config)
{
    if (observations[0].samples.empty())
        return;
    const Sample& first = observations[0].samples.front();
    const long long t0 = first.deadline_ns - first.k * config.IntervalNs();
    for (Observation& observation : observations)
        observation.true_t0 = t0;
    if (observations.size() < 2)
        return;
    std::vector<Sample>& edges = observations[1].samples;
    for (Sample& edge : edges)
        edge.k = (edge.deadline_ns - t0) / config.IntervalNs();
    edges.erase(std::remove_if(edges.begin(), edges.end(), [](const Sample& edge) { return edge.k <= 0; }),
                edges.end());
}

// How the real-time mode runs the library: the priority of the thread that
// calls VokTimerInit, before or after the call, and a reader of the timers at
// the normal priority beside it.
struct VoktimerSetup
{
    enum class Reader { none, every_ms, spinning };
    std::string name = "voktimer, timer callback";
    int fifo_at_init = 0;
    int fifo_after_init = 0;
    Reader reader = Reader::none;
    // VokTimerSetTask(SCHED_FIFO, task_priority, {task_cpu}) before or
    // after VokTimerInit; 0: not called.
    int task_priority = 0;
    int task_cpu = -1;
    bool task_after_init = false;
};

constexpr int kVoktimerTimers = 32; // VokTimerInit(0, ...)

// A thread at the normal priority that reads every timer word, every
// millisecond or without pause, as a display or a logger would.
class TimerReader
{
public:
    explicit TimerReader(VoktimerSetup::Reader kind)
    {
        if (kind != VoktimerSetup::Reader::none)
            thread_ = std::thread([this, kind] { Run(kind == VoktimerSetup::Reader::spinning); });
    }
    ~TimerReader()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void Run(bool spinning)
    {
        SetFifo(0); // not the creator's real-time policy
        unsigned long sum = 0;
        while (!stop_) {
            for (int t = 0; t < kVoktimerTimers; ++t)
                sum += tw_read(t);
            if (!spinning)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sum_ = sum;
    }

    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> sum_{0};
    std::thread thread_;
};

std::vector<Observation> Voktimer(const Config& config, const VoktimerSetup& setup = {})
{
    const long long per_pulse = 250 / config.interval_ms;
    if (setup.fifo_at_init > 0)
        SetFifo(setup.fifo_at_init);
    VoktimerProbe probe{Recorder(setup.name, config),
                        Recorder("voktimer, pulse callback", config, per_pulse),
                        static_cast<unsigned long>(config.interval_ms),
                        {},
                        {},
                        false};
    const cpu_set_t task_cpus = OnlyCpu(setup.task_cpu >= 0 ? setup.task_cpu : 0);
    const auto set_task = [&] { VokTimerSetTask(SCHED_FIFO, setup.task_priority, &task_cpus); };
    if (setup.task_priority > 0 && !setup.task_after_init)
        set_task();
    VokTimerInit(0, ResolutionOf(config.interval_ms));
    if (setup.fifo_after_init > 0)
        SetFifo(setup.fifo_after_init);
    if (setup.task_priority > 0 && setup.task_after_init)
        set_task();
    VokRegisterClockPulseCallback(VTCP_250ms, OnVoktimerPulse, &probe);
    VokRegisterTimerCallback(0, OnVoktimerTick, &probe);
    {
        TimerReader reader(setup.reader);
        tf_set(0);
        tw_set(0, probe.increment);
        // Blocked, not polling: no other wake-ups in the process meanwhile.
        std::unique_lock<std::mutex> lock(probe.mutex);
        probe.cv.wait(lock, [&probe] { return probe.done; });
    }
    VokTimerRelease();
    if (setup.task_priority > 0)
        VokTimerSetTask(VOKTIMER_TASK_INHERITED, 0, nullptr); // the next row inherits again
    std::vector<Observation> observations{probe.timer.Take(), probe.pulse.Take()};
    if (config.rt_priority > 0)
        observations.pop_back(); // the pulse observer adds nothing to the real-time rows
    AlignToTimerGrid(observations, config);
    return observations;
}

#if BENCH_HAVE_LIBUV
struct UvProbe
{
    Recorder recorder;
};

void OnUvTimer(uv_timer_t* handle)
{
    auto* probe = static_cast<UvProbe*>(handle->data);
    if (!probe->recorder.Record())
        uv_timer_stop(handle);
}

std::vector<Observation> Libuv(const Config& config)
{
    UvProbe probe{Recorder("libuv repeating timer", config)};
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_timer_t timer;
    uv_timer_init(&loop, &timer);
    timer.data = &probe;
    const auto interval = static_cast<uint64_t>(config.interval_ms);
    uv_timer_start(&timer, OnUvTimer, interval, interval);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return {probe.recorder.Take()};
}
#endif

#if BENCH_HAVE_ASIO
// from_deadline: the next expiry is the previous one plus the interval;
// otherwise it is "now" plus the interval, as expires_after() gives.
std::vector<Observation> Asio(const Config& config, bool from_deadline)
{
    using Clock = std::chrono::steady_clock;
    Recorder recorder(from_deadline ? "asio steady_timer, from deadline" : "asio steady_timer, after", config);
    boost::asio::io_context context;
    boost::asio::steady_timer timer(context);
    const std::chrono::milliseconds interval(config.interval_ms);
    const Clock::time_point t0 = Clock::now();
    recorder.SetTrueOrigin(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
    std::function<void(const boost::system::error_code&)> on_tick = [&](const boost::system::error_code&) {
        const long long deadline =
            std::chrono::duration_cast<std::chrono::nanoseconds>(timer.expiry().time_since_epoch()).count();
        if (!recorder.Record(deadline))
            return;
        if (from_deadline)
            timer.expires_at(timer.expiry() + interval);
        else
            timer.expires_after(interval);
        timer.async_wait(on_tick);
    };
    timer.expires_at(t0 + interval);
    timer.async_wait(on_tick);
    context.run();
    return {recorder.Take()};
}
#endif

struct Contender
{
    std::string name;
    std::function<std::vector<Observation>(const Config&)> run;
};

// The real-time mode: the library and the raw loop at one SCHED_FIFO
// priority, the library's tick thread raised too late, and the two readers
// at the normal priority that meet the tick thread at the engine's lock.
std::vector<Contender> RealTimeContenders(int priority, int cpu)
{
    using Reader = VoktimerSetup::Reader;
    const std::string fifo = "FIFO " + std::to_string(priority);
    auto library = [](VoktimerSetup setup) { return [setup](const Config& c) { return Voktimer(c, setup); }; };
    if (cpu >= 0) {
        // The tick thread's task set through the library, before and after
        // VokTimerInit, beside the raw loop on the same CPU.
        const std::string pinned = fifo + ", CPU " + std::to_string(cpu);
        VoktimerSetup before{"voktimer, SetTask " + pinned + " before init", 0, 0, Reader::none, priority, cpu};
        VoktimerSetup after = before;
        after.name = "voktimer, SetTask " + pinned + " after init";
        after.task_after_init = true;
        return {
            {"raw-rt-pinned", [priority, cpu](const Config& c) { return RawLoop(c, 1, priority, cpu); }},
            {"voktimer-task", library(before)},
            {"voktimer-task-after", library(after)},
        };
    }
    return {
        {"raw-rt", [priority](const Config& c) { return RawLoop(c, 1, priority); }},
        {"voktimer-rt", library({"voktimer, " + fifo + " at init", priority, 0, Reader::none})},
        {"voktimer-raised", library({"voktimer, raised to " + fifo + " after", 0, priority, Reader::none})},
        {"voktimer-reader-1ms", library({"voktimer, " + fifo + ", reader every 1ms", priority, 0, Reader::every_ms})},
        {"voktimer-reader-spin", library({"voktimer, " + fifo + ", reader spinning", priority, 0, Reader::spinning})},
    };
}

std::vector<Contender> Contenders(const Config& config)
{
    if (config.rt_priority > 0)
        return RealTimeContenders(config.rt_priority, config.rt_cpu);
    std::vector<Contender> contenders = {
        {"voktimer", [](const Config& c) { return Voktimer(c); }},
        {"raw-1ns", [](const Config& c) { return RawLoop(c, 1); }},
        {"raw-default", [](const Config& c) { return RawLoop(c, 0); }},
        {"timerfd", TimerFd},
    };
#if BENCH_HAVE_LIBUV
    contenders.push_back({"libuv", Libuv});
#endif
#if BENCH_HAVE_ASIO
    contenders.push_back({"asio-deadline", [](const Config& c) { return Asio(c, true); }});
    contenders.push_back({"asio-after", [](const Config& c) { return Asio(c, false); }});
#endif
    return contenders;
}

// ------------------------------------------------------------ load

// A bounded CPU load on every core: stress-ng when it is installed, else
// one thread per core that is busy for load_percent of every 10 ms.
class Load
{
public:
    Load(int percent) : percent_(percent) {}
    ~Load() { Stop(); }

    std::string Start()
    {
        // The cores this process may use: all of them unless it runs pinned
        // (taskset -c 12-14 keeps the load off the others' CPUs).
        cpu_set_t usable;
        const unsigned cores = sched_getaffinity(0, sizeof usable, &usable) == 0
                                   ? static_cast<unsigned>(CPU_COUNT(&usable))
                                   : std::max(1u, std::thread::hardware_concurrency());
        if (access("/usr/bin/stress-ng", X_OK) == 0) {
            pid_ = fork();
            if (pid_ == 0) {
                const std::string cpus = std::to_string(cores), load = std::to_string(percent_);
                execl("/usr/bin/stress-ng", "stress-ng", "--cpu", cpus.c_str(), "--cpu-load", load.c_str(), "--quiet",
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return "stress-ng --cpu " + std::to_string(cores) + " --cpu-load " + std::to_string(percent_);
        }
        running_ = true;
        for (unsigned i = 0; i < cores; ++i)
            threads_.emplace_back([this] { Spin(); });
        return std::to_string(cores) + " busy threads at " + std::to_string(percent_) + "%";
    }

    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        running_ = false;
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    void Spin()
    {
        const long long busy = 100000LL * percent_;
        while (running_) {
            const long long start = NowNs();
            while (NowNs() - start < busy) {
            }
            std::this_thread::sleep_for(std::chrono::nanoseconds(10000000LL - busy));
        }
    }

    const int percent_;
    pid_t pid_ = -1;
    std::atomic<bool> running_{false};
    std::vector<std::thread> threads_;
};

// ------------------------------------------------------------ analysis

struct Summary
{
    std::string name;
    std::string load;
    long long due = 0;
    long long delivered = 0;
    long long drift = 0;
    bool known = false;            // deadlines known: the true-grid columns are real
    double late[4] = {0, 0, 0, 0}; // p50, p99, p99.9, max against the real grid, us
    double est_offset_us = 0;      // estimated minus real grid origin
    double est[2] = {0, 0};        // p50, p99 against the estimated grid, us
    double cpu_us_per_tick = 0;
    std::string sched;
    double from_sleep[2] = {0, 0}; // p50, p99, us; this library's timer observer only
};

std::vector<double> LatenessUs(const Observation& observation, long long t0, long long interval)
{
    std::vector<double> late;
    late.reserve(observation.samples.size());
    for (const Sample& sample : observation.samples)
        late.push_back(static_cast<double>(sample.wake_ns - (t0 + sample.k * interval)) / 1000.0);
    return late;
}

Summary Summarise(const Observation& observation, const std::string& load, const Config& config)
{
    Summary summary;
    summary.name = observation.name;
    summary.load = load;
    summary.sched = observation.sched;
    summary.from_sleep[0] = Percentile(observation.from_sleep_us, 0.5);
    summary.from_sleep[1] = Percentile(observation.from_sleep_us, 0.99);
    if (observation.samples.empty())
        return summary;
    const long long interval = config.IntervalNs();
    long long est_t0 = observation.samples.front().wake_ns - observation.samples.front().k * interval;
    for (const Sample& sample : observation.samples)
        est_t0 = std::min(est_t0, sample.wake_ns - sample.k * interval);
    summary.known = observation.true_t0 != kUnknown;
    const long long t0 = summary.known ? observation.true_t0 : est_t0;
    const std::vector<double> late = LatenessUs(observation, t0, interval);
    const std::vector<double> est = LatenessUs(observation, est_t0, interval);
    const double quantiles[3] = {0.5, 0.99, 0.999};
    for (int i = 0; i < 3; ++i)
        summary.late[i] = Percentile(late, quantiles[i]);
    summary.late[3] = *std::max_element(late.begin(), late.end());
    summary.est[0] = Percentile(est, 0.5);
    summary.est[1] = Percentile(est, 0.99);
    summary.est_offset_us = static_cast<double>(est_t0 - t0) / 1000.0;
    // Ticks delivered minus ticks due, read at each of the last ten ticks:
    // the largest value is taken, so that one late final wake-up, which a
    // catching-up contender would make good at once, is not counted as lost.
    const std::vector<Sample>& samples = observation.samples;
    summary.drift = samples.back().k - (samples.back().wake_ns - t0) / interval;
    for (size_t i = samples.size() > 10 ? samples.size() - 10 : 0; i < samples.size(); ++i)
        summary.drift = std::max(summary.drift, samples[i].k - (samples[i].wake_ns - t0) / interval);
    summary.delivered = samples.back().k;
    summary.due = summary.delivered - summary.drift;
    if (observation.cpu_ticks > 0)
        summary.cpu_us_per_tick =
            static_cast<double>(observation.cpu_ns) / 1000.0 / static_cast<double>(observation.cpu_ticks);
    return summary;
}

// ------------------------------------------------------------ output

void PrintHeader(const Config& config)
{
    utsname uts{};
    uname(&uts);
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("tick benchmark: %d ticks at %d ms, contenders %s; %s; kernel %s; %u cores\n", config.ticks,
                config.interval_ms, config.together ? "all at once" : "in turn", date, uts.release,
                std::thread::hardware_concurrency());
    if (config.rt_priority > 0)
        std::printf("real-time mode: SCHED_FIFO %d, memory locked; readers at the normal priority read all %d "
                    "timer words\n",
                    config.rt_priority, kVoktimerTimers);
}

const Summary* Find(const std::vector<Summary>& summaries, const std::string& prefix, const std::string& load)
{
    for (const Summary& s : summaries)
        if (s.name.rfind(prefix, 0) == 0 && s.load == load)
            return &s;
    return nullptr;
}

void PrintTable(const std::vector<Summary>& summaries)
{
    std::printf("\n%-36s %-6s %6s %6s %6s | %8s %8s %8s %9s | %9s %8s %8s | %8s %-8s\n", "contender", "load", "due",
                "deliv", "drift", "p50 us", "p99 us", "p99.9 us", "max us", "est.off", "est p50", "est p99", "CPU us",
                "sched");
    for (const Summary& s : summaries) {
        std::printf("%-36s %-6s %6lld %6lld %6lld | %8.1f %8.1f %8.1f %9.1f | %9.1f %8.1f %8.1f | %8.2f %-8s%s\n",
                    s.name.c_str(), s.load.c_str(), s.due, s.delivered, s.drift, s.late[0], s.late[1], s.late[2],
                    s.late[3], s.est_offset_us, s.est[0], s.est[1], s.cpu_us_per_tick, s.sched.c_str(),
                    s.known ? "" : "  (grid estimated)");
    }
}

// What the tick does before the callback sees it: from the return of the
// tick thread's sleep (seen by the clock_nanosleep stand-in) to the callback.
void PrintFromSleep(const std::vector<Summary>& summaries)
{
    for (const Summary& s : summaries)
        if (s.from_sleep[0] > 0)
            std::printf("%s, %s: from the end of the tick thread's sleep to the callback p50 %.1f us, p99 %.1f us\n",
                        s.name.c_str(), s.load.c_str(), s.from_sleep[0], s.from_sleep[1]);
}

// The real-time mode: every row against the raw loop at the same priority
// and load.
void PrintRealTimeRatios(const std::vector<Summary>& summaries)
{
    std::printf("\nratios to the raw loop at the same priority and load (p50, p99, p99.9, max):\n");
    for (const Summary& s : summaries) {
        const Summary* raw = Find(summaries, "raw clock_nanosleep, FIFO", s.load);
        if (raw == nullptr || raw == &s)
            continue;
        std::printf("  %-36s %-6s", s.name.c_str(), s.load.c_str());
        for (int i = 0; i < 4; ++i)
            std::printf(" %7.2f", raw->late[i] > 0 ? s.late[i] / raw->late[i] : 0.0);
        std::printf("\n");
    }
}

void PrintTargets(const std::vector<Summary>& summaries)
{
    std::printf("\ntargets (this library's timer-callback observer against the raw loop with 1 ns slack):\n");
    for (const std::string load : {"idle", "loaded"}) {
        const Summary* lib = Find(summaries, "voktimer, timer", load);
        const Summary* limit = Find(summaries, "raw clock_nanosleep, slack 1 ns", load);
        if (lib == nullptr || limit == nullptr)
            continue;
        const char* names[2] = {"p50", "p99"};
        for (int i = 0; i < 2; ++i) {
            const double bound = 1.1 * limit->late[i] + 5.0;
            std::printf("  %-6s lateness %-3s %7.1f us <= 1.1 x %7.1f + 5 = %7.1f us: %s (ratio %.2f)\n", load.c_str(),
                        names[i], lib->late[i], limit->late[i], bound, lib->late[i] <= bound ? "met" : "MISSED",
                        lib->late[i] / limit->late[i]);
        }
        for (int i = 0; i < 2; ++i) {
            const double bound = 1.1 * limit->est[i] + 5.0;
            std::printf("  %-6s same on the estimated grids: %-3s %7.1f us <= %7.1f us: %s\n", load.c_str(), names[i],
                        lib->est[i], bound, lib->est[i] <= bound ? "met" : "MISSED");
        }
        std::printf("  %-6s drift %lld ticks over %lld: %s\n", load.c_str(), lib->drift, lib->due,
                    lib->drift == 0 ? "met" : "MISSED");
    }
}

void WriteCsv(const Config& config, const std::vector<Summary>& summaries,
              const std::vector<std::pair<std::string, Observation>>& runs)
{
    const std::string summary_path = config.csv + "_summary.csv";
    if (std::FILE* f = std::fopen(summary_path.c_str(), "w")) {
        std::fprintf(f, "contender,load,due,delivered,drift,deadlines_known,late_p50_us,late_p99_us,late_p999_us,"
                        "late_max_us,est_offset_us,est_p50_us,est_p99_us,cpu_us_per_tick\n");
        for (const Summary& s : summaries)
            std::fprintf(f, "\"%s\",%s,%lld,%lld,%lld,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f\n", s.name.c_str(),
                         s.load.c_str(), s.due, s.delivered, s.drift, s.known ? 1 : 0, s.late[0], s.late[1], s.late[2],
                         s.late[3], s.est_offset_us, s.est[0], s.est[1], s.cpu_us_per_tick);
        std::fclose(f);
    }
    const std::string samples_path = config.csv + "_samples.csv";
    if (std::FILE* f = std::fopen(samples_path.c_str(), "w")) {
        std::fprintf(f, "contender,load,tick,late_us\n");
        for (const auto& [load, observation] : runs) {
            if (observation.samples.empty())
                continue;
            long long est_t0 =
                observation.samples.front().wake_ns - observation.samples.front().k * config.IntervalNs();
            for (const Sample& sample : observation.samples)
                est_t0 = std::min(est_t0, sample.wake_ns - sample.k * config.IntervalNs());
            const long long t0 = observation.true_t0 != kUnknown ? observation.true_t0 : est_t0;
            for (const Sample& sample : observation.samples)
                std::fprintf(f, "\"%s\",%s,%lld,%.3f\n", observation.name.c_str(), load.c_str(), sample.k,
                             static_cast<double>(sample.wake_ns - (t0 + sample.k * config.IntervalNs())) / 1000.0);
        }
        std::fclose(f);
    }
    std::printf("\nwrote %s and %s\n", summary_path.c_str(), samples_path.c_str());
}

// ------------------------------------------------------------ main

bool Flag(const std::string& arg, const char* name, std::string& value)
{
    const std::string prefix = std::string("--") + name + "=";
    if (arg.rfind(prefix, 0) != 0)
        return false;
    value = arg.substr(prefix.size());
    return true;
}

bool ParseConfig(int argc, char** argv, Config& config)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (Flag(arg, "ticks", value)) {
            config.ticks = std::max(2, std::atoi(value.c_str()));
        } else if (Flag(arg, "interval", value)) {
            config.interval_ms = std::atoi(value.c_str());
            if (config.interval_ms != 10 && config.interval_ms != 25 && config.interval_ms != 50)
                return false;
        } else if (Flag(arg, "load", value)) {
            config.idle = value != "loaded";
            config.loaded = value != "idle";
        } else if (Flag(arg, "load_percent", value)) {
            config.load_percent = std::clamp(std::atoi(value.c_str()), 1, 100);
        } else if (Flag(arg, "only", value)) {
            config.only = value;
        } else if (Flag(arg, "csv", value)) {
            config.csv = value;
        } else if (Flag(arg, "rt", value)) {
            config.rt_priority = std::atoi(value.c_str());
            if (config.rt_priority < 1 || config.rt_priority > 99)
                return false;
        } else if (Flag(arg, "cpu", value)) {
            config.rt_cpu = std::atoi(value.c_str());
            if (config.rt_cpu < 0 || config.rt_cpu >= CPU_SETSIZE)
                return false;
        } else if (arg == "--together") {
            config.together = true;
        } else {
            return false;
        }
    }
    return true;
}

// Each contender runs on a thread of its own, so that a slack set for one
// stays there; in turn by default, or all at once with --together, where
// they share whatever else the machine is doing at that moment.
void RunAll(const Config& config, const std::string& load, std::vector<Summary>& summaries,
            std::vector<std::pair<std::string, Observation>>& runs)
{
    std::vector<Contender> contenders;
    for (const Contender& contender : Contenders(config))
        if (config.only.empty() || contender.name.find(config.only) != std::string::npos)
            contenders.push_back(contender);
    std::vector<std::vector<Observation>> results(contenders.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < contenders.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = contenders[i].run(config); });
        if (!config.together)
            threads.back().join();
    }
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    for (std::vector<Observation>& observations : results) {
        for (Observation& observation : observations) {
            summaries.push_back(Summarise(observation, load, config));
            runs.emplace_back(load, std::move(observation));
        }
    }
}

// The exit status of a real-time run that may not use SCHED_FIFO; CTest
// reads it as "skipped".
constexpr int kRefusedExit = 77;

// Whether a thread of this process may run SCHED_FIFO at that priority; the
// real-time mode also locks the process's memory, as a real-time program
// should, and says so.
bool RealTimePermitted(int priority, const char* program)
{
    int error = 0;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = priority;
        error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }).join();
    if (error != 0) {
        std::fprintf(stderr,
                     "%s: --rt=%d refused: this process may not use SCHED_FIFO (%s); run it as root, with "
                     "CAP_SYS_NICE or under an rtprio limit of at least %d (ulimit -r)\n",
                     program, priority, std::strerror(error), priority);
        return false;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        std::printf("memory not locked: mlockall: %s\n", std::strerror(errno));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Config config;
    if (!ParseConfig(argc, argv, config)) {
        std::fprintf(stderr,
                     "usage: %s [--ticks=N] [--interval=10|25|50] [--load=idle|loaded|both] [--load_percent=P]"
                     " [--only=NAME] [--csv=PREFIX] [--together] [--rt=PRIO [--cpu=N]]\n",
                     argv[0]);
        return 2;
    }
    if (config.rt_priority > 0 && !RealTimePermitted(config.rt_priority, argv[0]))
        return kRefusedExit;
    PrintHeader(config);
    std::vector<Summary> summaries;
    std::vector<std::pair<std::string, Observation>> runs;
    if (config.idle)
        RunAll(config, "idle", summaries, runs);
    if (config.loaded) {
        Load load(config.load_percent);
        std::printf("load: %s\n", load.Start().c_str());
        RunAll(config, "loaded", summaries, runs);
    }
    PrintTable(summaries);
    std::printf("\n");
    PrintFromSleep(summaries);
    if (config.rt_priority > 0)
        PrintRealTimeRatios(summaries);
    else
        PrintTargets(summaries);
    WriteCsv(config, summaries, runs);
    return 0;
}
