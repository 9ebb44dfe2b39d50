// tables.h - the engine's fixed tables that several files need: the timer
// counts and the pulse bits' half-periods and names. Each lives here once.
//
// Thread-safety: constants, read on any thread.
#ifndef VOKTIMER_TABLES_H
#define VOKTIMER_TABLES_H

#include "voktimer.h"

namespace vok_tables {

// Initialize's count 0 stands for this; a larger count is cut to the largest.
constexpr int kDefaultTimerCount = 32;
constexpr int kMaxTimerCount = 256;

// Toggle interval (half-period) of each pulse bit, in ms. The exported
// CVokTimer::m_nPulseFreq is made from it.
constexpr int kPulseHalfPeriodMs[VTCP_Last] = {250, 500, 750, 1000, 1500, 2000, 5000, 10000};

// Each pulse bit's name, as its enumerator of VokTimerClockPulse has it
// (VTCP_250ms is cp_250ms): the trace's signals.
constexpr const char* kPulseNames[VTCP_Last] = {"cp_250ms",  "cp_500ms",  "cp_750ms",  "cp_1000ms",
                                                "cp_1500ms", "cp_2000ms", "cp_5000ms", "cp_10000ms"};

// Whether pszName is "cp_<nMs>ms".
constexpr bool IsPulseName(const char* pszName, int nMs)
{
    if (pszName[0] != 'c' || pszName[1] != 'p' || pszName[2] != '_')
        return false;
    int nDigits = 0;
    for (int n = nMs; n != 0; n /= 10)
        ++nDigits;
    int nValue = 0;
    for (int i = 0; i < nDigits; ++i) {
        const char c = pszName[3 + i];
        if (c < '0' || c > '9')
            return false;
        nValue = nValue * 10 + (c - '0');
    }
    const char* pszUnit = pszName + 3 + nDigits;
    return nValue == nMs && pszUnit[0] == 'm' && pszUnit[1] == 's' && pszUnit[2] == '\0';
}

constexpr bool PulseNamesMatch()
{
    for (int k = 0; k < VTCP_Last; ++k) {
        if (!IsPulseName(kPulseNames[k], kPulseHalfPeriodMs[k]))
            return false;
    }
    return true;
}
static_assert(PulseNamesMatch(), "a pulse bit's name is cp_ and its half-period in ms");

} // namespace vok_tables

#endif // VOKTIMER_TABLES_H
