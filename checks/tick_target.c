/*
 * tick_target.c - a program for the trace-point checks to attach to: the
 * process-wide engine at 10 ms with 8 timers; timer 3's callback re-arms
 * itself on every tick and blocks for 3.5 intervals on every 50th call, so
 * that the figures have an overrun and a catch-up of late ticks each half
 * second; a scan runs on every 5th tick. It prints "ready" once it ticks, then answers one command per
 * line on standard input:
 *   reset   VokTimerResetStats, answers "ok"
 *   stats   its own figures: "ticks N late N overruns N slowest-timer N
 *           lateness N N N work N N N scans N scan-overruns N", lateness
 *           and work in ns: min, max, sum
 *   again   VokTimerRelease, two rejected calls (tf_test 99, cp_test -1),
 *           VokTimerInit(8, VTR_25ms) and the timer again; answers "ok"
 *   stop    VokTimerRelease (the figures stay readable); answers "ok"
 *   start   VokTimerInit(8, VTR_10ms) and the timer again; answers "ok"
 *   quit    (or end of input) releases the engine and ends.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <voktimer/voktimer.h>

static unsigned long g_word = 10;
static int g_calls = 0;

static void OnTick(int tnum, void* context)
{
    (void)context;
    if (++g_calls % 50 == 0) {
        const struct timespec block = {0, (long)(g_word * 7 / 2) * 1000000L};
        nanosleep(&block, NULL);
    }
    tw_set(tnum, g_word);
}

static void OnScan(void* context)
{
    (void)context;
    (void)tf_test(3);
}

static void Start(VokTimerResolution res, unsigned long word)
{
    g_word = word;
    VokTimerInit(8, res);
    VokRegisterScanCallback(OnScan, NULL, 5);
    VokRegisterTimerCallback(3, OnTick, NULL);
    tf_set(3);
    tw_set(3, word);
}

int main(void)
{
    char line[64];
    VOK_TIMER_STATS stats;
    Start(VTR_10ms, 10);
    printf("ready\n");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strncmp(line, "reset", 5) == 0) {
            VokTimerResetStats();
            printf("ok\n");
        } else if (strncmp(line, "stats", 5) == 0) {
            stats.cbSize = sizeof stats;
            if (VokTimerGetStats(&stats))
                printf(
                    "ticks %llu late %llu overruns %llu slowest-timer %d lateness %llu %llu %llu work %llu %llu %llu "
                    "scans %llu scan-overruns %llu\n",
                    stats.nTicks, stats.nLateTicks, stats.nOverruns, stats.nSlowestCallbackTimer, stats.nLatenessMinNs,
                    stats.nLatenessMaxNs, stats.nLatenessSumNs, stats.nWorkMinNs, stats.nWorkMaxNs, stats.nWorkSumNs,
                    stats.nScans, stats.nScanOverruns);
            else
                printf("no figures\n");
        } else if (strncmp(line, "again", 5) == 0) {
            VokTimerRelease();
            (void)tf_test(99);
            (void)cp_test((VokTimerClockPulse)-1);
            Start(VTR_25ms, 25);
            printf("ok\n");
        } else if (strncmp(line, "stop", 4) == 0) {
            VokTimerRelease();
            printf("ok\n");
        } else if (strncmp(line, "start", 5) == 0) {
            Start(VTR_10ms, 10);
            printf("ok\n");
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
        fflush(stdout);
    }
    VokTimerRelease();
    return 0;
}
