/*
 * voktimer.h - the C interface of the voktimer library.
 *
 * One process-wide engine gives the process a table of up to 256 software
 * timers and eight free-running clock-pulse bits, all driven by one
 * background tick thread at 10, 25 or 50 ms. Every timer has a timer flag
 * (tf: 1 runs, 0 stops) and a timer word (tw: the remaining milliseconds).
 * The pulse bits toggle every 250, 500, 750, 1000, 1500, 2000, 5000 and
 * 10000 ms.
 *
 * Start a timer by setting its flag first and then writing its word: a word
 * written while the flag is 0 is cleared again by the next tick. A running
 * timer's word falls by one resolution step per tick; the tick that brings
 * it to 0 calls the timer's callback. Flag 1 with word 0 means expired.
 *
 * Callbacks: every callback runs on the tick thread, one at a time. In one
 * tick the clock-pulse callbacks come first, in rising bit order, then the
 * timer callbacks in timer-number order, then the scan, where the program
 * registered one (VokRegisterScanCallback). A timer callback runs with the
 * engine's lock held; it may call any function here except
 * VokTimerRelease, and it must not wait for another thread that uses the
 * library. A clock-pulse callback runs without the lock and may call the
 * same functions. Callbacks must not throw: an exception that leaves one
 * ends the process.
 *
 * Processes: the tick thread blocks every signal, so signals sent to the
 * process reach the program's own threads. After fork() the child has no
 * tick thread and its engine is not initialised (pulse callbacks are kept);
 * call VokTimerInit there to use it. A fork from a callback is the
 * exception: the child goes on ticking that engine.
 *
 * Rejected calls change nothing and return 0 (or nothing); the diagnostic
 * library, libvoktimerd, also prints one line for each of them, with one
 * exception: VokTimerGetTime while the engine is not initialised (see
 * there). A 0 from a rejected call looks like a stopped timer, an expired
 * word or a low pulse.
 *
 * Thread-safety: any thread may call every function except VokTimerInit and
 * VokTimerRelease, which must not overlap with any other call; VokRecordDump
 * not on a tick thread (in a callback), where the disk would hold up the
 * tick, and VokRecordTrigger also from a signal handler.
 *
 * Include it as <voktimer/voktimer.h>; link -lvoktimer (quiet) or
 * -lvoktimerd (diagnostic), or use pkg-config or find_package(voktimer).
 */
#ifndef VOKTIMER_VOKTIMER_H
#define VOKTIMER_VOKTIMER_H

/* The library's version. Each release has its own soname, the whole file
 * name, libvoktimer.so.MAJOR.MINOR.PATCH; within one major version the
 * interface stays source compatible (docs/usage.md, "Versions"). */
#define VOKTIMER_VERSION_MAJOR 1
#define VOKTIMER_VERSION_MINOR 0
#define VOKTIMER_VERSION_PATCH 0

#include <sched.h>     /* cpu_set_t */
#include <sys/types.h> /* pid_t */

