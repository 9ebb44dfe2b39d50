// sidecar.cpp - the engines' sidecars and the list that finds them
// (sidecar.h).
#include "internal/sidecar.h"

#include "internal/tickwatch.h"

#include <atomic>
#include <type_traits>

namespace vok_sidecar {

namespace {

// A sidecar and its owner; m_pNext never changes once the entry is listed.
struct CEntry
{
    std::atomic<const void*> m_pOwner{nullptr};
    CEntry* m_pNext = nullptr;
    CSidecar m_sidecar;
};

// The process-wide engine's entry is a static object that the library's
// load reaches before dynamic initialisation could have made it, and that
// calls made after the library's end still reach: it is made by constant
// initialisation and has no destructor to run.
static_assert(std::is_trivially_destructible<CEntry>::value, "a sidecar must not need destroying");

// The list only grows while the library is loaded (one entry per engine
// alive at once), so nothing ever waits for it.
std::atomic<CEntry*> g_pEntries{nullptr};
// The process-wide engine's entry, outside the list and never freed: its
// calls may still be in flight when the list's idle entries go at exit.
CEntry g_processEntry;

CEntry* FindEntry(const void* pEngine)
{
    if (g_processEntry.m_pOwner.load(std::memory_order_acquire) == pEngine)
        return &g_processEntry;
    for (CEntry* pEntry = g_pEntries.load(std::memory_order_acquire); pEntry != nullptr; pEntry = pEntry->m_pNext) {
        if (pEntry->m_pOwner.load(std::memory_order_acquire) == pEngine)
            return pEntry;
    }
    return nullptr;
}

void ForkChildOf(CSidecar& sidecar)
{
    sidecar.m_stats.ForkChild();
    sidecar.m_turn.ForkChild();
    vok_rec::ForkChild(sidecar.m_recorder);
}

} // namespace

void Reserve(const void* pEngine)
{
    g_processEntry.m_pOwner.store(pEngine, std::memory_order_release);
}

CSidecar* Find(const void* pEngine)
{
    CEntry* const pEntry = FindEntry(pEngine);
    return pEntry != nullptr ? &pEntry->m_sidecar : nullptr;
}

CSidecar& Claim(const void* pEngine)
{
    if (CEntry* pOwn = FindEntry(pEngine))
        return pOwn->m_sidecar;
    for (CEntry* pEntry = g_pEntries.load(std::memory_order_acquire); pEntry != nullptr; pEntry = pEntry->m_pNext) {
        const void* pFree = nullptr;
        if (pEntry->m_pOwner.compare_exchange_strong(pFree, pEngine, std::memory_order_acq_rel))
            return pEntry->m_sidecar;
    }
    CEntry* const pEntry = new CEntry;
    pEntry->m_pOwner.store(pEngine, std::memory_order_relaxed);
    pEntry->m_pNext = g_pEntries.load(std::memory_order_relaxed);
    while (!g_pEntries.compare_exchange_weak(pEntry->m_pNext, pEntry, std::memory_order_acq_rel))
        ;
    return pEntry->m_sidecar;
}

void Forget(const void* pEngine)
{
    if (CEntry* pEntry = FindEntry(pEngine)) {
        pEntry->m_sidecar.m_stats.Invalidate();
        vok_scan::Store(pEntry->m_sidecar.m_scan, nullptr, nullptr, 0);
        vok_rec::Unload(pEntry->m_sidecar.m_recorder);
        pEntry->m_sidecar.m_task.task = vok_task::CTask();
        pEntry->m_pOwner.store(nullptr, std::memory_order_release);
    }
}

void ForkChild()
{
    ForkChildOf(g_processEntry.m_sidecar);
    for (CEntry* pEntry = g_pEntries.load(std::memory_order_acquire); pEntry != nullptr; pEntry = pEntry->m_pNext)
        ForkChildOf(pEntry->m_sidecar);
}

// After the static destructors (the process-wide engine's Release among
// them): a sidecar whose figures a tick thread still writes, an engine
// never released, stays.
void Unload()
{
    CEntry* pKept = nullptr;
    CEntry* pEntry = g_pEntries.exchange(nullptr, std::memory_order_acq_rel);
    while (pEntry != nullptr) {
        CEntry* const pNext = pEntry->m_pNext;
        if (pEntry->m_sidecar.m_stats.IsTicking()) {
            pEntry->m_pNext = pKept;
            pKept = pEntry;
        } else {
            delete pEntry->m_sidecar.m_pWatch.load(std::memory_order_relaxed);
            vok_rec::Unload(pEntry->m_sidecar.m_recorder);
            delete pEntry;
        }
        pEntry = pNext;
    }
    g_pEntries.store(pKept, std::memory_order_release);
}

} // namespace vok_sidecar
