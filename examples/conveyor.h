/* conveyor.h - a conveyor controller on the process-wide voktimer engine.
 *
 * A belt runs batches: a start delay (the horn sounds before the belt moves),
 * then a run time. A part passes the sensor on every rising edge of the
 * 750 ms clock pulse, and each part re-arms a watchdog; when no part comes in
 * time the watchdog trips a fault, which stops the belt until a reset delay
 * has run out. In the second batch the feeder jams after one part.
 *
 * Everything the controller does happens in timer and clock-pulse callbacks
 * on the library's tick thread. The demo (demo.c) runs it in real time and
 * draws it; conveyor_test.c checks the same sequence in virtual time.
 */
#ifndef VOKTIMER_EXAMPLES_CONVEYOR_H
#define VOKTIMER_EXAMPLES_CONVEYOR_H

#include <stdatomic.h>

#include <voktimer/voktimer.h>

#define TICK_MS 25UL /* VTR_25ms */
#define START_DELAY_MS 2000UL
#define RUN_TIME_MS 5000UL
#define WATCHDOG_MS 2000UL
#define RESET_DELAY_MS 2500UL
#define JAM_BATCH 2       /* the batch in which the feeder jams ... */
#define JAM_AFTER_PARTS 1 /* ... after this many parts */

/* Timer T_TICK is left to the program; the controller uses the others. */
enum { T_TICK, T_START_DELAY, T_RUN_TIME, T_WATCHDOG, T_RESET_DELAY, T_COUNT };
enum { S_STARTING, S_RUNNING, S_FAULT, S_SAFE };

extern const unsigned long kTimerLength[T_COUNT];

/* What the callbacks share with the program. The atomics may be read at any
 * time; the plain counters only after VokTimerRelease, which joins the tick
 * thread. */
typedef struct Conveyor
{
    atomic_int state;
    atomic_int batch;
    atomic_int parts;
    atomic_int partsInBatch;
    atomic_int faults;
    int calls[T_COUNT];
    int edges[VTCP_Last];
    /* The controller's outputs, 0 or 1, written on the tick thread: the
     * horn (the start delay), the belt's motor, the fault lamp, and the
     * sensor as the controller saw it (high while a part passes).
     * conveyor_test.c traces them. */
    int horn, motor, lamp, sensor;
    /* Called with a line of text for every event, on the tick thread (the
     * task watchdog's on its own thread); may be null. */
    void (*onEvent)(const char* text);
    /* Called on the tick thread, in the clock-pulse callback, with the
     * number of each part that passes the sensor; may be null.
     * conveyor_test.c makes it hang there. */
    void (*onPart)(int part);
} Conveyor;

/* Flag first, then the word: a word written while the flag is 0 would be
 * cleared again by the next tick. */
void StartTimer(int tnum);

/* Supervises the controller's task: a watchdog of timeMs with the given
 * sensitivity on the tick (VokTimerSetWatchdog). When a callback hangs or
 * the ticks overrun, the reaction puts the outputs in a safe state (belt
 * and horn off, fault lamp on) and the controller stays there (S_SAFE).
 * Call it before ConveyorStart; returns 0 when refused. */
int ConveyorSupervise(Conveyor* c, unsigned long timeMs, unsigned int sensitivity);

/* Initialises the library with T_COUNT timers at TICK_MS, registers the
 * controller's callbacks and begins the first batch. Returns 0 when
 * VokTimerInit fails. */
int ConveyorStart(Conveyor* c);

#endif /* VOKTIMER_EXAMPLES_CONVEYOR_H */
