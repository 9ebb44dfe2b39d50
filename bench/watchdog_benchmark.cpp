// watchdog_benchmark.cpp - what the watchdog costs the tick, and how often
// its own thread wakes up.
//
// Two engines of n timers (--timers=N, 256), each timer re-armed from its
// callback so that every timer expires on every 10 ms tick, take turns
// (--rounds=R of --seconds=S each, 8 and 2): one without a watchdog, one
// with a watchdog of --time=MS (100) and a sensitivity of 3 that never
// trips. Each turn measures the tick thread's CPU time per tick (its own
// CPU clock, found by its thread ID), and for the watched engine the
// watchdog thread's wake-ups (its context switches in /proc) and CPU time.
// Every ticking thread runs on one CPU (--cpu=N, default the last one) so
// that both wake up under the same conditions. Printed: the medians over
// the turns, the difference per tick and per callback (in CPU time, and in
// user-space instructions retired where perf_event_open is allowed: a count
// that the load does not change), and the wake-ups per watchdog time.
// --only=plain or --only=watched runs that engine's turns alone, for an
// instruction count under callgrind (--separate-threads=yes) where the
// machine has no hardware counters.
#include <dirent.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "timer.h"

namespace {

struct Config
{
    int timers = 256;
    int rounds = 8;
    double seconds = 2;
    unsigned long time_ms = 100;
    int cpu = -2;     // -2: the last one
    std::string only; // "plain" or "watched": that engine's turns alone
};

struct Rearm
{
    CVokTimer* engine;
};

void OnExpiry(int tnum, void* context)
{
    static_cast<Rearm*>(context)->engine->tw_set(tnum, 10);
}

void Never(const VOK_TIMER_WATCHDOG_EVENT*, void* context)
{
    ++*static_cast<int*>(context);
}

// The CPU clock of another thread of this process, by its ID.
long long ThreadCpuNsOf(pid_t tid)
{
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<long long>(ts.tv_sec) * bench::kNsPerSecond + ts.tv_nsec;
}

// The ID of this process's thread named name; 0 when there is none.
pid_t ThreadNamed(const char* name)
{
    DIR* dir = opendir("/proc/self/task");
    pid_t found = 0;
    while (dir != nullptr && found == 0) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

// A counter of the user-space instructions that thread tid retires, or -1
// where there is none (no hardware counter, perf_event_paranoid); the count does not
// depend on the load, unlike the CPU time.
int InstructionCounter(pid_t tid)
{
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
}

long long ReadCounter(int fd)
{
    long long value = 0;
    if (fd < 0 || read(fd, &value, sizeof value) != sizeof value)
        return -1;
    return value;
}

// Voluntary and involuntary context switches of a thread: its wake-ups.
long long SwitchesOf(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return total;
}

struct Turn
{
    double tick_cpu_ns = 0;        // per tick
    double tick_instructions = -1; // per tick, user space; -1: not counted
    double watch_wakeups = 0;      // per second
    double watch_cpu_ns = 0;       // per second
};

Turn RunTurn(const Config& config, bool watched, const cpu_set_t* cpus)
{
    CVokTimer engine;
    Rearm rearm{&engine};
    int trips = 0;
    if (watched)
        engine.SetWatchdog(config.time_ms, 3, Never, &trips);
    if (cpus != nullptr)
        engine.SetTask(VOKTIMER_TASK_INHERITED, 0, cpus);
    engine.Initialize(config.timers, VTR_10ms);
    for (int t = 0; t < config.timers; ++t) {
        engine.RegisterTimerCallback(t, OnExpiry, &rearm);
        engine.tf_set(t);
        engine.tw_set(t, 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // settle
    const pid_t tick = engine.GetThreadId();
    const pid_t watch = watched ? ThreadNamed("voktimer-wd") : 0;
    VOK_TIMER_STATS before{};
    before.cbSize = sizeof before;
    engine.GetStats(&before);
    const int counter = InstructionCounter(tick);
    const long long ins0 = ReadCounter(counter);
    const long long cpu0 = ThreadCpuNsOf(tick);
    const long long wcpu0 = watch != 0 ? ThreadCpuNsOf(watch) : 0;
    const long long wake0 = watch != 0 ? SwitchesOf(watch) : 0;
    const long long t0 = bench::NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(config.seconds));
    const long long t1 = bench::NowNs();
    const long long cpu1 = ThreadCpuNsOf(tick);
    const long long ins1 = ReadCounter(counter);
    if (counter >= 0)
        close(counter);
    const long long wcpu1 = watch != 0 ? ThreadCpuNsOf(watch) : 0;
    const long long wake1 = watch != 0 ? SwitchesOf(watch) : 0;
    VOK_TIMER_STATS after{};
    after.cbSize = sizeof after;
    engine.GetStats(&after);
    engine.Release();
    Turn turn;
    const double ticks = static_cast<double>(after.nTicks - before.nTicks);
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    turn.tick_cpu_ns = ticks > 0 ? static_cast<double>(cpu1 - cpu0) / ticks : 0;
    if (ins0 >= 0 && ins1 >= 0 && ticks > 0)
        turn.tick_instructions = static_cast<double>(ins1 - ins0) / ticks;
    turn.watch_wakeups = static_cast<double>(wake1 - wake0) / seconds;
    turn.watch_cpu_ns = static_cast<double>(wcpu1 - wcpu0) / seconds;
    if (trips != 0)
        std::printf("note: the watchdog tripped %d times\n", trips);
    if (!config.only.empty())
        std::printf("%s turn: %llu ticks in all\n", watched ? "watched" : "plain", after.nTicks);
    return turn;
}

using bench::Median;

bool Parse(int argc, char** argv, Config& config)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--timers=", 9) == 0)
            config.timers = std::atoi(arg + 9);
        else if (std::strncmp(arg, "--rounds=", 9) == 0)
            config.rounds = std::max(1, std::atoi(arg + 9));
        else if (std::strncmp(arg, "--seconds=", 10) == 0)
            config.seconds = std::atof(arg + 10);
        else if (std::strncmp(arg, "--time=", 7) == 0)
            config.time_ms = std::strtoul(arg + 7, nullptr, 10);
        else if (std::strncmp(arg, "--cpu=", 6) == 0)
            config.cpu = std::atoi(arg + 6);
        else if (std::strncmp(arg, "--only=", 7) == 0)
            config.only = arg + 7;
        else
            return false;
    }
    return config.timers > 0 && config.seconds > 0 && config.time_ms > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Config config;
    if (!Parse(argc, argv, config)) {
        std::fprintf(stderr,
                     "usage: %s [--timers=N] [--rounds=R] [--seconds=S] [--time=MS] [--cpu=N] [--only=plain|watched]\n",
                     argv[0]);
        return 2;
    }
    cpu_set_t usable;
    sched_getaffinity(0, sizeof usable, &usable);
    int cpu = config.cpu;
    if (cpu == -2)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &usable))
                cpu = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0)
        CPU_SET(cpu, &one);
    std::printf("watchdog benchmark: %d timers re-armed every 10 ms tick, %d rounds of %.1f s, watchdog %lu ms x 3, "
                "CPU %d\n",
                config.timers, config.rounds, config.seconds, config.time_ms, cpu);
    std::vector<double> plain, watched, wakeups, watch_cpu, plain_ins, watched_ins;
    for (int round = 0; round < config.rounds; ++round) {
        const bool watched_first = round % 2 == 1;
        for (int i = 0; i < 2; ++i) {
            const bool watch = (i == 0) == watched_first;
            if (!config.only.empty() && watch != (config.only == "watched"))
                continue;
            const Turn turn = RunTurn(config, watch, cpu >= 0 ? &one : nullptr);
            (watch ? watched_ins : plain_ins).push_back(turn.tick_instructions);
            if (watch) {
                watched.push_back(turn.tick_cpu_ns);
                wakeups.push_back(turn.watch_wakeups);
                watch_cpu.push_back(turn.watch_cpu_ns);
            } else {
                plain.push_back(turn.tick_cpu_ns);
            }
        }
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < plain.size() && i < watched.size(); ++i)
        ratios.push_back(plain[i] > 0 ? watched[i] / plain[i] : 0);
    const double p = Median(plain), w = Median(watched);
    std::printf("tick thread CPU per tick, median: without watchdog %.0f ns, with watchdog %.0f ns\n", p, w);
    std::printf("difference: %.0f ns per tick, %.2f ns per callback; median of the per-round ratios %.3f\n", w - p,
                (w - p) / config.timers, Median(ratios));
    const double pi = Median(plain_ins), wi = Median(watched_ins);
    if (pi >= 0 && wi >= 0)
        std::printf("tick thread user-space instructions per tick, median: without %.0f, with %.0f: %.0f more per "
                    "tick, %.2f per callback\n",
                    pi, wi, wi - pi, (wi - pi) / config.timers);
    else
        std::printf("instructions not counted: no hardware counter here (perf_event_open refused)\n");
    const double per_time = Median(wakeups) * static_cast<double>(config.time_ms) / 1000.0;
    std::printf("watchdog thread: %.2f wake-ups per second (%.2f per watchdog time), %.0f ns CPU per second\n",
                Median(wakeups), per_time, Median(watch_cpu));
    return 0;
}
