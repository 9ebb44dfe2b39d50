/* simtrace_c11.c - VOK_SIM_TRACE as a C11 program uses it: the type of a
 * signal from its pointer, for every supported type, const, volatile, both
 * or neither, and 0 for any other type. */
#include <limits.h>
#include <stdbool.h>

#include <voktimer/voktimersim.h>

#include "simtrace_c11.h"

/* Values that only the right type shows: an unsigned long's every bit, a
 * negative int, a bool's 1. */
static int g_nInt = -3;
static const int g_nConstInt = -4;
static volatile int g_nVolatileInt = -5;
static const volatile int g_nConstVolatileInt = -6;
static bool g_bBool = true;
static volatile bool g_bVolatileBool = true;
static const volatile bool g_bConstVolatileBool = true;
static unsigned long g_nULong = ULONG_MAX;
static volatile unsigned long g_nVolatileULong = ULONG_MAX;
static const volatile unsigned long g_nConstVolatileULong = ULONG_MAX;
static _Atomic int g_nAtomic = -7;
static volatile _Atomic int g_nVolatileAtomic = -8;
static const volatile _Atomic int g_nConstVolatileAtomic = -9;
static double g_dOther = 1.5;

int TraceC11Signals(int* pOther)
{
    *pOther = VOK_SIM_TRACE("c11.other", &g_dOther);
    return VOK_SIM_TRACE("c11.int", &g_nInt) + VOK_SIM_TRACE("c11.const_int", &g_nConstInt) +
           VOK_SIM_TRACE("c11.volatile_int", &g_nVolatileInt) +
           VOK_SIM_TRACE("c11.const_volatile_int", &g_nConstVolatileInt) + VOK_SIM_TRACE("c11.bool", &g_bBool) +
           VOK_SIM_TRACE("c11.volatile_bool", &g_bVolatileBool) +
           VOK_SIM_TRACE("c11.const_volatile_bool", &g_bConstVolatileBool) + VOK_SIM_TRACE("c11.ulong", &g_nULong) +
           VOK_SIM_TRACE("c11.volatile_ulong", &g_nVolatileULong) +
           VOK_SIM_TRACE("c11.const_volatile_ulong", &g_nConstVolatileULong) + VOK_SIM_TRACE("c11.atomic", &g_nAtomic) +
           VOK_SIM_TRACE("c11.volatile_atomic", &g_nVolatileAtomic) +
           VOK_SIM_TRACE("c11.const_volatile_atomic", &g_nConstVolatileAtomic);
}
