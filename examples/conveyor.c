/* conveyor.c - the conveyor controller: timer and clock-pulse callbacks. */
#include "conveyor.h"

#include <stdio.h>

#define EVENT_TEXT 64

/* Indexed by the T_ constants of conveyor.h, so the two must keep the same order. */
const unsigned long kTimerLength[T_COUNT] = {TICK_MS, START_DELAY_MS, RUN_TIME_MS, WATCHDOG_MS, RESET_DELAY_MS};

static void Report(const Conveyor* c, const char* text)
{
    if (c->onEvent != NULL)
        c->onEvent(text);
}

void StartTimer(int tnum)
{
    tf_set(tnum);
    tw_set(tnum, kTimerLength[tnum]);
}

/* Once in the safe state, the controller does nothing more. */
static int Halted(const Conveyor* c)
{
    return atomic_load(&c->state) == S_SAFE;
}

/* Arms only the start delay; OnStartDelay takes the batch on from there. ConveyorStart makes the
   first call, the run-time and reset callbacks the later ones. */
static void BeginBatch(Conveyor* c)
{
    atomic_fetch_add(&c->batch, 1);
    atomic_store(&c->partsInBatch, 0);
    atomic_store(&c->state, S_STARTING);
    c->horn = 1;
    c->motor = 0;
    StartTimer(T_START_DELAY);
}

/* ---- timer callbacks: tick thread, library lock held ---- */

static void OnStartDelay(int tnum, void* context)
{
    Conveyor* c = context;
    ++c->calls[tnum];
    if (Halted(c))
        return;
    atomic_store(&c->state, S_RUNNING);
    c->horn = 0;
    c->motor = 1;
    StartTimer(T_RUN_TIME);
    StartTimer(T_WATCHDOG);
    Report(c, "start delay over: the belt runs for 5 s");
}

static void OnRunTime(int tnum, void* context)
{
    Conveyor* c = context;
    ++c->calls[tnum];
    if (Halted(c))
        return;
    tf_clear(T_WATCHDOG);
    Report(c, "run time over: batch done, next batch");
    BeginBatch(c);
}

static void OnWatchdog(int tnum, void* context)
{
    Conveyor* c = context;
    ++c->calls[tnum];
    if (Halted(c))
        return;
    tf_clear(T_RUN_TIME); /* stops the run time where it stands */
    atomic_fetch_add(&c->faults, 1);
    atomic_store(&c->state, S_FAULT);
    c->motor = 0;
    c->lamp = 1;
    StartTimer(T_RESET_DELAY);
    Report(c, "no part for 2 s: FAULT, belt stopped");
}

static void OnResetDelay(int tnum, void* context)
{
    Conveyor* c = context;
    ++c->calls[tnum];
    if (Halted(c))
        return;
    c->lamp = 0;
    Report(c, "fault reset: starting again");
    BeginBatch(c);
}

/* ---- clock-pulse callback: tick thread, no lock held ---- */

static void OnPulse(VokTimerClockPulse cp, int state, void* context)
{
    Conveyor* c = context;
    char text[EVENT_TEXT];
    ++c->edges[cp];
    if (cp == VTCP_750ms && state == 0)
        c->sensor = 0; /* the part has passed */
    if (cp != VTCP_750ms || state != 1 || atomic_load(&c->state) != S_RUNNING)
        return; /* S_SAFE included */
    if (atomic_load(&c->batch) == JAM_BATCH && atomic_load(&c->partsInBatch) >= JAM_AFTER_PARTS)
        return; /* jammed: nothing reaches the sensor */
    atomic_fetch_add(&c->partsInBatch, 1);
    c->sensor = 1;
    const int part = atomic_fetch_add(&c->parts, 1) + 1;
    snprintf(text, sizeof text, "part %d passed the sensor", part);
    Report(c, text);
    if (c->onPart != NULL)
        c->onPart(part);
    if (!Halted(c))
        tw_set(T_WATCHDOG, WATCHDOG_MS);
}

/* ---- the task watchdog's reaction: its own thread, no lock held ----
 *
 * A stuck timer callback would hold the library's lock, so the reaction
 * calls no timer operation: it writes the outputs and the state. */

static void OnTaskWatchdog(const VOK_TIMER_WATCHDOG_EVENT* event, void* context)
{
    Conveyor* c = context;
    char text[EVENT_TEXT];
    atomic_store(&c->state, S_SAFE);
    c->motor = 0;
    c->horn = 0;
    c->lamp = 1;
    snprintf(text, sizeof text, "task stuck for %llu ms: SAFE STATE", event->nRunNs / 1000000ULL);
    Report(c, text);
}

int ConveyorSupervise(Conveyor* c, unsigned long timeMs, unsigned int sensitivity)
{
    return VokTimerSetWatchdog(timeMs, sensitivity, OnTaskWatchdog, c);
}

int ConveyorStart(Conveyor* c)
{
    static const pfnTIMERCALLBACK kCallbacks[T_COUNT] = {NULL, OnStartDelay, OnRunTime, OnWatchdog, OnResetDelay};
    if (VokTimerInit(T_COUNT, VTR_25ms) != T_COUNT)
        return 0;
    for (int tnum = T_START_DELAY; tnum < T_COUNT; ++tnum)
        VokRegisterTimerCallback(tnum, kCallbacks[tnum], c);
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        VokRegisterClockPulseCallback((VokTimerClockPulse)cp, OnPulse, c);
    Report(c, "start requested: the horn sounds for 2 s");
    /* Comes last, so that the callbacks are in place before the first timer is armed. */
    BeginBatch(c);
    return 1;
}
