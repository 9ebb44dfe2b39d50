// tickscan.cpp - the count of scans and a slot's store; the slots
// themselves are in the engines' sidecars (sidecar.h).
#include "internal/tickscan.h"

namespace vok_scan {

std::atomic<unsigned int> g_nScans{0};

void Store(CScanSlot& slot, pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks)
{
    if (slot.pfnScan == nullptr && pfnScan != nullptr)
        g_nScans.fetch_add(1, std::memory_order_relaxed);
    else if (slot.pfnScan != nullptr && pfnScan == nullptr)
        g_nScans.fetch_sub(1, std::memory_order_relaxed);
    slot = {pfnScan, pfnScan != nullptr ? pContext : nullptr, pfnScan != nullptr ? nEveryTicks : 0,
            pfnScan != nullptr ? nEveryTicks : 0};
}

} // namespace vok_scan
