/*
 * voktimersim.h - virtual time for tests: the clock of libvoktimersim.
 *
 * libvoktimersim.so.1.0.0 is the quiet library with one difference: every
 * tick thread, the process-wide engine's and that of every CVokTimer the
 * program constructs, runs on one virtual monotonic clock of the process
 * instead of CLOCK_MONOTONIC. The clock stands still until the program moves
 * it with VokTimerAdvance, so a test of a 35 s sequence takes milliseconds
 * and sees the same ticks, in the same order, on every run. Everything
 * else, the countdown, the pulses, the callbacks, the lock and the catch-up
 * of late ticks, is the same code as in libvoktimer.
 *
 * The ticks of all engines run one at a time, each to its end (callbacks
 * included) before the next begins, in a fixed order: by deadline, and on
 * the same deadline in the order in which the engines were initialised
 * (the earliest Initialize first; a released and initialised engine counts
 * from its new Initialize). A callback that reads another engine therefore
 * sees the same state on every run, whatever the load or the number of
 * cores.
 *
 * Virtual is only the tick threads' clock. sleep(), nanosleep(),
 * clock_gettime() and every other clock of the program keep real time, and
 * nothing in the library waits for them.
 *
 * Initialize (VokTimerInit) starts its tick thread at the current virtual
 * time: its first tick is due one interval later. Release (VokTimerRelease)
 * returns at once; a tick thread that sleeps to a deadline still to come
 * ends without ticking again.
 *
 * libvoktimersimd.so.1.0.0 is the diagnostic library (libvoktimerd) on the
 * same virtual clock: the same ticks, and on standard output the lines of
 * libvoktimerd, for every notable event and every rejected call.
 *
 * Rejected calls change nothing and return 0 (or nothing), as each function
 * says. libvoktimersim is the quiet library: it prints no line for them,
 * neither for these functions nor for those of voktimer.h, so only the
 * result tells. libvoktimersimd prints one line for each of them, those of
 * these functions included ("VokTimerAdvance: invalid advance:
 * 18446744073709551591 ms!" for a -25), with the one exception that
 * voktimer.h names (VokTimerGetTime while the engine is not initialised).
 *
 * Thread-safety: any thread except a tick thread may advance, also several
 * at once (the advances then take turns). An advance waits for the tick
 * threads, so it must not be called while the calling thread holds
 * something that a callback waits for.
 *
 * Include it as <voktimer/voktimersim.h> and link -lvoktimersim (or
 * -lvoktimersimd), through pkg-config voktimersim (voktimersimd) or the
 * CMake target voktimer::voktimersim (voktimer::voktimersimd).
 */
#ifndef VOKTIMER_VOKTIMERSIM_H
#define VOKTIMER_VOKTIMERSIM_H

#include "voktimer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the virtual clock forward by ms milliseconds and returns once every
 * running tick thread has made every tick due up to the new time, callbacks
 * included: the ticks follow back to back, as a late thread catches up, so
 * 1000 ms at VTR_10ms makes exactly 100 ticks, one at a time in the order
 * above. During the advance the clock stands at the deadline of the tick in
 * progress. A tick thread that Initialize has just started, also from a
 * callback during this advance, takes part from its start on. ms = 0 moves
 * nothing and only waits for the due ticks.
 * The clock never passes 18446744073709 ms (ULLONG_MAX / 1000000, some 584
 * years), the last whole ms whose time in ns VokTimerGetTime can give, and
 * one advance moves it by at most LONG_MAX ms (more than the whole range
 * with a 64-bit long; 24.8 days with a 32-bit one): an advance beyond either
 * is refused, so a negative count passed by mistake (-25 is ULONG_MAX - 24
 * ms) changes nothing instead of ticking for ever. Returns 1 when it
 * advanced; 0, with nothing changed, when it was refused for those bounds,
 * or when called on a tick thread (in a callback), where it would wait for
 * itself. The diagnostic file, libvoktimersimd, writes a line for each
 * refusal and libvoktimersim none. */
int VokTimerAdvance(unsigned long ms);

