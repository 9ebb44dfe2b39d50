/* conveyor_test.c - the demo's conveyor sequence checked in virtual time.
 *
 * The controller is the demo's own (conveyor.c), unchanged; only the library
 * differs. The same sequence is then run by the controller written with the
 * standard blocks (conveyor_iec.c), which must make the same events at the
 * same times. Linked against libvoktimersim, the tick thread's clock stands
 * still until the test moves it with VokTimerAdvance, so the 21 s of the
 * sequence below take a few milliseconds and give the same ticks on every
 * run, however loaded the machine is:
 *
 *   cc -std=c11 conveyor_test.c conveyor.c conveyor_iec.c $(pkg-config --cflags --libs voktimersim)
 *   ./a.out [dump.vcd [dump_iec.vcd [jam.vcd]]]
 *
 * The test advances to each point of interest and checks the controller's
 * state there, one tick before and on the tick where it must change; at the
 * end it advances until the belt stops, tick by tick, and checks when that
 * was; then it compares the events with the virtual time at which the
 * callbacks made them.
 * Last, the sensor's callback hangs, and the task watchdog puts the belt in
 * its safe state while it hangs (RunHang).
 * The run is traced: the controller's outputs and the library's timers and
 * pulses go to a value change dump (conveyor.vcd, or the file named by the
 * argument), for GTKWave or tools/voktimer-vcd2png, which draws the timing diagram
 * of docs/usage.md from it.
 *
 * The first run also keeps the flight recorder (VokRecordStart), as a
 * controller in the field would: the outputs and a fault input that the
 * test raises when the feeder jams, in a ring of the last 6 s. The fault
 * input's rising edge triggers it, the ring freezes 3 s later, and the test
 * writes it (conveyor_jam.vcd, or the third argument): the seconds around
 * the jam, drawn in docs/usage.md too.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <voktimer/voktimersim.h>

#include "conveyor.h"
#include "conveyor_iec.h"

#define MAX_EVENTS 32

typedef struct Event
{
    unsigned long long ms; /* virtual time after the start */
    const char* text;
} Event;

static Conveyor g_conveyor;
static ConveyorIec g_conveyorIec;
static unsigned long long g_start; /* the virtual time at the controller's start */
static char g_texts[MAX_EVENTS][64];
static Event g_events[MAX_EVENTS];
static int g_eventCount;
static int g_failures;
static int g_jam; /* the fault input: the feeder jammed */

/* On the tick thread VokTimerNow is the time of the tick in progress. */
static void RecordEvent(const char* text)
{
    if (g_eventCount == MAX_EVENTS)
        return;
    snprintf(g_texts[g_eventCount], sizeof g_texts[0], "%s", text);
    g_events[g_eventCount].ms = VokTimerNow() - g_start;
    g_events[g_eventCount].text = g_texts[g_eventCount];
    ++g_eventCount;
}

/* Returns once every tick up to ms after the start has run, callbacks
 * included. */
static void AdvanceTo(unsigned long long ms)
{
    VokTimerAdvance((unsigned long)(g_start + ms - VokTimerNow()));
}

typedef struct Check
{
    unsigned long long ms;
    int state, batch, parts, faults;
    const char* what;
} Check;

static const Check kChecks[] = {
    {0, S_STARTING, 1, 0, 0, "the horn sounds"},
    {START_DELAY_MS - TICK_MS, S_STARTING, 1, 0, 0, "one tick before the start delay ends"},
    {START_DELAY_MS, S_RUNNING, 1, 0, 0, "the belt runs"},
    {2250, S_RUNNING, 1, 1, 0, "the first part, on a rising edge of the 750 ms pulse"},
    {7000 - TICK_MS, S_RUNNING, 1, 4, 0, "one tick before the run time ends"},
    {7000, S_STARTING, 2, 4, 0, "batch done, the next one starts"},
    {9000, S_RUNNING, 2, 4, 0, "the second batch runs"},
    {9750, S_RUNNING, 2, 5, 0, "its one part; then the feeder jams"},
    {9750 + WATCHDOG_MS - TICK_MS, S_RUNNING, 2, 5, 0, "one tick before the watchdog trips"},
    {9750 + WATCHDOG_MS, S_FAULT, 2, 5, 1, "2 s without a part: fault"},
    {11750 + RESET_DELAY_MS - TICK_MS, S_FAULT, 2, 5, 1, "one tick before the reset"},
    {11750 + RESET_DELAY_MS, S_STARTING, 3, 5, 1, "reset: the third batch starts"},
    {14250 + START_DELAY_MS, S_RUNNING, 3, 5, 1, "and runs"},
};

