// tickprobes.h - the library's static trace points (USDT), provider voktimer.
//
// Each probe is one nop in the code and a note in the file (.note.stapsdt)
// that bpftrace, perf and SystemTap read; a tracer that attaches puts a
// breakpoint on the nop. Without a tracer the arguments are only named, not
// computed: each is a value at hand. The probes and their arguments
// (docs/usage.md, "Watching the tick"):
//
//   init(engine, count, increment_ms)        Initialize succeeded
//   release(engine)                          Release stopped the engine
//   tick_start(engine, tick, lateness_ns)    a tick begins (tick: 1 is the first after Initialize)
//   tick_end(engine, tick, work_ns)          the tick's last step is done
//   timer_callback_start(engine, tnum)       a timer callback is called
//   timer_callback_end(engine, tnum, ns)     it returned after ns
//   pulse_edge(engine, bit, state)           pulse bit changed to state (0 or 1)
//   scan_end(engine, tick, ns)               the scan returned after ns
//   reject(engine, function, value)          a call was rejected: the function's name, the value refused
//   stats(engine, figures)                   the engine's own figures, a VOK_TIMER_STATS at figures:
//                                            after the tick that ends a second of its clock, and
//                                            when its tick thread ends
//
// engine is the CVokTimer's address (0 in the refusals of the virtual-time
// file's own functions). Built without <sys/sdt.h>
// (VOKTIMER_USDT=0) every probe is nothing at all.
//
// Thread-safety: a probe keeps no state and fires on whichever thread
// passes it.
#ifndef VOKTIMER_TICKPROBES_H
#define VOKTIMER_TICKPROBES_H

#ifndef VOKTIMER_USDT
#define VOKTIMER_USDT 0
#endif

#if VOKTIMER_USDT
#include <sys/sdt.h>
// sdt.h's macros pass an empty variadic argument, which clang's -Wpedantic
// reports at every use.
#ifdef __clang__
#define VOK_PROBE_QUIET_BEGIN \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wgnu-zero-variadic-macro-arguments\"")
#define VOK_PROBE_QUIET_END _Pragma("clang diagnostic pop")
#else
#define VOK_PROBE_QUIET_BEGIN
#define VOK_PROBE_QUIET_END
#endif
#define VOK_PROBE1(name, a1) VOK_PROBE_QUIET_BEGIN STAP_PROBE1(voktimer, name, a1) VOK_PROBE_QUIET_END
#define VOK_PROBE2(name, a1, a2) VOK_PROBE_QUIET_BEGIN STAP_PROBE2(voktimer, name, a1, a2) VOK_PROBE_QUIET_END
#define VOK_PROBE3(name, a1, a2, a3) VOK_PROBE_QUIET_BEGIN STAP_PROBE3(voktimer, name, a1, a2, a3) VOK_PROBE_QUIET_END
#else
// The arguments are named but not evaluated, so that a value kept only
// for a probe is no unused one.
#define VOK_PROBE1(name, a1) ((void)sizeof(a1))
#define VOK_PROBE2(name, a1, a2) ((void)sizeof(a1), (void)sizeof(a2))
#define VOK_PROBE3(name, a1, a2, a3) ((void)sizeof(a1), (void)sizeof(a2), (void)sizeof(a3))
#endif

#endif // VOKTIMER_TICKPROBES_H
