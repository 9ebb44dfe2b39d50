// tickstats.h - the tick's figures (VokTimerGetStats): one CTickStats per
// engine, outside the engine object in the engine's sidecar (sidecar.h),
// and the meter with which the tick thread fills its engine's figures.
//
// Thread-safety: any thread may read the figures, also a callback on the
// tick thread. The writers, the tick thread once per tick after its last
// callback and a reset on any thread, take turns on a spin flag held for a
// few dozen stores; a reader never holds up a writer: it copies under a
// sequence count and copies again while a write was under way. Every field
// is an atomic, read and written without a lock. The meter belongs to one
// tick thread.
#ifndef VOKTIMER_TICKSTATS_H
#define VOKTIMER_TICKSTATS_H

#include <time.h>

#include <atomic>

#include "internal/tickclock.h"
#include "internal/tickcounter.h"
#include "internal/tickprobes.h"
#include "voktimer.h"

namespace vok_stats {

// What one tick measured, handed over at its end.
struct CTickSample
{
    unsigned long long nLatenessNs;
    unsigned long long nWorkNs;
    unsigned long long nSlowestCallbackNs;
    int nSlowestCallbackTimer; // -1: no timer callback in this tick
    unsigned long long nIntervalNs;
    bool bScanned; // the scan ran in this tick
    unsigned long long nScanNs;
    unsigned long long nScanPeriodNs; // its nEveryTicks intervals
};

class CTickStats
{
public:
    // Initialize: from zero, and readable from now on.
    void Restart();
    // Zeroes every figure and stamps nResetNs.
    void Reset();
    // Forgets the figures of a destroyed engine: unreadable until Restart.
    void Invalidate();
    void Add(const CTickSample& sample);
    // False, with stats untouched, while not readable.
    bool Copy(VOK_TIMER_STATS& stats) const;
    // In a forked child: a writer that did not survive left its turn taken.
    void ForkChild();
    // Whether a tick thread writes the figures (from its meter's start to end).
    void SetTicking(bool bTicking) { m_bTicking.store(bTicking, std::memory_order_release); }
    bool IsTicking() const { return m_bTicking.load(std::memory_order_acquire); }

private:
    enum Field {
        kTicks,
        kLateTicks,
        kOverruns,
        kLatenessLast,
        kLatenessMin,
        kLatenessMax,
        kLatenessSum,
        kWorkLast,
        kWorkMin,
        kWorkMax,
        kWorkSum,
        kSlowestCallback,
        kResetNs,
        kScans,
        kScanOverruns,
        kScanLast,
        kScanMin,
        kScanMax,
        kScanSum,
        kFieldCount
    };

    void BeginWrite();
    void EndWrite();
    void ZeroLocked();
    void AddScanLocked(const CTickSample& sample);
    unsigned long long Get(Field field) const { return m_nField[field].load(std::memory_order_acquire); }
    void Put(Field field, unsigned long long nValue) { m_nField[field].store(nValue, std::memory_order_release); }

    std::atomic<bool> m_bWriting{false};
    std::atomic<unsigned int> m_nSequence{0}; // odd while a write is under way
    std::atomic<bool> m_bReadable{false};
    std::atomic<bool> m_bTicking{false};
    std::atomic<unsigned long long> m_nField[kFieldCount] = {};
    std::atomic<int> m_nSlowestCallbackTimer{-1};
};

// The tick thread's measurements of its ticks, one at a time: Begin when it
// wakes, CallbackStart and CallbackEnd around each timer callback, ScanStart
// and ScanEnd around the scan, End after the last step. Ticks are numbered from 1, the first after Initialize.
//
// A callback's time is read at its end; its start is the end of the one
// before when that was the callback of the timer before in the same tick
// (the lock's hand-over between the two is counted with it), and otherwise
// read as it starts: one stamp per callback where many expire at once. The
// stamps are the counter's where it is usable (tickcounter.h), else clock
// reads; the tick's own beginning and end, and so its lateness and work,
// are clock reads either way.
//
// Built with VOKTIMER_METER=0 the meter measures nothing and every figure
// stays 0: a build for measuring what the meter costs, never shipped.
#ifndef VOKTIMER_METER
#define VOKTIMER_METER 1
#endif
// The boundaries' work is a few instructions among the callbacks'; a call
// for it would cost more than it.
#define VOK_METER_INLINE [[gnu::always_inline]] inline

class CTickMeter
{
public:
    CTickMeter(const void* pEngine, CTickStats& stats, const timespec& tsInterval)
        : m_pEngine(pEngine), m_stats(stats), m_nIntervalNs(vok_clock::NsOf(tsInterval))
    {
        m_stats.SetTicking(true);
    }
    ~CTickMeter() { m_stats.SetTicking(false); }
    CTickMeter(const CTickMeter&) = delete;
    CTickMeter& operator=(const CTickMeter&) = delete;

    // Whether this tick's callbacks are stamped by the counter.
    bool UsesCounter() const { return m_bCounter; }