static const Event kEvents[] = {
    {0, "start requested: the horn sounds for 2 s"},
    {2000, "start delay over: the belt runs for 5 s"},
    {2250, "part 1 passed the sensor"},
    {3750, "part 2 passed the sensor"},
    {5250, "part 3 passed the sensor"},
    {6750, "part 4 passed the sensor"},
    {7000, "run time over: batch done, next batch"},
    {9000, "start delay over: the belt runs for 5 s"},
    {9750, "part 5 passed the sensor"},
    {11750, "no part for 2 s: FAULT, belt stopped"},
    {14250, "fault reset: starting again"},
    {16250, "start delay over: the belt runs for 5 s"},
    {17250, "part 6 passed the sensor"},
    {18750, "part 7 passed the sensor"},
    {20250, "part 8 passed the sensor"},
    {21250, "run time over: batch done, next batch"},
};

/* The belt of the third batch stops when its run time is over. */
#define BELT_STOPS_MS (14250 + START_DELAY_MS + RUN_TIME_MS)

static void CheckState(const Conveyor* conveyor, const Check* check)
{
    const int state = atomic_load(&conveyor->state), batch = atomic_load(&conveyor->batch);
    const int parts = atomic_load(&conveyor->parts), faults = atomic_load(&conveyor->faults);
    if (state == check->state && batch == check->batch && parts == check->parts && faults == check->faults)
        return;
    printf("FAIL at %llu ms (%s): state %d, batch %d, parts %d, faults %d; expected %d, %d, %d, %d\n", check->ms,
           check->what, state, batch, parts, faults, check->state, check->batch, check->parts, check->faults);
    ++g_failures;
}

static void CheckEvents(void)
{
    const int expected = (int)(sizeof kEvents / sizeof kEvents[0]);
    for (int i = 0; i < expected || i < g_eventCount; ++i) {
        const Event* want = i < expected ? &kEvents[i] : NULL;
        const Event* got = i < g_eventCount ? &g_events[i] : NULL;
        if (want != NULL && got != NULL && want->ms == got->ms && strcmp(want->text, got->text) == 0)
            continue;
        printf("FAIL event %d: %llu ms \"%s\"; expected %llu ms \"%s\"\n", i, got ? got->ms : 0ULL,
               got ? got->text : "(none)", want ? want->ms : 0ULL, want ? want->text : "(none)");
        ++g_failures;
    }
}

static int BeltStopped(void* conveyor)
{
    return !((const Conveyor*)conveyor)->motor;
}

/* Tick by tick until the motor stops, at most a second after it should. */
static void CheckBeltStops(Conveyor* conveyor)
{
    const int stopped =
        VokTimerAdvanceUntil(BeltStopped, conveyor, (unsigned long)(BELT_STOPS_MS + 1000 - (VokTimerNow() - g_start)));
    const unsigned long long ms = VokTimerNow() - g_start;
    if (stopped && ms == BELT_STOPS_MS)
        return;
    printf("FAIL: the belt %s at %llu ms; expected to stop at %lu ms\n", stopped ? "stopped" : "still ran", ms,
           (unsigned long)BELT_STOPS_MS);
    ++g_failures;
}

static double MillisecondsSince(const struct timespec* from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - from->tv_sec) * 1e3 + (double)(now.tv_nsec - from->tv_nsec) / 1e6;
}

/* The dump begins before the start, so that the engine's signals read 0
 * until its first tick. */
static int StartTrace(const char* path, Conveyor* conveyor)
{
    if (!VokSimTraceOpen(path)) {
        printf("FAIL: cannot write the dump %s\n", path);
        return 0;
    }
    /* VOK_SIM_TRACE takes the type of each output from its pointer. */
    if (VOK_SIM_TRACE("horn", &conveyor->horn) + VOK_SIM_TRACE("motor", &conveyor->motor) +
            VOK_SIM_TRACE("sensor", &conveyor->sensor) + VOK_SIM_TRACE("lamp", &conveyor->lamp) !=
        4) {
        printf("FAIL: the outputs are not traced\n");
        VokSimTraceClose();
        return 0;
    }
    return 1;
}

