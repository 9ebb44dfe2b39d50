// tickcounter.cpp - whether the counter may stamp, and its calibration.
// The virtual-time file's meter never stamps with a counter: nothing here.
#include "internal/tickcounter.h"

#if !VOKTIMER_SIM

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#if VOKTIMER_COUNTER && defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vok_counter {

namespace {

// -1 until looked at; then 1 for the counter, 0 for the clock.
std::atomic<int> g_nVerdict{-1};

#if VOKTIMER_COUNTER && defined(__x86_64__)
// The kernel keeps CLOCK_MONOTONIC on the TSC only where the cores' counters
// agree and run on through frequency changes; it switches away from one it
// finds unstable.
bool ClocksourceIs(const char* pszName)
{
    const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char szName[64];
    const ssize_t nRead = read(fd, szName, sizeof szName - 1);
    close(fd);
    if (nRead <= 0)
        return false;
    szName[nRead] = '\0';
    szName[strcspn(szName, "\n")] = '\0';
    return std::strcmp(szName, pszName) == 0;
}

bool CounterIsInvariant()
{
    unsigned int nEax = 0, nEbx = 0, nEcx = 0, nEdx = 0;
    constexpr unsigned int kInvariantTsc = 1U << 8; // CPUID 0x80000007, EDX
    return __get_cpuid(0x80000007U, &nEax, &nEbx, &nEcx, &nEdx) != 0 && (nEdx & kInvariantTsc) != 0 &&
           ClocksourceIs("tsc");
}
#elif VOKTIMER_COUNTER
// The generic timer's counter runs at one rate by architecture; what that
// rate is, calibration finds out.
bool CounterIsInvariant()
{
    return true;
}
#else
bool CounterIsInvariant()
{
    return false;
}
#endif

} // namespace

bool Usable()
{
    int nVerdict = g_nVerdict.load(std::memory_order_relaxed);
    if (nVerdict < 0) {
        int nUnknown = -1;
        g_nVerdict.compare_exchange_strong(nUnknown, CounterIsInvariant() ? 1 : 0, std::memory_order_relaxed);
        nVerdict = g_nVerdict.load(std::memory_order_relaxed);
    }
    return nVerdict == 1;
}

void Distrust()
{
    g_nVerdict.store(0, std::memory_order_relaxed);
}

bool CCalibration::Sample(unsigned long long nBefore, unsigned long long nNs, unsigned long long nAfter)
{
    if (m_bBroken)
        return false;
    const unsigned long long nSpread = nAfter - nBefore;
    const unsigned long long nUnits = nBefore + nSpread / 2;
    if (!m_bHave || nUnits <= m_nPrevUnits || nNs <= m_nPrevNs) {
        // The first sample, or one that cannot follow the last: start over.
        m_bHave = true;
        m_nPrevUnits = m_nAnchorUnits = nUnits;
        m_nPrevNs = m_nAnchorNs = nNs;
        m_nPrevSpread = nSpread;
        m_nMult = 0;
        return false;
    }
    const unsigned long long nDeltaUnits = nUnits - m_nPrevUnits;
    if ((nSpread + m_nPrevSpread) * kBlur > nDeltaUnits) {
        // Too blurred to judge by: keep the sharper of the two.
        if (nSpread < m_nPrevSpread) {
            m_nPrevUnits = nUnits;
            m_nPrevNs = nNs;
            m_nPrevSpread = nSpread;
            if (!Calibrated()) {
                m_nAnchorUnits = nUnits;
                m_nAnchorNs = nNs;
            }
        }
        return Calibrated();
    }
    const unsigned long long nDeltaNs = nNs - m_nPrevNs;
    m_nPrevUnits = nUnits;
    m_nPrevNs = nNs;
    m_nPrevSpread = nSpread;
    return Judge(nUnits, nDeltaUnits, nDeltaNs);
}

// An interval of clean brackets: the rate's first value, or a check of it.
bool CCalibration::Judge(unsigned long long nUnits, unsigned long long nDeltaUnits, unsigned long long nDeltaNs)
{
    if (Calibrated()) {
        const unsigned long long nExpectedNs = NsOf(nDeltaUnits);
        const unsigned long long nOff = nExpectedNs > nDeltaNs ? nExpectedNs - nDeltaNs : nDeltaNs - nExpectedNs;
        if (nOff > nDeltaNs / 64) {
            m_bBroken = true;
            m_nMult = 0;
            Distrust();
            return false;
        }
    }
    const unsigned long long nBaseNs = m_nPrevNs - m_nAnchorNs;
    if (nBaseNs < kRefineNs)
        m_nMult = (nBaseNs << kShift) / (nUnits - m_nAnchorUnits);
    else if (!Calibrated()) {
        // A first interval too long to compute with: begin again from here.
        m_nAnchorUnits = nUnits;
        m_nAnchorNs = m_nPrevNs;
        return false;
    }
    return m_nMult != 0;
}

} // namespace vok_counter

#endif // !VOKTIMER_SIM
