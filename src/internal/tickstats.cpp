// tickstats.cpp - the blocks of figures and the list that finds them.
#include "internal/tickstats.h"

#include <sched.h>

#include <algorithm>
#include <new>

#include "internal/lockturn.h"
#include "internal/recorder.h"
#include "internal/tickscan.h"

namespace vok_stats {

namespace {

// A block and its owner; m_pNext never changes once the block is listed.
// The owner's lock turn (lockturn.h), scan slot (tickscan.h) and recorder
// (recorder.h) live here
// too: what the engine keeps outside its object is found once.
struct CBlock
{
    std::atomic<const void*> m_pOwner{nullptr};
    CBlock* m_pNext = nullptr;
    CTickStats m_stats;
    vok_turn::CLockTurn m_turn;
    vok_scan::CScanSlot m_scan = {nullptr, nullptr, 0, 0};
    vok_rec::CSlot m_recorder;
};

// The list only grows while the library is loaded (one block per engine
// alive at once), so nothing ever waits for it.
std::atomic<CBlock*> g_pBlocks{nullptr};
// The process-wide engine's block, outside the list and never freed: its
// calls may still be in flight when the list's idle blocks go at exit.
CBlock g_processBlock;

CBlock* FindBlock(const void* pEngine)
{
    if (g_processBlock.m_pOwner.load(std::memory_order_acquire) == pEngine)
        return &g_processBlock;
    for (CBlock* pBlock = g_pBlocks.load(std::memory_order_acquire); pBlock != nullptr; pBlock = pBlock->m_pNext) {
        if (pBlock->m_pOwner.load(std::memory_order_acquire) == pEngine)
            return pBlock;
    }
    return nullptr;
}

} // namespace

void CTickStats::BeginWrite()
{
    while (m_bWriting.exchange(true, std::memory_order_acquire))
        sched_yield();
    m_nSequence.store(m_nSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void CTickStats::EndWrite()
{
    m_nSequence.store(m_nSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    m_bWriting.store(false, std::memory_order_release);
}

void CTickStats::ZeroLocked()
{
    for (int i = 0; i < kFieldCount; ++i)
        Put(static_cast<Field>(i), 0);
    m_nSlowestCallbackTimer.store(-1, std::memory_order_release);
    Put(kResetNs, vok_clock::NowNs());
}

void CTickStats::Restart()
{
    BeginWrite();
    ZeroLocked();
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
    if (sample.nLatenessNs >= sample.nIntervalNs)
        Put(kLateTicks, Get(kLateTicks) + 1);
    if (sample.nWorkNs > sample.nIntervalNs)
        Put(kOverruns, Get(kOverruns) + 1);
    Put(kLatenessLast, sample.nLatenessNs);
    Put(kLatenessMin, bFirst ? sample.nLatenessNs : std::min(Get(kLatenessMin), sample.nLatenessNs));
    Put(kLatenessMax, std::max(Get(kLatenessMax), sample.nLatenessNs));
    Put(kLatenessSum, Get(kLatenessSum) + sample.nLatenessNs);
    Put(kWorkLast, sample.nWorkNs);
    Put(kWorkMin, bFirst ? sample.nWorkNs : std::min(Get(kWorkMin), sample.nWorkNs));
    Put(kWorkMax, std::max(Get(kWorkMax), sample.nWorkNs));
    Put(kWorkSum, Get(kWorkSum) + sample.nWorkNs);
    if (sample.nSlowestCallbackTimer >= 0 && (m_nSlowestCallbackTimer.load(std::memory_order_acquire) < 0 ||
                                              sample.nSlowestCallbackNs > Get(kSlowestCallback))) {
        Put(kSlowestCallback, sample.nSlowestCallbackNs);
        m_nSlowestCallbackTimer.store(sample.nSlowestCallbackTimer, std::memory_order_release);
    }
    EndWrite();
}

// Every load is an acquire, so none of them moves past the second read of
// the sequence count: a copy that overlapped a write sees the count moved.
bool CTickStats::Copy(VOK_TIMER_STATS& stats) const
{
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
        if (m_nSequence.load(std::memory_order_relaxed) != nBefore)
            continue;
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
    if ((nSequence & 1U) != 0)
        m_nSequence.store(nSequence + 1, std::memory_order_relaxed);
}

void ForkChild()
{
    g_processBlock.m_stats.ForkChild();
    g_processBlock.m_turn.ForkChild();
    vok_rec::ForkChild(g_processBlock.m_recorder);
    for (CBlock* pBlock = g_pBlocks.load(std::memory_order_acquire); pBlock != nullptr; pBlock = pBlock->m_pNext) {
        pBlock->m_stats.ForkChild();
        pBlock->m_turn.ForkChild();
        vok_rec::ForkChild(pBlock->m_recorder);
    }
}

// After the static destructors (the process-wide engine's Release among
// them): a block that a tick thread still writes, an engine never
// released, stays.
void Unload()
{
    CBlock* pKept = nullptr;
    CBlock* pBlock = g_pBlocks.exchange(nullptr, std::memory_order_acq_rel);
    while (pBlock != nullptr) {
        CBlock* const pNext = pBlock->m_pNext;
        if (pBlock->m_stats.IsTicking()) {
            pBlock->m_pNext = pKept;
            pKept = pBlock;
        } else {
            vok_rec::Unload(pBlock->m_recorder);
            delete pBlock;
        }
        pBlock = pNext;
    }
    g_pBlocks.store(pKept, std::memory_order_release);
}

void Reserve(const void* pEngine)
{
    g_processBlock.m_pOwner.store(pEngine, std::memory_order_release);
}

CTickStats* Find(const void* pEngine)
{
    CBlock* const pBlock = FindBlock(pEngine);
    return pBlock != nullptr ? &pBlock->m_stats : nullptr;
}

CTickStats& Claim(const void* pEngine)
{
    if (CBlock* pOwn = FindBlock(pEngine))
        return pOwn->m_stats;
    for (CBlock* pBlock = g_pBlocks.load(std::memory_order_acquire); pBlock != nullptr; pBlock = pBlock->m_pNext) {
        const void* pFree = nullptr;
        if (pBlock->m_pOwner.compare_exchange_strong(pFree, pEngine, std::memory_order_acq_rel))
            return pBlock->m_stats;
    }
    CBlock* const pBlock = new CBlock;
    pBlock->m_pOwner.store(pEngine, std::memory_order_relaxed);
    pBlock->m_pNext = g_pBlocks.load(std::memory_order_relaxed);
    while (!g_pBlocks.compare_exchange_weak(pBlock->m_pNext, pBlock, std::memory_order_acq_rel))
        ;
    return pBlock->m_stats;
}

void Forget(const void* pEngine)
{
    if (CBlock* pBlock = FindBlock(pEngine)) {
        pBlock->m_stats.Invalidate();
        vok_scan::Store(pBlock->m_scan, nullptr, nullptr, 0);
        vok_rec::Unload(pBlock->m_recorder);
        pBlock->m_pOwner.store(nullptr, std::memory_order_release);
    }
}

} // namespace vok_stats

vok_turn::CLockTurn* vok_turn::Find(const void* pEngine)
{
    vok_stats::CBlock* const pBlock = vok_stats::FindBlock(pEngine);
    return pBlock != nullptr ? &pBlock->m_turn : nullptr;
}

vok_scan::CScanSlot* vok_scan::Find(const void* pEngine)
{
    vok_stats::CBlock* const pBlock = vok_stats::FindBlock(pEngine);
    return pBlock != nullptr ? &pBlock->m_scan : nullptr;
}

vok_rec::CSlot* vok_rec::Find(const void* pEngine)
{
    vok_stats::CBlock* const pBlock = vok_stats::FindBlock(pEngine);
    return pBlock != nullptr ? &pBlock->m_recorder : nullptr;
}
