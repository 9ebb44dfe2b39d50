// voktimer.cpp - the C functions over the process-wide engine.
#include "voktimer.h"

#include <new>

#include "internal/lifecycle.h"

// The process-wide engine: made at load, ended at unload or exit after
// every static object of a program that links the library, and never
// destroyed (lifecycle.cpp).
static vok_life::CProcessEngine g_vokTimer;

extern "C" {

// A C caller cannot catch the table allocation's exception: it is a failed
// initialisation like any other, and the engine stays as it was.
int VokTimerInit(int nTimerCount, VokTimerResolution res)
{
    try {
        return g_vokTimer->Initialize(nTimerCount, res);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void VokTimerRelease(void)
{
    g_vokTimer->Release();
}

void VokRegisterTimerCallback(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext)
{
    g_vokTimer->RegisterTimerCallback(tnum, pfnCallback, pContext);
}

void VokRegisterClockPulseCallback(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext)
{
    g_vokTimer->RegisterClockPulseCallback(cp, pfnCallback, pContext);
}

void VokUnregisterTimerCallback(int tnum)
{
    g_vokTimer->RegisterTimerCallback(tnum, nullptr, nullptr);
}

void VokUnregisterClockPulseCallback(VokTimerClockPulse cp)
{
    g_vokTimer->RegisterClockPulseCallback(cp, nullptr, nullptr);
}

int tf_test(int tnum)
{
    return g_vokTimer->tf_test(tnum);
}

void tf_set(int tnum)
{
    g_vokTimer->tf_set(tnum);
}

void tf_clear(int tnum)
{
    g_vokTimer->tf_clear(tnum);
}

void tf_store(int tnum, int fset)
{
    g_vokTimer->tf_store(tnum, fset);
}

unsigned long tw_read(int tnum)
{
    return g_vokTimer->tw_read(tnum);
}

void tw_set(int tnum, unsigned long val)
{
    g_vokTimer->tw_set(tnum, val);
}

int cp_test(VokTimerClockPulse cp)
{
    return g_vokTimer->cp_test(cp);
}

int VokRegisterScanCallback(pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks)
{
    return g_vokTimer->RegisterScanCallback(pfnScan, pContext, nEveryTicks);
}

void VokUnregisterScanCallback(void)
{
    g_vokTimer->RegisterScanCallback(nullptr, nullptr, 0);
}

int VokTimerGetTime(unsigned long long* pNs)
{
    return g_vokTimer->GetTime(pNs);
}

int VokTimerGetStats(VOK_TIMER_STATS* pStats)
{
    return g_vokTimer->GetStats(pStats);
}

void VokTimerResetStats(void)
{
    g_vokTimer->ResetStats();
}

int VokTimerSetTask(int nPolicy, int nPriority, const cpu_set_t* pCpus)
{
    return g_vokTimer->SetTask(nPolicy, nPriority, pCpus);
}

pid_t VokTimerGetThreadId(void)
{
    return g_vokTimer->GetThreadId();
}

int VokRecordStart(unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks)
{
    return g_vokTimer->RecordStart(nSamples, nSignals, nEveryTicks);
}

void VokRecordStop(void)
{
    g_vokTimer->RecordStop();
}

int VokRecordSignal(const char* name, const volatile void* p, VokSimSignalType type)
{
    return g_vokTimer->RecordSignal(name, p, type);
}

int VokRecordSampler(const char* name, pfnSIMSAMPLER pfnSample, void* pContext)
{
    return g_vokTimer->RecordSampler(name, pfnSample, pContext);
}

int VokRecordBlock(const char* name, const volatile int* pQ, const volatile unsigned long* pET)
{
    return g_vokTimer->RecordBlock(name, pQ, pET);
}

int VokRecordArm(const char* name, VokRecordCondition condition, long long nValue, unsigned int nAfter)
{
    return g_vokTimer->RecordArm(name, condition, nValue, nAfter);
}

void VokRecordTrigger(void)
{
    g_vokTimer->RecordTrigger();
}

int VokRecordState(void)
{
    return g_vokTimer->RecordState();
}

int VokRecordDump(const char* path)
{
    return g_vokTimer->RecordDump(path);
}

} // extern "C"
