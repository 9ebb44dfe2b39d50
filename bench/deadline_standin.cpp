// deadline_standin.cpp - notes the deadline of every absolute sleep on the
// monotonic clock and forwards the call unchanged (see bench_clock.h).
#include <dlfcn.h>
#include <time.h>

#include "bench_clock.h"

namespace {
thread_local long long t_last_deadline = bench::kUnknown;
thread_local long long t_last_wake = bench::kUnknown;
} // namespace

long long bench::LastDeadlineNs()
{
    return t_last_deadline;
}

long long bench::LastWakeNs()
{
    return t_last_wake;
}

// The same for a copy of the library loaded into a namespace of its own
// with this file (scale_benchmark), found there by dlsym.
extern "C" long long BenchLastDeadlineNs()
{
    return t_last_deadline;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain)
{
    using Sleep = int (*)(clockid_t, int, const timespec*, timespec*);
    static const Sleep real = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    if ((flags & TIMER_ABSTIME) != 0 && clock == CLOCK_MONOTONIC)
        t_last_deadline = bench::ToNs(*request);
    const int result = real(clock, flags, request, remain);
    t_last_wake = bench::NowNs();
    return result;
}
