/* conveyor_iec.c - the conveyor controller as one scan of standard blocks. */
#include "conveyor_iec.h"

#include <stdio.h>

#define EVENT_TEXT 64

static void Report(const ConveyorIec* c, const char* text)
{
    if (c->io.onEvent != NULL)
        c->io.onEvent(text);
}

static void BeginBatch(ConveyorIec* c)
{
    atomic_fetch_add(&c->io.batch, 1);
    atomic_store(&c->io.partsInBatch, 0);
    atomic_store(&c->io.state, S_STARTING);
}

static int Jammed(const ConveyorIec* c)
{
    return atomic_load(&c->io.batch) == JAM_BATCH && atomic_load(&c->io.partsInBatch) >= JAM_AFTER_PARTS;
}

/* Each step's timers run while the step is active. */
static void StepTimers(ConveyorIec* c)
{
    const int state = atomic_load(&c->io.state);
    VokTON(&c->startDelay, state == S_STARTING, START_DELAY_MS);
    VokTON(&c->runTime, state == S_RUNNING, RUN_TIME_MS);
    VokTON(&c->watchdog, state == S_RUNNING, WATCHDOG_MS);
    VokTON(&c->resetDelay, state == S_FAULT, RESET_DELAY_MS);
}

/* The horn sounds during the start delay, the motor runs the belt, the lamp
 * shows a fault. */
static void Outputs(ConveyorIec* c)
{
    const int state = atomic_load(&c->io.state);
    c->io.horn = state == S_STARTING;
    c->io.motor = state == S_RUNNING;
    c->io.lamp = state == S_FAULT;
}

void ConveyorIecScan(ConveyorIec* c)
{
    char text[EVENT_TEXT];
    const int state = atomic_load(&c->io.state);

    /* Inputs: a part reaches the sensor on a rising edge of the 750 ms
     * pulse and has passed on its falling edge; each part restarts the
     * watchdog in this cycle (IN off here, on again below). */
    const int pulse = cp_test(VTCP_750ms);
    VokR_TRIG(&c->partIn, pulse);
    VokF_TRIG(&c->partOut, pulse);
    if (c->partOut.Q)
        c->io.sensor = 0;
    if (c->partIn.Q && state == S_RUNNING && !Jammed(c)) {
        c->io.sensor = 1;
        atomic_fetch_add(&c->io.partsInBatch, 1);
        snprintf(text, sizeof text, "part %d passed the sensor", atomic_fetch_add(&c->io.parts, 1) + 1);
        Report(c, text);
        VokTON(&c->watchdog, 0, WATCHDOG_MS);
    }
    StepTimers(c);

    /* Transitions: the run time ends a batch before the watchdog trips. */
    if (state == S_STARTING && c->startDelay.Q) {
        atomic_store(&c->io.state, S_RUNNING);
        Report(c, "start delay over: the belt runs for 5 s");
    } else if (state == S_RUNNING && c->runTime.Q) {
        Report(c, "run time over: batch done, next batch");
        BeginBatch(c);
    } else if (state == S_RUNNING && c->watchdog.Q) {
        atomic_fetch_add(&c->io.faults, 1);
        atomic_store(&c->io.state, S_FAULT);
        Report(c, "no part for 2 s: FAULT, belt stopped");
    } else if (state == S_FAULT && c->resetDelay.Q) {
        Report(c, "fault reset: starting again");
        BeginBatch(c);
    }
    /* The step entered starts its timers in this cycle. */
    if (atomic_load(&c->io.state) != state)
        StepTimers(c);
    Outputs(c);
}

/* The scan: tick thread, library lock held, after the timer callbacks. */
static void OnScan(void* context)
{
    ConveyorIecScan(context);
}

int ConveyorIecStart(ConveyorIec* c)
{
    const VOK_R_TRIG risingStart = {0, 0};
    const VOK_F_TRIG fallingStart = {0, 0};
    if (VokTimerInit(1, VTR_25ms) != 1)
        return 0;
    c->partIn = risingStart;
    c->partOut = fallingStart;
    VokTONInit(&c->startDelay);
    VokTONInit(&c->runTime);
    VokTONInit(&c->watchdog);
    VokTONInit(&c->resetDelay);
    Report(c, "start requested: the horn sounds for 2 s");
    BeginBatch(c);
    ConveyorIecScan(c);
    return VokRegisterScanCallback(OnScan, c, 1);
}
