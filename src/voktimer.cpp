// voktimer.cpp - the C functions over the process-wide engine.
#include "voktimer.h"

#include <new>

#include "internal/lifecycle.h"

// The process-wide engine: made at load, ended at unload or exit after
// every static object of a program that links the library, and never
// destroyed (lifecycle.cpp). Each function is one counted call
// (CProcessEngine::Call).
static vok_life::CProcessEngine g_vokTimer;

namespace {

// A C caller cannot catch the table allocation's exception: it is a failed
// initialisation like any other, and the engine stays as it was.
int InitializeOrZero(CVokTimer& engine, int nTimerCount, VokTimerResolution res)
{
    // Only std::bad_alloc is turned into a result here. A refused count or resolution does not
    // come this way: Initialize reports it through its own return value.
    try {
        return engine.Initialize(nTimerCount, res);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// A period of 0 is accepted only because the scan is null. The int result is dropped, so that Call
// returns void here, as VokUnregisterScanCallback does.
void UnregisterScan(CVokTimer& engine)
{
    (void)engine.RegisterScanCallback(nullptr, nullptr, 0);
}

} // namespace

extern "C" {

VOK_CALL int VokTimerInit(int nTimerCount, VokTimerResolution res)
{
    // Call takes a free function as well as a member; the engine becomes its first argument, ahead
    // of nTimerCount and res.
    return g_vokTimer.Call(InitializeOrZero, nTimerCount, res);
}

VOK_CALL void VokTimerRelease(void)
{
    // C++ allows returning a void expression, so the void functions keep the same one-line form as
    // the others.
    return g_vokTimer.Call(&CVokTimer::Release);
}

VOK_CALL void VokRegisterTimerCallback(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext)
{
    return g_vokTimer.Call(&CVokTimer::RegisterTimerCallback, tnum, pfnCallback, pContext);
}

VOK_CALL void VokRegisterClockPulseCallback(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext)
{
    return g_vokTimer.Call(&CVokTimer::RegisterClockPulseCallback, cp, pfnCallback, pContext);
}

VOK_CALL void VokUnregisterTimerCallback(int tnum)
{
    // Removal goes through the registering member with a null callback, so the range check and the
    // dropping of an owed call are the same for both.
    return g_vokTimer.Call(&CVokTimer::RegisterTimerCallback, tnum, pfnTIMERCALLBACK{nullptr}, nullptr);
}

VOK_CALL void VokUnregisterClockPulseCallback(VokTimerClockPulse cp)
{
    return g_vokTimer.Call(&CVokTimer::RegisterClockPulseCallback, cp, pfnPULSECALLBACK{nullptr}, nullptr);
}

VOK_CALL int tf_test(int tnum)
{
    // The member has this function's name; the qualified &CVokTimer:: selects the member, not this
    // function again.
    return g_vokTimer.Call(&CVokTimer::tf_test, tnum);
}

VOK_CALL void tf_set(int tnum)
{
    return g_vokTimer.Call(&CVokTimer::tf_set, tnum);
}

VOK_CALL void tf_clear(int tnum)
{
    return g_vokTimer.Call(&CVokTimer::tf_clear, tnum);
}

VOK_CALL void tf_store(int tnum, int fset)
{
    // fset is passed on as given and reduced by the engine: a 5 sets the flag to 1.
    return g_vokTimer.Call(&CVokTimer::tf_store, tnum, fset);
}

VOK_CALL unsigned long tw_read(int tnum)
{
    return g_vokTimer.Call(&CVokTimer::tw_read, tnum);
}

VOK_CALL void tw_set(int tnum, unsigned long val)
{
    // The value is not rounded to the resolution: 95 at 25 ms runs 70, 45, 20, 0, so the callback
    // comes in the fourth tick.
    return g_vokTimer.Call(&CVokTimer::tw_set, tnum, val);
}

VOK_CALL int cp_test(VokTimerClockPulse cp)
{
    return g_vokTimer.Call(&CVokTimer::cp_test, cp);
}

VOK_CALL int VokRegisterScanCallback(pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks)
{
    // With nEveryTicks 4 at 25 ms the scan runs every 100 ms, first on the fourth tick after this
    // call.
    return g_vokTimer.Call(&CVokTimer::RegisterScanCallback, pfnScan, pContext, nEveryTicks);
}

VOK_CALL void VokUnregisterScanCallback(void)
{
    return g_vokTimer.Call(UnregisterScan);
}

VOK_CALL int VokTimerGetTime(unsigned long long* pNs)
{
    return g_vokTimer.Call(&CVokTimer::GetTime, pNs);
}

VOK_CALL int VokTimerGetStats(VOK_TIMER_STATS* pStats)
{
    return g_vokTimer.Call(&CVokTimer::GetStats, pStats);
}

VOK_CALL void VokTimerResetStats(void)
{
    return g_vokTimer.Call(&CVokTimer::ResetStats);
}

VOK_CALL int VokTimerSetTask(int nPolicy, int nPriority, const cpu_set_t* pCpus)
{
    // After a 0 the caller reads errno, so nothing between the engine's refusal and this return
    // may overwrite it. The same holds for the watchdog and the dump.
    return g_vokTimer.Call(&CVokTimer::SetTask, nPolicy, nPriority, pCpus);
}

VOK_CALL pid_t VokTimerGetThreadId(void)
{
    return g_vokTimer.Call(&CVokTimer::GetThreadId);
}

VOK_CALL int VokTimerSetWatchdog(unsigned long nTimeMs, unsigned int nSensitivity, pfnWATCHDOGCALLBACK pfnReaction,
                                 void* pContext)
{
    // With 20 ms and a sensitivity of 3 it trips after three long ticks in a row, or once a single
    // tick has run for 60 ms.
    return g_vokTimer.Call(&CVokTimer::SetWatchdog, nTimeMs, nSensitivity, pfnReaction, pContext);
}

VOK_CALL int VokRecordStart(unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks)
{
    // For 1000 samples of 10 signals the ring takes 1000 * (13 + 10) * 8 = 184000 bytes; at every
    // second 10 ms tick it spans about 20 s.
    return g_vokTimer.Call(&CVokTimer::RecordStart, nSamples, nSignals, nEveryTicks);
}

VOK_CALL void VokRecordStop(void)
{
    return g_vokTimer.Call(&CVokTimer::RecordStop);
}

VOK_CALL int VokRecordSignal(const char* name, const volatile void* p, VokSimSignalType type)
{
    // p carries no type of its own, so type must match the variable: it alone decides how the
    // memory is read at each sample.
    return g_vokTimer.Call(&CVokTimer::RecordSignal, name, p, type);
}

VOK_CALL int VokRecordSampler(const char* name, pfnSIMSAMPLER pfnSample, void* pContext)
{
    return g_vokTimer.Call(&CVokTimer::RecordSampler, name, pfnSample, pContext);
}

VOK_CALL int VokRecordBlock(const char* name, const volatile int* pQ, const volatile unsigned long* pET)
{
    return g_vokTimer.Call(&CVokTimer::RecordBlock, name, pQ, pET);
}

VOK_CALL int VokRecordArm(const char* name, VokRecordCondition condition, long long nValue, unsigned int nAfter)
{
    // In a ring of 1000 samples, nAfter 200 keeps up to 799 before the trigger, the trigger's own
    // and 200 after it.
    return g_vokTimer.Call(&CVokTimer::RecordArm, name, condition, nValue, nAfter);
}

// The gate's count and the flag are lock-free atomics: a signal handler may
// call it.
VOK_CALL void VokRecordTrigger(void)
{
    // Whatever is added on this path must stay async-signal-safe: no lock, no allocation, no
    // printed line.
    return g_vokTimer.Call(&CVokTimer::RecordTrigger);
}

VOK_CALL int VokRecordState(void)
{
    return g_vokTimer.Call(&CVokTimer::RecordState);
}

VOK_CALL int VokRecordDump(const char* path)
{
    return g_vokTimer.Call(&CVokTimer::RecordDump, path);
}

} // extern "C"
