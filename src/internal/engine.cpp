// engine.cpp - the engine's thread-locals and the end of its table
// (engine.h).
#include "internal/engine.h"

#include "internal/sidecar.h"

thread_local const CVokTimer* t_pTickEngine = nullptr;
thread_local bool t_bInLockedCallback = false;

// The table goes before the count: a check that finds the count gone then
// finds the table gone too (RejectTimer, timer.cpp).
void CVokTimerTable::Forget(CVokTimer& self)
{
    self.m_nClockPulse = 0;
    self.m_nClockCount = 0;
    self.m_nTimerIncrement = 0;
    LPVOK_TIMER pTimer = self.m_pTimer;
    StoreShared(self.m_pTimer, static_cast<LPVOK_TIMER>(nullptr));
    StoreShared(self.m_nTimerCount, 0);
    delete[] pTimer;
    if (vok_sidecar::CSidecar* pSidecar = vok_sidecar::Find(&self))
        vok_scan::Store(pSidecar->m_scan, nullptr, nullptr, 0);
}

void CVokTimerTable::ForgetThread(CVokTimer& self)
{
    if (self.m_pTimer == nullptr)
        return;
    self.m_threadID = 0;
    self.m_bProcessTimers = false;
    Forget(self);
}
