// tickscan.cpp - the scan slots and the list that finds them.
#include "tickscan.h"

namespace vok_scan {

std::atomic<unsigned int> g_nScans{0};

namespace {

// A slot and its owner; m_pNext never changes once the slot is listed.
struct CBlock
{
    std::atomic<const void*> m_pOwner{nullptr};
    CBlock* m_pNext = nullptr;
    CScanSlot m_slot = {nullptr, nullptr, 0, 0};
};

// Never freed: a slot is a few words per engine alive at once, and a tick
// thread that outlives the library's static objects may still look.
std::atomic<CBlock*> g_pBlocks{nullptr};

CBlock* FindBlock(const void* pEngine)
{
    for (CBlock* pBlock = g_pBlocks.load(std::memory_order_acquire); pBlock != nullptr; pBlock = pBlock->m_pNext) {
        if (pBlock->m_pOwner.load(std::memory_order_acquire) == pEngine)
            return pBlock;
    }
    return nullptr;
}

} // namespace

CScanSlot* Find(const void* pEngine)
{
    CBlock* const pBlock = FindBlock(pEngine);
    return pBlock != nullptr ? &pBlock->m_slot : nullptr;
}

CScanSlot& Claim(const void* pEngine)
{
    if (CBlock* pOwn = FindBlock(pEngine))
        return pOwn->m_slot;
    for (CBlock* pBlock = g_pBlocks.load(std::memory_order_acquire); pBlock != nullptr; pBlock = pBlock->m_pNext) {
        const void* pFree = nullptr;
        if (pBlock->m_pOwner.compare_exchange_strong(pFree, pEngine, std::memory_order_acq_rel))
            return pBlock->m_slot;
    }
    CBlock* const pBlock = new CBlock;
    pBlock->m_pOwner.store(pEngine, std::memory_order_relaxed);
    pBlock->m_pNext = g_pBlocks.load(std::memory_order_relaxed);
    while (!g_pBlocks.compare_exchange_weak(pBlock->m_pNext, pBlock, std::memory_order_acq_rel))
        ;
    return pBlock->m_slot;
}

void Store(CScanSlot& slot, pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks)
{
    if (slot.pfnScan == nullptr && pfnScan != nullptr)
        g_nScans.fetch_add(1, std::memory_order_relaxed);
    else if (slot.pfnScan != nullptr && pfnScan == nullptr)
        g_nScans.fetch_sub(1, std::memory_order_relaxed);
    slot = {pfnScan, pfnScan != nullptr ? pContext : nullptr, pfnScan != nullptr ? nEveryTicks : 0,
            pfnScan != nullptr ? nEveryTicks : 0};
}

// The engine is gone and with it its lock: nobody else uses the slot.
void Forget(const void* pEngine)
{
    if (CBlock* pBlock = FindBlock(pEngine)) {
        Store(pBlock->m_slot, nullptr, nullptr, 0);
        pBlock->m_pOwner.store(nullptr, std::memory_order_release);
    }
}

} // namespace vok_scan
