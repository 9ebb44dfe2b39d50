// tickscan.h - the scan: one function per engine that the tick thread calls
// after the timer callbacks, on every tick or every n-th one
// (VokRegisterScanCallback).
//
// The slot lives outside the engine object, which keeps its layout, in the
// engine's sidecar beside its figures (sidecar.h): taken with it at
// Initialize, emptied at Release and when the engine is destroyed. A
// process-wide count of the slots that hold a scan lets a tick of a program
// without one pass with a single relaxed load.
//
// Thread-safety: a slot's fields are read and written with the engine's
// lock held; the count is an atomic.
#ifndef VOKTIMER_TICKSCAN_H
#define VOKTIMER_TICKSCAN_H

#include <atomic>

#include "voktimer.h"

namespace vok_scan {

struct CScanSlot
{
    pfnSCANCALLBACK pfnScan;
    void* pContext;
    unsigned int nEveryTicks; // call on every n-th tick
    unsigned int nTicksLeft;  // until the next call
};

// The number of slots that hold a scan, in every engine of the process.
extern std::atomic<unsigned int> g_nScans;

// Whether any engine has a scan: the tick's one test when none has.
inline bool AnyScan()
{
    return g_nScans.load(std::memory_order_relaxed) != 0;
}

// Stores a scan (null: none) in the slot; with the engine's lock held.
void Store(CScanSlot& slot, pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks);

} // namespace vok_scan

#endif // VOKTIMER_TICKSCAN_H
