// bench_clock.h - the clock arithmetic of the benchmarks, and the deadline
// stand-in of those that time the tick thread.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace bench {

constexpr long long kNsPerSecond = 1000000000LL;
constexpr long long kUnknown = -1;

inline long long ToNs(const timespec& ts)
{
    return static_cast<long long>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

inline timespec ToTimespec(long long ns)
{
    return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

inline long long NowNs(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return ToNs(ts);
}

// CPU time of a thread of this process so far; 0 if it has ended.
inline long long ThreadCpuNs(pthread_t thread)
{
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return 0;
    return NowNs(clock);
}

// The value below which a share q of the values lie (nearest rank).
inline double Percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    return values[index];
}

inline double Median(std::vector<double> values)
{
    return Percentile(std::move(values), 0.5);
}

// The deadline of the last absolute sleep on CLOCK_MONOTONIC that the calling
// thread made, kUnknown before the first. deadline_standin.cpp stands in for
// the C library's clock_nanosleep in the program and in the library it loads,
// so that the tick thread's deadlines, which the library keeps to itself,
// become visible to its callbacks.
long long LastDeadlineNs();
// When that sleep returned.
long long LastWakeNs();

} // namespace bench
