// tickscan.cpp - the scan slots and the list that finds them.
#include "tickscan.h"

namespace vok_scan {

std::atomic<unsigned int> g_nScans{0};

namespace {

// A slot and its owner; m_pNext never changes once the slot is listed.
// In use from its engine's Initialize to its Release: a tick thread may
// look at it.
struct CBlock
{
    std::atomic<const void*> m_pOwner{nullptr};
    std::atomic<bool> m_bInUse{false};
    CBlock* m_pNext = nullptr;
    CScanSlot m_slot = {nullptr, nullptr, 0, 0};
};

// The list only grows while the library is loaded (one slot per engine
// alive at once), so nothing ever waits for it.
std::atomic<CBlock*> g_pBlocks{nullptr};

// At unload or exit, after the static destructors (the process-wide
// engine's Release among them): a slot that a running engine's tick thread
// may still read stays.
void FreeIdleBlocks()
{
    CBlock* pKept = nullptr;
    CBlock* pBlock = g_pBlocks.exchange(nullptr, std::memory_order_acq_rel);
    while (pBlock != nullptr) {
        CBlock* const pNext = pBlock->m_pNext;
        if (pBlock->m_bInUse.load(std::memory_order_acquire)) {
            pBlock->m_pNext = pKept;
            pKept = pBlock;
        } else {
            delete pBlock;
        }
        pBlock = pNext;
    }
    g_pBlocks.store(pKept, std::memory_order_release);
}

// Made before every other static object of the library, so that it goes
// after all of them, at unload as at exit.
struct CBlockListEnd
{
    CBlockListEnd() = default;
    CBlockListEnd(const CBlockListEnd&) = delete;
    CBlockListEnd& operator=(const CBlockListEnd&) = delete;
    ~CBlockListEnd() { FreeIdleBlocks(); }
};
[[gnu::init_priority(101)]] CBlockListEnd g_blockListEnd;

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

namespace {

CBlock& ClaimBlock(const void* pEngine)
{
    if (CBlock* pOwn = FindBlock(pEngine))
        return *pOwn;
    for (CBlock* pBlock = g_pBlocks.load(std::memory_order_acquire); pBlock != nullptr; pBlock = pBlock->m_pNext) {
        const void* pFree = nullptr;
        if (pBlock->m_pOwner.compare_exchange_strong(pFree, pEngine, std::memory_order_acq_rel))
            return *pBlock;
    }
    CBlock* const pBlock = new CBlock;
    pBlock->m_pOwner.store(pEngine, std::memory_order_relaxed);
    pBlock->m_pNext = g_pBlocks.load(std::memory_order_relaxed);
    while (!g_pBlocks.compare_exchange_weak(pBlock->m_pNext, pBlock, std::memory_order_acq_rel))
        ;
    return *pBlock;
}

} // namespace

CScanSlot& Claim(const void* pEngine)
{
    CBlock& block = ClaimBlock(pEngine);
    block.m_bInUse.store(true, std::memory_order_release);
    return block.m_slot;
}

void Retire(const void* pEngine)
{
    if (CBlock* pBlock = FindBlock(pEngine)) {
        Store(pBlock->m_slot, nullptr, nullptr, 0);
        pBlock->m_bInUse.store(false, std::memory_order_release);
    }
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
        pBlock->m_bInUse.store(false, std::memory_order_release);
        pBlock->m_pOwner.store(nullptr, std::memory_order_release);
    }
}

} // namespace vok_scan
