// overload_benchmark.cpp - how long a call waits while the tick is
// overloaded.
//
// An engine of 4 timers at 10 ms whose timer 0 callback sleeps --hold ms
// and re-arms itself with a 10 ms word, so that the tick thread is behind
// from its second callback on and catches up without a sleep. One thread
// then calls tw_read for --seconds, a third of a callback apart, and at
// last Release. Each call's wait is shown in ms and in callbacks (those
// that ended while it waited). A call that waits longer than --limit
// seconds is reported as starved and ends the program: the lock would let
// it wait for ever.
//
// Flags: --hold=MS (15), --seconds=S (3), --limit=S (30).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "timer.h"

namespace {

struct Options
{
    long hold_ms = 15;
    double seconds = 3;
    double limit_seconds = 30;
};

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--hold=", 7) == 0)
            options.hold_ms = std::atol(arg + 7);
        else if (std::strncmp(arg, "--seconds=", 10) == 0)
            options.seconds = std::atof(arg + 10);
        else if (std::strncmp(arg, "--limit=", 8) == 0)
            options.limit_seconds = std::atof(arg + 8);
        else {
            std::fprintf(stderr, "usage: %s [--hold=MS] [--seconds=S] [--limit=S]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

struct Slow
{
    CVokTimer engine;
    std::chrono::milliseconds hold{0};
    std::atomic<int> calls{0};
};

void HoldTheTick(int tnum, void* context)
{
    Slow& slow = *static_cast<Slow*>(context);
    std::this_thread::sleep_for(slow.hold);
    slow.engine.tw_set(tnum, 10);
    ++slow.calls;
}

// One call's wait.
struct Wait
{
    double ms;
    int callbacks;
};

// Ends the program when the call in progress has waited past the limit.
class Watchdog
{
public:
    explicit Watchdog(double limit_seconds) : limit_ns_(static_cast<long long>(limit_seconds * 1e9))
    {
        std::thread([this] { Watch(); }).detach();
    }
    void Enter(const char* name)
    {
        name_ = name;
        since_ns_ = bench::NowNs();
    }
    void Leave() { since_ns_ = 0; }

private:
    void Watch()
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long long since = since_ns_.load();
            if (since != 0 && bench::NowNs() - since > limit_ns_) {
                std::printf("%-8s starved: still waiting after %.0f s\n", name_.load(), limit_ns_ / 1e9);
                std::fflush(stdout);
                _exit(3);
            }
        }
    }

    const long long limit_ns_;
    std::atomic<const char*> name_{""};
    std::atomic<long long> since_ns_{0};
};

template <typename Call> Wait Timed(Slow& slow, Watchdog& watchdog, const char* name, Call call)
{
    const int before = slow.calls.load();
    watchdog.Enter(name);
    const long long start = bench::NowNs();
    call();
    const long long end = bench::NowNs();
    watchdog.Leave();
    return {(end - start) / 1e6, slow.calls.load() - before};
}

void PrintRow(const char* name, std::vector<Wait> waits)
{
    std::vector<double> ms;
    std::vector<double> callbacks;
    for (const Wait& wait : waits) {
        ms.push_back(wait.ms);
        callbacks.push_back(wait.callbacks);
    }
    std::printf("%-8s %8zu %9.2f %9.2f %8.0f %8.0f\n", name, waits.size(), bench::Percentile(ms, 0.5),
                *std::max_element(ms.begin(), ms.end()), bench::Percentile(callbacks, 0.5),
                *std::max_element(callbacks.begin(), callbacks.end()));
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("overload benchmark: a %ld ms timer callback re-armed with 10 ms on a 10 ms tick; "
                "tw_read from one thread for %.1f s, then Release; %s\n",
                options.hold_ms, options.seconds, date);
    std::printf("call      samples    p50 ms    max ms   p50 cb   max cb\n");
    std::fflush(stdout);

    Slow slow;
    slow.hold = std::chrono::milliseconds(options.hold_ms);
    if (slow.engine.Initialize(4, VTR_10ms) != 4)
        return 1;
    slow.engine.RegisterTimerCallback(0, HoldTheTick, &slow);
    slow.engine.tf_set(0);
    slow.engine.tw_set(0, 10);
    while (slow.calls.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Watchdog watchdog(options.limit_seconds);
    std::vector<Wait> reads;
    const long long end = bench::NowNs() + static_cast<long long>(options.seconds * 1e9);
    while (bench::NowNs() < end || reads.empty()) {
        reads.push_back(Timed(slow, watchdog, "tw_read", [&] { (void)slow.engine.tw_read(1); }));
        std::this_thread::sleep_for(slow.hold / 3);
    }
    PrintRow("tw_read", reads);
    std::fflush(stdout);
    PrintRow("Release", {Timed(slow, watchdog, "Release", [&] { slow.engine.Release(); })});
    return 0;
}