    void Begin(const timespec& tsDue)
    {
        if constexpr (!kMeter)
            return;
        ++m_nTick;
        if constexpr (vok_counter::kHasCounter) {
            const unsigned long long nBefore = vok_counter::Read();
            m_nBeginNs = vok_clock::NowNs();
            const unsigned long long nAfter = vok_counter::Read();
            m_bCounter = vok_counter::Usable() && m_calibration.Sample(nBefore, m_nBeginNs, nAfter);
        } else {
            m_nBeginNs = vok_clock::NowNs();
        }
        const unsigned long long nDueNs = vok_clock::NsOf(tsDue);
        // A sleep that failed lets the tick run before its deadline: never
        // early, it counts as on time.
        m_sample.nLatenessNs = m_nBeginNs > nDueNs ? m_nBeginNs - nDueNs : 0;
        m_nSlowestBound = 0;
        m_sample.nSlowestCallbackTimer = -1;
        m_sample.bScanned = false;
        m_nLastTimer = -2;
        VOK_PROBE3(tick_start, m_pEngine, m_nTick, m_sample.nLatenessNs);
    }

    VOK_METER_INLINE void CallbackStart(int tnum)
    {
        if constexpr (!kMeter)
            return;
        VOK_PROBE2(timer_callback_start, m_pEngine, tnum);
        if (tnum != m_nLastTimer + 1)
            m_nLastEnd = Stamp();
    }

    VOK_METER_INLINE void CallbackEnd(int tnum)
    {
        if constexpr (!kMeter)
            return;
        const unsigned long long nEnd = Stamp();
        const unsigned long long nStamps = nEnd - m_nLastEnd;
        m_nLastEnd = nEnd;
        m_nLastTimer = tnum;
        // Longer than every callback before it in this tick (the first is).
        if (nStamps >= m_nSlowestBound) {
            m_nSlowestBound = nStamps + 1;
            m_sample.nSlowestCallbackTimer = tnum;
        }
        VOK_PROBE3(timer_callback_end, m_pEngine, tnum, NsOf(nStamps));
    }

    // Around the scan's call; nEveryTicks is its period in ticks.
    void ScanStart()
    {
        if constexpr (kMeter)
            m_nScanStart = Stamp();
    }
    void ScanEnd(unsigned int nEveryTicks)
    {
        if constexpr (!kMeter)
            return;
        m_sample.nScanNs = NsOf(Stamp() - m_nScanStart);
        m_sample.nScanPeriodNs = m_nIntervalNs * nEveryTicks;
        m_sample.bScanned = true;
        VOK_PROBE3(scan_end, m_pEngine, m_nTick, m_sample.nScanNs);
    }

    void End()
    {
        if constexpr (!kMeter)
            return;
        m_sample.nWorkNs = vok_clock::NowNs() - m_nBeginNs;
        // A callback and the scan lie within the work, whatever the
        // calibration's last fraction of a per mille says.
        m_sample.nSlowestCallbackNs = WithinWork(m_nSlowestBound != 0 ? NsOf(m_nSlowestBound - 1) : 0);
        m_sample.nScanNs = WithinWork(m_sample.nScanNs);
        m_sample.nIntervalNs = m_nIntervalNs;
        m_stats.Add(m_sample);
        VOK_PROBE3(tick_end, m_pEngine, m_nTick, m_sample.nWorkNs);
    }

    // The tick in progress (or the last), its beginning and its work, for
    // the watchdog.
    unsigned long long Tick() const { return m_nTick; }
    unsigned long long BeginNs() const { return m_nBeginNs; }
    unsigned long long WorkNs() const { return m_sample.nWorkNs; }
    // The last tick's measurements and the end of its work, after End.
    const CTickSample& Last() const { return m_sample; }
    unsigned long long EndNs() const { return m_nBeginNs + m_sample.nWorkNs; }

private:
    static constexpr bool kMeter = VOKTIMER_METER != 0;

    // A boundary's stamp, in the units of this tick's stamps; the counter's
    // read is unordered: it overlaps the callback's last instructions.
    VOK_METER_INLINE unsigned long long Stamp() const
    {
        if constexpr (vok_counter::kHasCounter) {
            if (m_bCounter)
                return vok_counter::Read();
        }
        return vok_clock::NowNs();
    }
    unsigned long long WithinWork(unsigned long long nNs) const
    {
        return nNs < m_sample.nWorkNs ? nNs : m_sample.nWorkNs;
    }
    VOK_METER_INLINE unsigned long long NsOf(unsigned long long nStamps) const
    {
        if constexpr (vok_counter::kHasCounter) {
            if (m_bCounter)
                return m_calibration.NsOf(nStamps);
        }
        return nStamps;
    }

    const void* const m_pEngine;
    CTickStats& m_stats;
    const unsigned long long m_nIntervalNs;
    unsigned long long m_nTick = 0;
    unsigned long long m_nBeginNs = 0;
    unsigned long long m_nLastEnd = 0;      // stamps
    unsigned long long m_nSlowestBound = 0; // the slowest callback's stamps + 1; 0 before the first
    unsigned long long m_nScanStart = 0;
    bool m_bCounter = false; // this tick's stamps are the counter's
    vok_counter::CCalibration m_calibration;
    int m_nLastTimer = -2;
    CTickSample m_sample = {};
};

} // namespace vok_stats

#endif // VOKTIMER_TICKSTATS_H