/* Advances tick by tick until pfnCondition(pContext) returns nonzero, for at
 * most ms milliseconds. "Tick by tick" is to the next deadline of any
 * running engine: the condition is asked on the calling thread before the
 * first tick and once after the ticks of each deadline (callbacks and scans
 * included), so ticks of several engines due at the same time are followed
 * by one ask, and with no engine running it is asked once more after the
 * whole ms. Returns 1 when it held: the clock stands at the tick after which
 * it first held (or where it stood, when it held at once). Returns 0 when it
 * had not held by ms after the call (the clock then stands there), and for a
 * null pfnCondition (nothing moves). A bound ms that VokTimerAdvance would
 * refuse from the current time is refused too, before anything else: 0 at
 * once, nothing moves and the condition is not asked, even if it holds
 * already. There is no "no limit": ULONG_MAX is always refused, and a bound
 * of more than LONG_MAX ms, such as 3000000000, that a 64-bit long accepts
 * is refused with a 32-bit one (armhf). The diagnostic file,
 * libvoktimersimd, writes a line for each refusal (none for a condition that
 * has not held, which is no refusal) and libvoktimersim none. */
typedef int (*pfnSIMCONDITION)(void* pContext);
int VokTimerAdvanceUntil(pfnSIMCONDITION pfnCondition, void* pContext, unsigned long ms);

/* The virtual time in ms since the library was loaded (it starts at 0). On
 * a tick thread (in a callback) it is the time of the tick in progress,
 * which during a catch-up lies behind the clock. */
unsigned long long VokTimerNow(void);

/* Declares, in a callback (or the scan), that it takes ms milliseconds of
 * virtual time: its tick's clock moves on by ms, as if the callback had run
 * that long. The figures count it as the tick's work (an overrun when the
 * tick works longer than its interval), the ticks that fall due meanwhile
 * begin late, after it, and catch up, and the engine's watchdog reacts to
 * it: a trip for a tick running longer than time x sensitivity comes at the
 * virtual time it falls at, within the spend, and the reaction has returned
 * before the spend goes on. Other engines tick on at their own deadlines.
 * Returns 1; 0, spending nothing, off a tick thread and for more than
 * LONG_MAX ms. */
int VokTimerSpend(unsigned long ms);

/* ---- The trace: a timing diagram of the test ----
 *
 * A value change dump (VCD, IEEE 1364) of the run, for GTKWave or any VCD
 * reader, or drawn as a picture by tools/voktimer-vcd2png. Its times are the
 * virtual clock's milliseconds ($timescale 1 ms). After every tick of every
 * engine, callbacks included, it samples that engine's pulse bits
 * (cp_250ms ... cp_10000ms), and for each timer of its table the flag
 * (tN_tf) and whether the word has run out (tN_expired: flag set and word
 * 0), and every signal of the program's own. An engine's signals are in a
 * scope of their own, engine0, engine1, ... in the order in which the
 * engines (the objects) were first initialised; the program's are in the
 * scope program. A value changes only at a tick, as the test sees it after
 * an advance: an engine started after the opening reads 0 from its start,
 * one that ran before it is unknown (x) until its first tick; a program
 * signal has its value at VokSimTraceSignal from then on. A signal that
 * only ever holds 0 and 1 is a 1-bit wire, any other an integer of its
 * type's width: 32 bits for int, the width of unsigned long for that type,
 * 64 bits for a sampling function's value.
 *
 * The changes are kept in memory and the file is written at
 * VokSimTraceClose. Call these from the test's thread, between advances
 * (or from callbacks). One trace at a time per process. libvoktimersimd
 * writes a line for every refused call (the name of a refused signal only
 * where it is of the trace's form, when it is taken already). */

/* Creates (or empties) the file at path and starts the trace at the current
 * virtual time. Returns 1 when the file is open; 0, changing nothing, when
 * path is null or empty, the file cannot be created, or a trace is already
 * open. */
int VokSimTraceOpen(const char* path);

/* Adds the int at p, under name, to the program's signals, sampled now and
 * after every tick until VokSimTraceClose; p must stay valid until then.
 * The name is printable ASCII without spaces and not starting with '$'
 * (motor, t_start, lamp.red). Returns 1 when added; 0 when no trace is
 * open, name or p is null, the name is not of that form, or the program
 * already has a signal of that name. */
int VokSimTraceSignal(const char* name, const volatile int* p);

