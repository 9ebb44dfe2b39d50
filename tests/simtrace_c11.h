/* simtrace_c11.h - the C11 part of the trace's test (simtrace_c11.c). */
#ifndef VOKTIMER_TESTS_SIMTRACE_C11_H
#define VOKTIMER_TESTS_SIMTRACE_C11_H

#ifdef __cplusplus
extern "C" {
#endif

/* With a trace open: adds the signals c11.NAME, one per supported type
 * and qualification, and returns how many were added (13); *pOther is what
 * VOK_SIM_TRACE gave for a double. */
int TraceC11Signals(int* pOther);

#ifdef __cplusplus
}
#endif

#endif /* VOKTIMER_TESTS_SIMTRACE_C11_H */
