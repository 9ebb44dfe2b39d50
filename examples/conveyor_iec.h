/* conveyor_iec.h - the demo's conveyor controller (conveyor.h) once more, as
 * a controller program writes it: the standard blocks of <voktimer/iec.h>,
 * evaluated by a scan function once per cycle.
 *
 * The same batches, the same times and the same events as the callback
 * version: the start delay, the run time, the watchdog and the reset delay
 * are on-delay blocks (TON), which need no timer of the table, and a part
 * comes on a rising edge (R_TRIG) of the 750 ms clock pulse and has passed
 * on its falling edge (F_TRIG). ConveyorIecStart makes the first scan at
 * once and then has the library scan on every tick
 * (VokRegisterScanCallback); a program may as well call ConveyorIecScan
 * from its own loop, once per cycle, instead. conveyor_test.c checks both
 * versions against one sequence.
 */
#ifndef VOKTIMER_EXAMPLES_CONVEYOR_IEC_H
#define VOKTIMER_EXAMPLES_CONVEYOR_IEC_H

#include <voktimer/iec.h>

#include "conveyor.h"

typedef struct ConveyorIec
{
    /* state, batch, parts, partsInBatch, faults, the outputs and onEvent, as
     * the callback version has them; calls and edges stay 0. */
    Conveyor io;
    /* The program's blocks, used by the scan only. */
    VOK_R_TRIG partIn;
    VOK_F_TRIG partOut;
    VOK_TON startDelay, runTime, watchdog, resetDelay;
} ConveyorIec;

/* One cycle of the controller: inputs, blocks, transitions. */
void ConveyorIecScan(ConveyorIec* c);

/* Initialises the library at TICK_MS, begins the first batch with a first
 * scan and scans on every tick from then on. Returns 0 when VokTimerInit or
 * the scan's registration fails. */
int ConveyorIecStart(ConveyorIec* c);

#endif /* VOKTIMER_EXAMPLES_CONVEYOR_IEC_H */