#ifdef __cplusplus
/* A fixed underlying type keeps every 32-bit value a valid argument in C++. */
#define VOKTIMER_ENUM_BASE(type) : type
extern "C" {
#else
#define VOKTIMER_ENUM_BASE(type)
#endif

/* The base-type macro defeats the formatter's layout of the two enums. */
/* clang-format off */
/* The tick interval. Only VTR_10ms, VTR_25ms and VTR_50ms are accepted;
 * VTR_Invalid and VTR_Last are bounds. */
typedef enum VokTimerResolution VOKTIMER_ENUM_BASE(unsigned int) {
    VTR_Invalid = 0,
    VTR_10ms = 1,
    VTR_25ms = 2,
    VTR_50ms = 3,
    VTR_Last = 4
} VokTimerResolution;

/* The eight clock-pulse bits, numbered 0 to 7 and named by their
 * half-period: VTCP_1000ms is 0 for 1 s, then 1 for 1 s, and so on, counted
 * from VokTimerInit. VTCP_Invalid and VTCP_Last are bounds. */
typedef enum VokTimerClockPulse VOKTIMER_ENUM_BASE(int) {
    VTCP_Invalid = -1,
    VTCP_250ms = 0,
    VTCP_500ms = 1,
    VTCP_750ms = 2,
    VTCP_1000ms = 3,
    VTCP_1500ms = 4,
    VTCP_2000ms = 5,
    VTCP_5000ms = 6,
    VTCP_10000ms = 7,
    VTCP_Last = 8
} VokTimerClockPulse;
/* clang-format on */

/* Called on the tick thread, with the library's lock held, in the tick in
 * which timer tnum expires, with the context given at registration. It may
 * call every function here except VokTimerRelease; other threads that call
 * the library wait until it returns, so it must not wait for them. */
typedef void (*pfnTIMERCALLBACK)(int tnum, void* pContext);
/* Called on the tick thread, without the lock, on each edge of pulse bit cp;
 * nState is the bit's new value, 1 or 0. It may call every function here
 * except VokTimerRelease. */
typedef void (*pfnPULSECALLBACK)(VokTimerClockPulse cp, int nState, void* pContext);
/* Called on the tick thread, with the library's lock held as for a timer
 * callback, after the timer callbacks of every n-th tick: the place of a
 * controller's scan. The same rules as for a timer callback apply. */
typedef void (*pfnSCANCALLBACK)(void* pContext);

/* Allocates nTimerCount timers (0 means 32, above 256 means 256), all
 * stopped and without callbacks, and starts the tick thread at resolution
 * res; the clock and the pulse bits start from 0. Returns the timer count in
 * force; when not initialised, 0 for a negative count, a rejected
 * resolution, timers that could not be allocated or a tick thread that could
 * not start. Already initialised: returns the count in force and changes
 * nothing, whatever the arguments, a negative count or a rejected resolution
 * too. */
int VokTimerInit(int nTimerCount, VokTimerResolution res);
/* Stops and joins the tick thread and frees the timers with their
 * callbacks; returns after the last callback, which may take up to one tick.
 * Does nothing when not initialised. Must not be called from a callback:
 * there it is ignored. Pulse callbacks stay registered. */
void VokTimerRelease(void);

/* Sets the callback of timer tnum and its context; a null callback removes
 * it. Rejected before VokTimerInit and for tnum outside 0 to the count
 * minus 1; the registration ends with VokTimerRelease. Any registration
 * drops a call that the tick owes the timer. When it returns, the previous
 * callback is not running (unless it is the caller) and will not be called
 * again. */
void VokRegisterTimerCallback(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext);
/* Sets the callback of pulse bit cp and its context; a null callback
 * removes it. Rejected only for cp outside 0 to 7. Works at any time, also
 * before VokTimerInit, and survives VokTimerRelease. The previous callback
 * may still be called once, with its context, in the tick in progress:
 * another thread may free that context after a later tick has run (a timer
 * callback armed after this call has been called) or after
 * VokTimerRelease; a callback that replaces it may free it at once. */
void VokRegisterClockPulseCallback(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext);
/* The same as registering a null callback with a null context, with the
 * same rejections. */
void VokUnregisterTimerCallback(int tnum);
void VokUnregisterClockPulseCallback(VokTimerClockPulse cp);

/* Sets the scan: pfnScan is called with pContext after the timer callbacks
 * of every nEveryTicks-th tick, the first time on the nEveryTicks-th tick
 * after this call; a null pfnScan removes it. One scan per engine: a
 * registration replaces the one before. Returns 1; 0, changing nothing,
 * before VokTimerInit, after VokTimerRelease (which ends the registration)
 * and for a nEveryTicks of 0 with a non-null pfnScan. When it returns, the
 * previous scan is not running (unless it is the caller) and will not be
 * called again. The diagnostic library writes a line for each refusal and
 * none for an accepted registration. */
int VokRegisterScanCallback(pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks);
/* The same as registering a null scan. */
void VokUnregisterScanCallback(void);

/* The flag of timer tnum, 0 or 1; 0 when rejected. */
int tf_test(int tnum);
/* Set the flag to 1, to 0, or to 1 when fset is nonzero and else 0.
 * Clearing stops the timer: its word reads the remaining time until the next
 * tick, then 0, and no callback follows. Setting the flag of a timer whose
 * word is 0 starts nothing, with one exception: a call that the tick owed
 * the timer when its flag was cleared (the word ran out in that very tick)
 * is kept, and is made in the next tick once the flag is set again. */
void tf_set(int tnum);
void tf_clear(int tnum);
void tf_store(int tnum, int fset);
/* The remaining milliseconds of timer tnum; 0 when expired, stopped or
 * rejected. */
unsigned long tw_read(int tnum);
/* Writes the remaining milliseconds, unrounded; with the flag set the next
 * tick counts down from val, and the tick that brings it to 0 calls the
 * callback: val ms rounded up to whole ticks. With the flag 0 the next tick
 * clears the word again. Writing 0 expires the timer without a call, except
 * the call owed from a cleared flag (see tf_set). A timer callback that
 * writes its own word makes a periodic timer. */
void tw_set(int tnum, unsigned long val);
/* Pulse bit cp, 0 or 1; never waits for the tick thread. 0 before
 * VokTimerInit, after VokTimerRelease, and for cp outside 0 to 7. */
int cp_test(VokTimerClockPulse cp);

/* The time of the clock that the engine's ticks follow, in ns:
 * CLOCK_MONOTONIC (in libvoktimersim the virtual clock, and on a tick
 * thread the time of its tick in progress, as VokTimerNow). It never goes
 * back, keeps running across VokTimerRelease and VokTimerInit, and is
 * finer than the ticks: the blocks of <voktimer/iec.h> time by it. Returns
 * 1; 0, writing nothing, when the engine is not initialised or pNs is
 * null. Never waits for a tick. The diagnostic library writes a line for a
 * null pNs only: the blocks ask on every call, also while the engine is
 * stopped, and a line per call would flood a sound program. */
int VokTimerGetTime(unsigned long long* pNs);

/* The tick thread's figures, counted from VokTimerInit or the last
 * VokTimerResetStats (docs/usage.md, "Watching the tick"). Times are in ns
 * of CLOCK_MONOTONIC (in libvoktimersim: of the virtual clock, where every
 * tick begins at its deadline and takes no time, so lateness, work,
 * callback and scan times are 0 and no tick or scan is late or overruns,
 * unless a callback declares its time with VokTimerSpend). Lateness is the
 * time a tick began minus its deadline, never negative; work is the time
 * from that beginning to the end of its last callback. The minima are 0
 * while nTicks is 0. */
typedef struct _VOK_TIMER_STATS
{
    unsigned int cbSize;                /* the caller sets it to sizeof(VOK_TIMER_STATS) */
    unsigned long long nTicks;          /* ticks made */
    unsigned long long nLateTicks;      /* ticks that began one interval or more after their deadline */
    unsigned long long nOverruns;       /* ticks whose work took longer than the interval */
    unsigned long long nLatenessLastNs; /* of the last tick */
    unsigned long long nLatenessMinNs;
    unsigned long long nLatenessMaxNs;
    unsigned long long nLatenessSumNs; /* over nTicks ticks */
    unsigned long long nWorkLastNs;    /* countdown, pulse and timer callbacks of the last tick */
    unsigned long long nWorkMinNs;
    unsigned long long nWorkMaxNs;
    unsigned long long nWorkSumNs;
    unsigned long long nSlowestCallbackNs; /* the longest single timer callback */
    int nSlowestCallbackTimer;             /* its timer number; -1 while no timer callback ran */
    unsigned long long nResetNs;           /* when the figures were last reset */
    /* The scan's figures (VokRegisterScanCallback), 0 while none ran. They
     * follow nResetNs, where the record used to end: a program built then
     * passes that size and still gets every field up to nResetNs. */
    unsigned long long nScans;        /* scans made */
    unsigned long long nScanOverruns; /* scans that took longer than their period, nEveryTicks intervals */
    unsigned long long nScanLastNs;   /* the execution time of the last scan */
    unsigned long long nScanMinNs;
    unsigned long long nScanMaxNs;
    unsigned long long nScanSumNs; /* over nScans scans */
} VOK_TIMER_STATS;

/* Copies the figures, all of the same moment between two ticks (on the tick
 * thread: those of the last completed tick), into *pStats. Returns 1; 0 and
 * writes nothing when the engine was never initialised since the library
 * was loaded, pStats is null or pStats->cbSize is not a size this library
 * knows: sizeof(VOK_TIMER_STATS), or the earlier size that ends with
 * nResetNs, of which only those bytes are written. After VokTimerRelease
 * the last figures stay readable; the next VokTimerInit starts them from
 * zero. Never waits for a tick. The diagnostic library writes a line for
 * each refusal. */
int VokTimerGetStats(VOK_TIMER_STATS* pStats);
/* Zeroes every count and figure and sets nResetNs to now; does nothing
 * when the engine was never initialised (the diagnostic library writes a
 * line then). A tick in progress is the first one counted. */
void VokTimerResetStats(void);

/* The policy of VokTimerSetTask that sets none: inherited. */
#define VOKTIMER_TASK_INHERITED (-1)

/* Sets how the tick thread runs: its scheduling policy nPolicy
 * (SCHED_OTHER, SCHED_FIFO or SCHED_RR) at priority nPriority (0 for
 * SCHED_OTHER, 1 to 99 for the other two), and, when pCpus is not null,
 * the CPUs it may run on (made with CPU_ZERO and CPU_SET, which need
 * _GNU_SOURCE in C). What is not set, a policy of VOKTIMER_TASK_INHERITED
 * (with priority 0) or a null pCpus, the tick thread inherits from the
 * thread that calls VokTimerInit, as before the first call, and a running
 * one keeps what it has. A running tick thread takes the rest at once; all
 * of it is kept for every later VokTimerInit, whose tick thread starts
 * with it, until the next call replaces it (VOKTIMER_TASK_INHERITED, 0,
 * NULL: back to inheriting everything). Returns 1; 0, changing nothing,
 * with errno set, for a policy outside these or a priority outside the
 * policy's range (EINVAL), an empty CPU set (EINVAL), a policy this process
 * may not use (EPERM: the real-time ones need root, CAP_SYS_NICE or an
 * rtprio limit, ulimit -r), a set without a CPU the process may use
 * (EINVAL), and no memory (ENOMEM). Without a running tick thread the task
 * is tried on a short-lived thread, so that the refusal comes now, not
 * from the next VokTimerInit. Any thread may call it, also a callback. */
int VokTimerSetTask(int nPolicy, int nPriority, const cpu_set_t* pCpus);

/* The tick thread's ID, as gettid() returns it and chrt -p, taskset -p,
 * perf -t and voktimer-monitor take it, while the engine is initialised;
 * 0 before VokTimerInit and after VokTimerRelease, and in a forked child
 * unless the fork came from a callback (then the child's own tick thread's
 * ID). Writes no line. */
pid_t VokTimerGetThreadId(void);

/* ---- The watchdog: the tick supervised as a controller's task ---- */

/* What a tick was in when its watchdog tripped. */
/* clang-format off */
typedef enum VokTimerStep VOKTIMER_ENUM_BASE(int) {
    VTS_Countdown = 0, /* the countdown of the timers and the clock, the tick's first step */
    VTS_Pulse = 1,     /* the callback of pulse bit nNumber */
    VTS_Timer = 2,     /* the callback of timer nNumber */
    VTS_Scan = 3,      /* the scan */
    VTS_Dispatch = 4,  /* the tick's own work between two callbacks, the lock's hand-over included */
    VTS_None = 5       /* no tick in progress: the tick had ended */
} VokTimerStep;
/* clang-format on */

/* What the reaction is told of a trip. */
typedef struct _VOK_TIMER_WATCHDOG_EVENT
{
    unsigned int cbSize;       /* sizeof(VOK_TIMER_WATCHDOG_EVENT) of the library that calls */
    const void* pEngine;       /* the engine: the CVokTimer's address (the process-wide one for VokTimerSetWatchdog) */
    unsigned long long nTick;  /* the tick, counted from 1 after VokTimerInit */
    unsigned long long nRunNs; /* how long it had run: still running when bStuck; else its work */
    VokTimerStep step;         /* what it was in; VTS_None when it had ended */
    int nNumber;               /* the timer or pulse bit of a callback; -1 otherwise */
    int bStuck; /* 1: one tick had run longer than time x sensitivity and still ran; 0: sensitivity ticks in a row had
                   each worked longer than time, the last of them nTick */
    unsigned int nTrips; /* the trips of this watchdog so far, this one included */
} VOK_TIMER_WATCHDOG_EVENT;

/* Called on the engine's watchdog thread, never on the tick thread and never
 * with the engine's lock, when the watchdog trips. The place to put the
 * program's outputs in a safe state, to log, or to end the process (_exit,
 * abort or exit; exit from here does not wait for a stuck tick). A stuck
 * timer callback or scan holds the engine's lock: the reaction must not
 * call the timer operations (tf_*, tw_*, the registrations), which would
 * wait for it; cp_test, VokTimerGetStats, VokTimerGetTime and
 * VokTimerGetThreadId never wait. An exception that leaves it is caught
 * and reported; VokTimerRelease from it is refused. */
typedef void (*pfnWATCHDOGCALLBACK)(const VOK_TIMER_WATCHDOG_EVENT* pEvent, void* pContext);

/* Sets the engine's watchdog: a watchdog time of nTimeMs and a sensitivity
 * of nSensitivity, as a controller's task has them, and the reaction
 * pfnReaction, called with pContext. It trips when nSensitivity ticks in a
 * row have each worked longer than nTimeMs (at the end of the last of
 * them), and when one tick has been running for nTimeMs x nSensitivity
 * (at once, while it is still running). After a trip the reaction runs;
 * when it returns the watchdog goes on counting, and trips again only once
 * a tick has ended within nTimeMs (the task has recovered). Supervised from
 * VokTimerInit, or from this call while the engine runs, until
 * VokTimerRelease; kept for every later VokTimerInit until replaced.
 * VokTimerSetWatchdog(0, 0, NULL, NULL) removes it. Costs the tick a
 * relaxed store per step boundary and a load per tick (nothing but the load
 * without a watchdog), and its own thread at most one wake-up per nTimeMs.
 * In libvoktimersim it works on virtual time (see VokTimerSpend). Returns
 * 1; 0, changing nothing, with errno EINVAL, for a time or sensitivity of 0
 * with a reaction, a time x sensitivity beyond 2^63 ns, or a null reaction
 * with a time or sensitivity; EAGAIN when its thread cannot start; ENOMEM.
 * May be called from any thread, also from a callback or the reaction. */
int VokTimerSetWatchdog(unsigned long nTimeMs, unsigned int nSensitivity, pfnWATCHDOGCALLBACK pfnReaction,
                        void* pContext);
/* ---- The flight recorder: the last seconds of the program's signals ----
 *
 * The tick thread samples the program's own signals (variables, functions
 * and timer blocks of <voktimer/iec.h>), the engine's pulse bits and timer
 * flags, and its own lateness, work and overruns after every tick's last
 * callback and scan (or every n-th tick) into a ring of the last nSamples
 * samples, taken once when the recording starts: sampling allocates
 * nothing, makes no system call and takes no lock but the engine's own. A
 * dump writes the ring from the calling thread as a value change dump
 * (VCD, IEEE 1364), as the virtual-time trace does (voktimersim.h), for
 * GTKWave or tools/voktimer-vcd2png, while the tick goes on; it holds whole
 * ticks only. Its times are microseconds of CLOCK_MONOTONIC (in
 * libvoktimersim of the virtual clock) from the first sample in it
 * ($timescale 1 us): scope engine0 holds the pulse bits (cp_250ms ...), per
 * timer its flag (tN_tf) and whether its word has run out (tN_expired),
 * and the tick's lateness_ns, work_ns and overrun (docs/usage.md,
 * "Watching the tick"); scope program the program's signals, unknown (x)
 * before the first sample after their registration. A trigger (an edge or
 * a value of a signal, or a call) freezes the ring a chosen number of
 * samples later, so that a dump shows the time before and after it.
 * Without VokRecordStart the tick does nothing more than test one word.
 *
 * Rejected calls change nothing and return 0; libvoktimerd writes a line
 * for each. */

/* The types of a program's signal: int, bool (C's _Bool), unsigned long,
 * and an atomic int (C's _Atomic int, C++'s std::atomic<int>), read with a
 * relaxed load. The names come from the virtual-time trace (voktimersim.h),
 * which shares them. */
/* clang-format off */
typedef enum VokSimSignalType {
    VSST_Invalid = 0,
    VSST_Int = 1,
    VSST_Bool = 2,
    VSST_ULong = 3,
    VSST_AtomicInt = 4,
    VSST_Last = 5
} VokSimSignalType;
/* clang-format on */

/* A signal whose value a function returns, called with its context on the
 * thread that samples; it must not call the recorder's (or the trace's)
 * functions. */
typedef long long (*pfnSIMSAMPLER)(void* pContext);

/* Starts the process-wide engine's recorder: a ring of nSamples samples
 * (1 to 1000000) of at most nSignals program signals (0 to 4096), one
 * sample after every nEveryTicks-th tick (1 or more), all its memory taken
 * and written through now: nSamples * (13 + nSignals) * 8 bytes, at most
 * 256 MiB. It may start before VokTimerInit and records across VokTimerRelease
 * and the next VokTimerInit. Returns 1; 0, changing nothing, for a count
 * outside those bounds, memory that could not be taken, or a recorder that
 * runs already (VokRecordStop ends it). */
int VokRecordStart(unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks);
/* Ends the recorder and frees its memory, after a dump in progress on
 * another thread; the next VokRecordStart starts afresh. Does nothing when
 * none runs. */
void VokRecordStop(void);

/* Adds the variable at p of the given type, under name, to the recorded
 * signals, sampled from the next tick on; p must stay valid while the
 * recorder runs with the engine initialised. The name is printable ASCII
 * without spaces and not starting with '$' (motor, t_start, lamp.red).
 * Returns 1 when added; 0 when no recorder runs, name or p is null, the
 * name is not of that form, the type is outside VSST_Int to
 * VSST_AtomicInt, a signal of that name is recorded already, or all
 * nSignals places are taken. */
int VokRecordSignal(const char* name, const volatile void* p, VokSimSignalType type);
/* A signal whose value pfnSample(pContext) returns, called on the tick
 * thread after its tick. As VokRecordSignal otherwise; 0 for a null
 * pfnSample. */
int VokRecordSampler(const char* name, pfnSIMSAMPLER pfnSample, void* pContext);
/* A timer block's outputs as the two signals name.Q and name.ET:
 * VokRecordBlock("delay", &ton.Q, &ton.ET). Returns 1 when both were
 * added; 0, adding neither, as for VokRecordSignal. */
int VokRecordBlock(const char* name, const volatile int* pQ, const volatile unsigned long* pET);

/* What triggers the recorder (VokRecordArm): only a call of
 * VokRecordTrigger, or also a signal's rising edge (from 0 to another
 * value), falling edge (to 0) or a sample in which it takes a value after
 * one in which it had another. */
/* clang-format off */
typedef enum VokRecordCondition {
    VRC_Invalid = 0,
    VRC_Call = 1,
    VRC_Rising = 2,
    VRC_Falling = 3,
    VRC_Value = 4,
    VRC_Last = 5
} VokRecordCondition;
/* clang-format on */

/* Arms the trigger: the first sample in which the condition holds for the
 * recorded signal name (with VRC_Value: takes nValue; name is not read for
 * VRC_Call), or the first one after a VokRecordTrigger, is the trigger,
 * and the ring freezes nAfter samples later: it keeps the nSamples - 1 -
 * nAfter samples before the trigger (as many as were taken), the trigger's
 * own and nAfter after it, until the next VokRecordArm, which starts
 * recording again. Until the first arming, a call freezes the ring at
 * once. Returns 1; 0, changing nothing, when no recorder runs, condition is
 * outside VRC_Call to VRC_Value, name is not a recorded signal, or nAfter
 * is not below nSamples. */
int VokRecordArm(const char* name, VokRecordCondition condition, long long nValue, unsigned int nAfter);
/* Makes the next sample the trigger, as armed: a watchdog's reaction, a
 * check of the program, or a signal handler (it is async-signal-safe:
 * lock-free atomic operations only). Does nothing when no recorder runs or the
 * trigger has come already. */
void VokRecordTrigger(void);
/* The recorder's state: 0 none runs, 1 recording, 2 triggered (the samples
 * after the trigger still to come), 3 frozen. */
int VokRecordState(void);

/* Writes the ring as a VCD to the file at path (created, or emptied first),
 * from the calling thread, while the tick goes on; the ring stays as it
 * was. A write that fails (a full disk) leaves the file empty, never a part
 * of the dump. Returns 1 when written; 0, with errno set, when no recorder
 * runs (EINVAL), path is null or empty (EINVAL), called on a tick thread
 * (EDEADLK), or the file could not be created or written (open's or
 * write's errno, which libvoktimerd's line names). */
int VokRecordDump(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* VOKTIMER_VOKTIMER_H */
