// tickstats.cpp - an engine's figures (tickstats.h).
#include "internal/tickstats.h"

#include <sched.h>

#include <algorithm>
#include <new>

namespace vok_stats {

void CTickStats::BeginWrite()
{
    // The acquire pairs with EndWrite's release of the flag, so a writer sees all that the one
    // before it stored. The flag is not recursive: a second BeginWrite before EndWrite would spin
    // forever.
    while (m_bWriting.exchange(true, std::memory_order_acquire))
        sched_yield();
    // Only the flag's holder changes the count, so a load and a store suffice. The count turns odd
    // before the first Put, and as each Put is a release, a reader that sees a new figure also
    // sees the count moved.
    m_nSequence.store(m_nSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void CTickStats::EndWrite()
{
    // Even again before the flag is given up: were the flag freed at 5, the next writer could make
    // it 6 and write under an even count.
    m_nSequence.store(m_nSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    m_bWriting.store(false, std::memory_order_release);
}

void CTickStats::ZeroLocked()
{
    for (int i = 0; i < kFieldCount; ++i)
        Put(static_cast<Field>(i), 0);
    m_nSlowestCallbackTimer.store(-1, std::memory_order_release);
    // After the loop, which zeroes kResetNs too.
    Put(kResetNs, vok_clock::NowNs());
}

void CTickStats::Restart()
{
    BeginWrite();
    ZeroLocked();
    // Set within the write, so no reader finds the engine readable with its old figures.
    m_bReadable.store(true, std::memory_order_release);
    EndWrite();
}

void CTickStats::Reset()
{
    BeginWrite();
    ZeroLocked();
    EndWrite();
}

void CTickStats::Invalidate()
{
    BeginWrite();
    m_bReadable.store(false, std::memory_order_release);
    EndWrite();
}

void CTickStats::Add(const CTickSample& sample)
{
    BeginWrite();
    const unsigned long long nTicks = Get(kTicks);
    const bool bFirst = nTicks == 0;
    Put(kTicks, nTicks + 1);
    // A lateness of one whole interval is already late, while work must exceed the interval to
    // overrun: at 10 ms, exactly 10 ms counts as the first but not as the second.
    if (sample.nLatenessNs >= sample.nIntervalNs)
        Put(kLateTicks, Get(kLateTicks) + 1);
    if (sample.nWorkNs > sample.nIntervalNs)
        Put(kOverruns, Get(kOverruns) + 1);
    Put(kLatenessLast, sample.nLatenessNs);
    // The first sample replaces the zero that a reset left, which std::min would otherwise keep
    // for good.
    Put(kLatenessMin, bFirst ? sample.nLatenessNs : std::min(Get(kLatenessMin), sample.nLatenessNs));
    Put(kLatenessMax, std::max(Get(kLatenessMax), sample.nLatenessNs));
    Put(kLatenessSum, Get(kLatenessSum) + sample.nLatenessNs);
    Put(kWorkLast, sample.nWorkNs);
    Put(kWorkMin, bFirst ? sample.nWorkNs : std::min(Get(kWorkMin), sample.nWorkNs));
    Put(kWorkMax, std::max(Get(kWorkMax), sample.nWorkNs));
    Put(kWorkSum, Get(kWorkSum) + sample.nWorkNs);
    // Timer -1 in the figures means no callback since the reset, so the first is taken even at 0
    // ns; later a tie keeps the earlier timer.
    if (sample.nSlowestCallbackTimer >= 0 && (m_nSlowestCallbackTimer.load(std::memory_order_acquire) < 0 ||
                                              sample.nSlowestCallbackNs > Get(kSlowestCallback))) {
        Put(kSlowestCallback, sample.nSlowestCallbackNs);
        m_nSlowestCallbackTimer.store(sample.nSlowestCallbackTimer, std::memory_order_release);
    }
    if (sample.bScanned)
        AddScanLocked(sample);
    EndWrite();
}

void CTickStats::AddScanLocked(const CTickSample& sample)
{
    // Scans have their own count because the first may come many ticks after the reset; kScanMin
    // starts from that one.
    const unsigned long long nScans = Get(kScans);
    Put(kScans, nScans + 1);
    if (sample.nScanNs > sample.nScanPeriodNs)
        Put(kScanOverruns, Get(kScanOverruns) + 1);
    Put(kScanLast, sample.nScanNs);
    Put(kScanMin, nScans == 0 ? sample.nScanNs : std::min(Get(kScanMin), sample.nScanNs));
    Put(kScanMax, std::max(Get(kScanMax), sample.nScanNs));
    Put(kScanSum, Get(kScanSum) + sample.nScanNs);
}

// Every load is an acquire, so none of them moves past the second read of
// the sequence count: a copy that overlapped a write sees the count moved.
bool CTickStats::Copy(VOK_TIMER_STATS& stats) const
{
    // Filled locally, so a torn or unreadable copy never reaches the caller's stats.
    VOK_TIMER_STATS copy;
    for (;;) {
        const unsigned int nBefore = m_nSequence.load(std::memory_order_acquire);
        if ((nBefore & 1U) != 0) {
            sched_yield();
            continue;
        }
        const bool bReadable = m_bReadable.load(std::memory_order_acquire);
        copy.cbSize = sizeof(VOK_TIMER_STATS);
        copy.nTicks = Get(kTicks);
        copy.nLateTicks = Get(kLateTicks);
        copy.nOverruns = Get(kOverruns);
        copy.nLatenessLastNs = Get(kLatenessLast);
        copy.nLatenessMinNs = Get(kLatenessMin);
        copy.nLatenessMaxNs = Get(kLatenessMax);
        copy.nLatenessSumNs = Get(kLatenessSum);
        copy.nWorkLastNs = Get(kWorkLast);
        copy.nWorkMinNs = Get(kWorkMin);
        copy.nWorkMaxNs = Get(kWorkMax);
        copy.nWorkSumNs = Get(kWorkSum);
        copy.nSlowestCallbackNs = Get(kSlowestCallback);
        copy.nSlowestCallbackTimer = m_nSlowestCallbackTimer.load(std::memory_order_acquire);
        copy.nResetNs = Get(kResetNs);
        copy.nScans = Get(kScans);
        copy.nScanOverruns = Get(kScanOverruns);
        copy.nScanLastNs = Get(kScanLast);
        copy.nScanMinNs = Get(kScanMin);
        copy.nScanMaxNs = Get(kScanMax);
        copy.nScanSumNs = Get(kScanSum);
        if (m_nSequence.load(std::memory_order_relaxed) != nBefore)
            continue;
        // Judged only once the count has held still, so the flag belongs to the same state as the
        // figures.
        if (!bReadable)
            return false;
        stats = copy;
        return true;
    }
}

// Only the forking thread lives on in the child; a writer's turn that
// another thread held there is given back, and the figures it may have left
// half written are the child's to reset with its next Initialize.
void CTickStats::ForkChild()
{
    new (&m_bWriting) std::atomic<bool>(false);
    const unsigned int nSequence = m_nSequence.load(std::memory_order_relaxed);
    // An odd count left behind, say 7, becomes 8; otherwise Copy in the child would wait forever
    // for a writer that is gone.
    if ((nSequence & 1U) != 0)
        m_nSequence.store(nSequence + 1, std::memory_order_relaxed);
}

} // namespace vok_stats
