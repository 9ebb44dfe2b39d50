// voktimer.cpp - the C functions over the process-wide engine.
//
// The engine is constructed when the library is loaded and released when it
// is unloaded or the process exits, after every static object of a program
// that links the library.
#include "voktimer.h"

#include <new>

#include "mutexkeep.h"
#include "tickstats.h"
#include "timer.h"
#include "timerfork.h"

// The process-wide engine's end at exit or unload is the engine's
// destruction, with its lines, except that the object and the platform
// mutex stay. Threads of the program may still be calling while the process
// exits, and a call that was already waiting for the lock then gets it,
// finds the engine released and is rejected; a lock destroyed under it
// would not be safe to wait on.
union CProcessEngine
{
    CProcessEngine() : engine() { vok_stats::Reserve(&engine); }
    ~CProcessEngine()
    {
        engine.Release();
        CVokTimerFork::Unregister(engine);
        CLocalMutexKeep::Release(engine.m_mutex);
    }
    CVokTimer engine;
};

static CProcessEngine g_vokTimer;

extern "C" {

// A C caller cannot catch the table allocation's exception: it is a failed
// initialisation like any other, and the engine stays as it was.
int VokTimerInit(int nTimerCount, VokTimerResolution res)
{
    try {
        return g_vokTimer.engine.Initialize(nTimerCount, res);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void VokTimerRelease(void)
{
    g_vokTimer.engine.Release();
}

void VokRegisterTimerCallback(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext)
{
    g_vokTimer.engine.RegisterTimerCallback(tnum, pfnCallback, pContext);
}

void VokRegisterClockPulseCallback(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext)
{
    g_vokTimer.engine.RegisterClockPulseCallback(cp, pfnCallback, pContext);
}

void VokUnregisterTimerCallback(int tnum)
{
    g_vokTimer.engine.RegisterTimerCallback(tnum, nullptr, nullptr);
}

void VokUnregisterClockPulseCallback(VokTimerClockPulse cp)
{
    g_vokTimer.engine.RegisterClockPulseCallback(cp, nullptr, nullptr);
}

int tf_test(int tnum)
{
    return g_vokTimer.engine.tf_test(tnum);
}

void tf_set(int tnum)
{
    g_vokTimer.engine.tf_set(tnum);
}

void tf_clear(int tnum)
{
    g_vokTimer.engine.tf_clear(tnum);
}

void tf_store(int tnum, int fset)
{
    g_vokTimer.engine.tf_store(tnum, fset);
}

unsigned long tw_read(int tnum)
{
    return g_vokTimer.engine.tw_read(tnum);
}

void tw_set(int tnum, unsigned long val)
{
    g_vokTimer.engine.tw_set(tnum, val);
}

int cp_test(VokTimerClockPulse cp)
{
    return g_vokTimer.engine.cp_test(cp);
}

int VokRegisterScanCallback(pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks)
{
    return g_vokTimer.engine.RegisterScanCallback(pfnScan, pContext, nEveryTicks);
}

void VokUnregisterScanCallback(void)
{
    g_vokTimer.engine.RegisterScanCallback(nullptr, nullptr, 0);
}

int VokTimerGetTime(unsigned long long* pNs)
{
    return g_vokTimer.engine.GetTime(pNs);
}

int VokTimerGetStats(VOK_TIMER_STATS* pStats)
{
    return g_vokTimer.engine.GetStats(pStats);
}

void VokTimerResetStats(void)
{
    g_vokTimer.engine.ResetStats();
}

} // extern "C"
