/* realtime.c - the tick thread as a real-time task: SCHED_FIFO 80 on one
 * CPU, asked of the library before VokTimerInit, with the memory locked.
 * Where the process may not use a real-time policy (not root, no
 * CAP_SYS_NICE, no rtprio limit) the library refuses with the reason and
 * the tick thread inherits the caller's policy, as without the call. The
 * thread ID is what chrt -p, taskset -p and perf -t take. */
#define _GNU_SOURCE /* CPU_ZERO, CPU_SET */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <voktimer/voktimer.h>

enum { kTicker = 0, kTicks = 50 };

static void OnTick(int tnum, void* context)
{
    int* ticks = context;
    if (++*ticks < kTicks)
        tw_set(tnum, 10); /* every tick */
    else
        tf_clear(tnum);
}

int main(void)
{
    cpu_set_t cpus;
    int ticks = 0;
    CPU_ZERO(&cpus);
    CPU_SET(sched_getcpu(), &cpus); /* any one CPU this process may use */
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        printf("memory not locked: %s\n", strerror(errno));
    if (!VokTimerSetTask(SCHED_FIFO, 80, &cpus))
        printf("SCHED_FIFO 80 refused (%s): the tick thread inherits\n", strerror(errno));
    if (VokTimerInit(1, VTR_10ms) == 0)
        return 1;
    printf("tick thread %d: try chrt -p %d, taskset -p %d\n", (int)VokTimerGetThreadId(), (int)VokTimerGetThreadId(),
           (int)VokTimerGetThreadId());
    VokRegisterTimerCallback(kTicker, OnTick, &ticks);
    tf_set(kTicker);
    tw_set(kTicker, 10);
    while (tf_test(kTicker))
        usleep(20 * 1000);
    VOK_TIMER_STATS stats = {.cbSize = sizeof stats};
    VokTimerGetStats(&stats);
    VokTimerRelease();
    printf("%d ticks, latest start %llu us after its deadline\n", ticks, stats.nLatenessMaxNs / 1000);
    return ticks == kTicks ? 0 : 1;
}