/* The recorder runs before the start, as the trace does; 25 ms ticks: 240
 * samples are 6 s, 120 of them 3 s after the trigger. */
#define JAM_MS 9750
static int StartRecorder(Conveyor* conveyor)
{
    g_jam = 0;
    if (!VokRecordStart(240, 8, 1) || !VokRecordSignal("horn", &conveyor->horn, VSST_Int) ||
        !VokRecordSignal("motor", &conveyor->motor, VSST_Int) ||
        !VokRecordSignal("sensor", &conveyor->sensor, VSST_Int) ||
        !VokRecordSignal("lamp", &conveyor->lamp, VSST_Int) || !VokRecordSignal("jam", &g_jam, VSST_Int) ||
        !VokRecordArm("jam", VRC_Rising, 0, 120)) {
        printf("FAIL: the recorder does not start\n");
        return 0;
    }
    return 1;
}

/* Frozen 3 s after the jam, long before the sequence ends. */
static void DumpRecorder(const char* path)
{
    if (VokRecordState() != 3) {
        printf("FAIL: the recorder is not frozen (state %d)\n", VokRecordState());
        ++g_failures;
    } else if (!VokRecordDump(path)) {
        printf("FAIL: cannot write the recorder's dump %s\n", path);
        ++g_failures;
    }
    VokRecordStop();
}

/* The two versions of the controller, started on the process-wide engine. */
static int StartCallbacks(void)
{
    g_conveyor.onEvent = RecordEvent;
    return ConveyorStart(&g_conveyor);
}

/* Pulse callbacks outlive VokTimerRelease: the next run must not have them. */
static void StopCallbacks(void)
{
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        VokUnregisterClockPulseCallback((VokTimerClockPulse)cp);
}

static int StartBlocks(void)
{
    g_conveyorIec.io.onEvent = RecordEvent;
    return ConveyorIecStart(&g_conveyorIec);
}

typedef struct Controller
{
    const char* name;
    int (*start)(void);
    void (*stop)(void); /* after VokTimerRelease; may be null */
    Conveyor* conveyor;
    const char* dump; /* the run's dump, unless the command line names one */
    int recorded;     /* the run keeps the flight recorder */
} Controller;

static const Controller kControllers[] = {
    {"callbacks", StartCallbacks, StopCallbacks, &g_conveyor, "conveyor.vcd", 1},
    {"blocks", StartBlocks, NULL, &g_conveyorIec.io, "conveyor_iec.vcd", 0},
};

/* Runs the whole sequence on one controller, tracing it to dump (and
 * recording it to jamDump); returns its failures, which it adds to
 * g_failures. */
static int RunSequence(const Controller* controller, const char* dump, const char* jamDump)
{
    const int checks = (int)(sizeof kChecks / sizeof kChecks[0]);
    const int failuresBefore = g_failures;
    struct timespec wall;
    clock_gettime(CLOCK_MONOTONIC, &wall);
    g_eventCount = 0;
    g_start = VokTimerNow();
    if (!StartTrace(dump, controller->conveyor))
        return ++g_failures;
    if (controller->recorded && !StartRecorder(controller->conveyor))
        return ++g_failures;
    if (!controller->start()) {
        printf("FAIL: VokTimerInit\n");
        VokSimTraceClose();
        return ++g_failures;
    }
    for (int i = 0; i < checks; ++i) {
        AdvanceTo(kChecks[i].ms);
        CheckState(controller->conveyor, &kChecks[i]);
        if (kChecks[i].ms == JAM_MS)
            g_jam = 1;
    }
    CheckBeltStops(controller->conveyor);
    VokTimerRelease();
    if (controller->stop != NULL)
        controller->stop();
    VokSimTraceClose();
    if (controller->recorded)
        DumpRecorder(jamDump);
    CheckEvents();
    printf("conveyor_test (%s): %d checks and %d events over %.2f s of virtual time in %.1f ms: %s\n", controller->name,
           checks + 1, g_eventCount, (double)BELT_STOPS_MS / 1e3, MillisecondsSince(&wall),
           g_failures == failuresBefore ? "passed" : "FAILED");
    return g_failures - failuresBefore;
}