/* The types of a program's signal for VokSimTraceSignalOf, VokSimSignalType
 * (VSST_Int, VSST_Bool, VSST_ULong, VSST_AtomicInt), are those of the
 * recorder's signals in voktimer.h, and so is pfnSIMSAMPLER. */

/* As VokSimTraceSignal, for the variable at p of the given type; also 0
 * for a type outside VSST_Int to VSST_AtomicInt. */
int VokSimTraceSignalOf(const char* name, const volatile void* p, VokSimSignalType type);

/* A signal whose value pfnSample(pContext) returns, called on the thread
 * that samples (a tick thread, after its tick, or the caller now); it must
 * not call the trace's functions. As VokSimTraceSignal otherwise; 0 for a
 * null pfnSample. */
int VokSimTraceSampler(const char* name, pfnSIMSAMPLER pfnSample, void* pContext);

/* A timer block's outputs (<voktimer/iec.h>) as the two signals name.Q and
 * name.ET: VokSimTraceBlock("delay", &ton.Q, &ton.ET). Returns 1 when both
 * were added; 0, adding neither, as for VokSimTraceSignal. */
int VokSimTraceBlock(const char* name, const volatile int* pQ, const volatile unsigned long* pET);

/* Writes the dump and closes the file; the next VokSimTraceOpen starts
 * afresh. A write that fails (a full disk) leaves the file empty, never a
 * part of the dump. Does nothing when no trace is open. The diagnostic
 * file, libvoktimersimd, writes a line for either, the failed write and the
 * call without a trace, and libvoktimersim none. */
void VokSimTraceClose(void);

#ifdef __cplusplus
}

#include <atomic>

/* The types' own overloads: vok::SimTrace("motor", &motor) for an int, a
 * bool, an unsigned long or a std::atomic<int>, vok::SimTraceBlock("delay",
 * ton) for a timer block (any struct with Q and ET). */
namespace vok {
inline int SimTrace(const char* name, const volatile int* p)
{
    return VokSimTraceSignalOf(name, p, VSST_Int);
}
inline int SimTrace(const char* name, const volatile bool* p)
{
    return VokSimTraceSignalOf(name, p, VSST_Bool);
}
inline int SimTrace(const char* name, const volatile unsigned long* p)
{
    return VokSimTraceSignalOf(name, p, VSST_ULong);
}
inline int SimTrace(const char* name, const std::atomic<int>* p)
{
    return VokSimTraceSignalOf(name, p, VSST_AtomicInt);
}
template <typename Block> int SimTraceBlock(const char* name, const Block& block)
{
    return VokSimTraceBlock(name, &block.Q, &block.ET);
}
} // namespace vok

#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L

/* C11: VOK_SIM_TRACE(name, p) picks the type by that of p (an int, _Bool,
 * unsigned long or _Atomic int, const, volatile, both or neither; any other
 * gives 0); VOK_SIM_TRACE_BLOCK(name, &fb) traces a timer block. */
/* clang-format off */
#define VOK_SIM_TRACE(name, p)                                                  \
    VokSimTraceSignalOf((name), (p),                                            \
        _Generic((p),                                                           \
            int*: VSST_Int, const int*: VSST_Int,                               \
            volatile int*: VSST_Int, const volatile int*: VSST_Int,             \
            _Bool*: VSST_Bool, const _Bool*: VSST_Bool,                         \
            volatile _Bool*: VSST_Bool, const volatile _Bool*: VSST_Bool,       \
            unsigned long*: VSST_ULong, const unsigned long*: VSST_ULong,       \
            volatile unsigned long*: VSST_ULong,                                \
            const volatile unsigned long*: VSST_ULong,                          \
            _Atomic int*: VSST_AtomicInt, const _Atomic int*: VSST_AtomicInt,   \
            volatile _Atomic int*: VSST_AtomicInt,                              \
            const volatile _Atomic int*: VSST_AtomicInt,                        \
            default: VSST_Invalid))
/* clang-format on */
#define VOK_SIM_TRACE_BLOCK(name, fb) VokSimTraceBlock((name), &(fb)->Q, &(fb)->ET)

#endif

#endif /* VOKTIMER_VOKTIMERSIM_H */
