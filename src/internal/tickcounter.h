// tickcounter.h - the tick meter's time stamps at the callback boundaries:
// an unordered read of the CPU's counter where one runs at a constant rate,
// turned into ns of CLOCK_MONOTONIC by a rate calibrated against the clock
// reads that the tick makes anyway; the clock itself elsewhere.
//
// The counter is the time-stamp counter on x86-64, where the CPU says it is
// invariant and the kernel's clocksource is that counter (so the cores agree
// on it), and the virtual counter CNTVCT_EL0 on aarch64, whose rate is found
// by calibration, not taken from CNTFRQ_EL0. There is none on 32-bit ARM
// (no user counter on many of its boards) nor in the virtual-time file,
// whose clock is not the CPU's.
//
// A read of the counter is a few ns and overlaps the work in flight; a clock
// read is twenty and waits for it. Calibration is free: the clock read that
// begins each tick is bracketed by two counter reads. A tick whose bracket
// is wide (the thread was preempted between the reads) teaches nothing. The
// rate is taken from the first interval whose brackets are narrow enough and
// refined over the first two seconds; from then on every interval checks it,
// and one that disagrees by more than 1/64 (a suspended machine, a migrated
// virtual machine) puts the meter back on the clock for good, in every
// engine of the process.
//
// Thread-safety: a CCalibration belongs to one tick thread; the process-wide
// verdict (Usable, Distrust) is an atomic.
#ifndef VOKTIMER_TICKCOUNTER_H
#define VOKTIMER_TICKCOUNTER_H

#include "internal/tickclock.h"

#if !VOKTIMER_SIM && defined(__x86_64__)
#define VOKTIMER_COUNTER 1
#elif !VOKTIMER_SIM && defined(__aarch64__)
#define VOKTIMER_COUNTER 1
#else
#define VOKTIMER_COUNTER 0
#endif

namespace vok_counter {

constexpr bool kHasCounter = VOKTIMER_COUNTER != 0;

#if VOKTIMER_COUNTER
// A product of two 64-bit words; both targets with a counter have it.
__extension__ typedef unsigned __int128 CWide;
#endif

[[gnu::always_inline]] inline unsigned long long Read()
{
#if VOKTIMER_COUNTER && defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#elif VOKTIMER_COUNTER
    unsigned long long nValue;
    __asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(nValue));
    return nValue;
#else
    return 0;
#endif
}

// Whether this process may stamp with the counter: it exists, runs at a
// constant rate that the kernel's clock follows, and no calibration has
// found it disagreeing with the clock. Looked at once, then a load.
bool Usable();
// A calibration saw the rate jump: the clock from now on.
void Distrust();

class CCalibration
{
public:
    // The clock read nNs of a tick's start, between counter reads nBefore
    // and nAfter. Returns whether the counter is to stamp this tick: it is
    // calibrated and has not jumped (then Distrust was called).
    bool Sample(unsigned long long nBefore, unsigned long long nNs, unsigned long long nAfter);
    // Counter units as ns of the clock, once calibrated.
    unsigned long long NsOf(unsigned long long nUnits) const
    {
#if VOKTIMER_COUNTER
        return static_cast<unsigned long long>((static_cast<CWide>(nUnits) * m_nMult) >> kShift);
#else
        return nUnits;
#endif
    }
    bool Calibrated() const
    {
        return m_nMult != 0;
    }
    bool Broken() const
    {
        return m_bBroken;
    }

private:
    static constexpr int kShift = 32;
    // A bracket may blur an interval by 1/4096 at most: a rate within 0.025 %.
    static constexpr unsigned long long kBlur = 4096;
    // Refined while the baseline is shorter than this (2.1 s): then
    // (ns << 32) still fits in 64 bits, and the rate is as good as it gets.
    static constexpr unsigned long long kRefineNs = 1ULL << 31;

    bool Judge(unsigned long long nUnits, unsigned long long nDeltaUnits, unsigned long long nDeltaNs);

    unsigned long long m_nMult = 0; // ns per unit, fixed point with kShift fraction bits
    bool m_bHave = false;
    bool m_bBroken = false; // its rate jumped once: never again
    unsigned long long m_nAnchorUnits = 0, m_nAnchorNs = 0;
    unsigned long long m_nPrevUnits = 0, m_nPrevNs = 0, m_nPrevSpread = 0;
};

} // namespace vok_counter

#endif // VOKTIMER_TICKCOUNTER_H
