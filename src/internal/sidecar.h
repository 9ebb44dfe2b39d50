// sidecar.h - what an engine keeps outside its object, whose layout is
// fixed: its tick's figures (tickstats.h), its lock's turn (lockturn.h),
// its scan slot (tickscan.h), its task (ticktask.h), its watchdog
// (tickwatch.h) and its flight recorder (recorder.h), one sidecar per
// engine, found by the engine's address.
//
// An engine gets its sidecar at its first Initialize and keeps it until it
// is destroyed; a destroyed engine's sidecar goes to the next engine that
// needs one. The sidecars are found in a list that only grows while the
// library is loaded, so neither a caller nor the tick thread ever waits for
// the list, and no sidecar goes away under either; when the library is
// unloaded (or the process ends) the sidecars that no tick thread uses go
// with it (Unload), all but the process-wide engine's, which lives in
// static storage.
//
// Thread-safety: Find, Claim and Forget on any thread; Reserve, ForkChild
// and Unload only as lifecycle.cpp calls them. Each part of a sidecar has
// the thread rules of its own header.
#ifndef VOKTIMER_SIDECAR_H
#define VOKTIMER_SIDECAR_H

#include <atomic>

#include "internal/lockturn.h"
#include "internal/recorder.h"
#include "internal/tickscan.h"
#include "internal/tickstats.h"
#include "internal/ticktask.h"

namespace vok_watch {
class CWatchSlot;
}

namespace vok_sidecar {

struct CSidecar
{
    vok_stats::CTickStats m_stats;
    vok_turn::CLockTurn m_turn;
    vok_scan::CScanSlot m_scan = {nullptr, nullptr, 0, 0};
    vok_task::CTaskSlot m_task;
    // Made by the first SetWatchdog (tickwatch.h) and kept while the
    // library is loaded; null for an engine that never had a watchdog.
    std::atomic<vok_watch::CWatchSlot*> m_pWatch{nullptr};
    vok_rec::CSlot m_recorder;
};

// The process-wide engine's sidecar, in static storage and never freed, so
// that a call still in flight at exit finds it; taken at load.
void Reserve(const void* pEngine);
// The sidecar of pEngine; null when it never had one.
CSidecar* Find(const void* pEngine);
// The sidecar of pEngine, taken or made now if it had none (std::bad_alloc).
CSidecar& Claim(const void* pEngine);
// pEngine is destroyed: its figures become unreadable, its scan slot is
// emptied, its task forgotten, its recorder freed and the sidecar is free
// for another engine.
void Forget(const void* pEngine);

// The sidecars' hooks in the process's life (lifecycle.cpp): in a forked
// child, every figures' writer's turn is given back, every lock turn
// forgets the parent's waiters and every recorder's ring is emptied; at
// unload, the sidecars whose figures no tick thread writes are freed, with
// their recorders.
void ForkChild();
void Unload();

} // namespace vok_sidecar

#endif // VOKTIMER_SIDECAR_H