/* ---- A callback that hangs: the task watchdog's safe state ----
 *
 * The sensor's callback hangs at the second part for 10 s of virtual time
 * (VokTimerSpend), as one waiting for a lost reply would. The task watchdog,
 * 100 ms with a sensitivity of 3, trips 300 ms into the hung tick, while it
 * still hangs: its reaction stops the belt and lights the lamp, and the
 * controller stays in its safe state after the callback returns. */

#define HANG_AT_PART 2
#define HANG_MS 10000UL
#define HANG_TICK_MS 3750ULL /* the second part's rising edge of the 750 ms pulse */

static void HangAtPart(int part)
{
    if (part == HANG_AT_PART)
        VokTimerSpend(HANG_MS);
}

static const Event kHangEvents[] = {
    {0, "start requested: the horn sounds for 2 s"},
    {2000, "start delay over: the belt runs for 5 s"},
    {2250, "part 1 passed the sensor"},
    {HANG_TICK_MS, "part 2 passed the sensor"},
    {HANG_TICK_MS, "task stuck for 300 ms: SAFE STATE"},
};

static void CheckSafe(const Conveyor* c, const char* when)
{
    if (atomic_load(&c->state) == S_SAFE && c->motor == 0 && c->horn == 0 && c->lamp == 1 &&
        atomic_load(&c->parts) == HANG_AT_PART)
        return;
    printf("FAIL %s: state %d, motor %d, horn %d, lamp %d, parts %d; expected the safe state after part %d\n", when,
           atomic_load(&c->state), c->motor, c->horn, c->lamp, atomic_load(&c->parts), HANG_AT_PART);
    ++g_failures;
}

static int RunHang(void)
{
    const int failuresBefore = g_failures;
    const int expected = (int)(sizeof kHangEvents / sizeof kHangEvents[0]);
    VOK_TIMER_STATS stats = {.cbSize = sizeof stats};
    memset(&g_conveyor, 0, sizeof g_conveyor);
    g_conveyor.onEvent = RecordEvent;
    g_conveyor.onPart = HangAtPart;
    g_eventCount = 0;
    g_start = VokTimerNow();
    if (!ConveyorSupervise(&g_conveyor, 100, 3) || !ConveyorStart(&g_conveyor)) {
        printf("FAIL: VokTimerSetWatchdog or VokTimerInit\n");
        return ++g_failures;
    }
    AdvanceTo(HANG_TICK_MS);
    CheckSafe(&g_conveyor, "once the hung tick has returned");
    AdvanceTo(HANG_TICK_MS + HANG_MS + 5000);
    CheckSafe(&g_conveyor, "5 s after it");
    VokTimerGetStats(&stats);
    if (stats.nWorkMaxNs != HANG_MS * 1000000ULL || stats.nOverruns != 1) {
        printf("FAIL: the figures show %llu overruns, the longest tick %llu ms; expected 1 of %lu ms\n",
               stats.nOverruns, stats.nWorkMaxNs / 1000000ULL, HANG_MS);
        ++g_failures;
    }
    VokTimerRelease();
    VokTimerSetWatchdog(0, 0, NULL, NULL);
    StopCallbacks();
    for (int i = 0; i < expected || i < g_eventCount; ++i) {
        const Event* want = i < expected ? &kHangEvents[i] : NULL;
        const Event* got = i < g_eventCount ? &g_events[i] : NULL;
        if (want != NULL && got != NULL && want->ms == got->ms && strcmp(want->text, got->text) == 0)
            continue;
        printf("FAIL hang event %d: %llu ms \"%s\"; expected %llu ms \"%s\"\n", i, got ? got->ms : 0ULL,
               got ? got->text : "(none)", want ? want->ms : 0ULL, want ? want->text : "(none)");
        ++g_failures;
    }
    printf("conveyor_test (hang): a callback hung for %lu ms of virtual time, the task watchdog's safe state: %s\n",
           HANG_MS, g_failures == failuresBefore ? "passed" : "FAILED");
    return g_failures - failuresBefore;
}

int main(int argc, char** argv)
{
    const char* jamDump = argc > 3 ? argv[3] : "conveyor_jam.vcd";
    for (int i = 0; i < (int)(sizeof kControllers / sizeof kControllers[0]); ++i)
        RunSequence(&kControllers[i], argc > i + 1 ? argv[i + 1] : kControllers[i].dump, jamDump);
    RunHang();
    return g_failures == 0 ? 0 : 1;
}
