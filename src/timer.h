// timer.h - CVokTimer, the timer engine.
//
// An engine owns a table of 1 to 256 timers, a millisecond clock, eight
// clock-pulse bits, one recursive lock and, while initialised, one tick
// thread that sleeps to absolute deadlines on the monotonic clock and on
// every tick counts the running timers down, advances the clock, toggles
// the pulse bits and calls the callbacks. The C functions of voktimer.h
// drive one process-wide engine; further engines made from this class are
// independent of it and of each other.
//
// Thread-safety: the timer, pulse and registration operations, the
// figures (GetStats, ResetStats), the task (SetTask, GetThreadId) and the
// recorder (Record...) may be called from any thread, also from within
// callbacks (RecordDump not there). Initialize() and Release()
// must not overlap with each other or with any other operation on the same
// engine, and no callback may call Release() or destroy the engine. A timer
// callback that calls a second engine holds its own engine's lock: if that
// engine's timer callbacks call back into the first, the two tick threads
// deadlock. Across fork() every engine's lock is held, and the tick threads
// pause at their next tick boundary until the fork has returned; in the
// child each engine is as after Release(), except the one whose tick thread
// forked.
//
// Include it as <voktimer/timer.h>; link as for <voktimer/voktimer.h>.
#ifndef VOKTIMER_TIMER_H
#define VOKTIMER_TIMER_H

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "mutex.h"
#include "voktimer.h"

// The class holds a timespec, and every library file is built with a 64-bit
// time_t. Where the C library's default is 32 bits (Debian 12's armhf),
// programs that include this header build with -D_TIME_BITS=64
// -D_FILE_OFFSET_BITS=64 too, which the CMake targets and the pkg-config
// files add; without them they would see another layout of the class.
static_assert(sizeof(time_t) == 8,
              "voktimer: CVokTimer needs a 64-bit time_t; build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

// One timer of the table; a new table is all zeros (stopped, no callback).
typedef struct _VOK_TIMER
{
    int tf;                       // flag: nonzero while the timer runs
    unsigned long tw;             // word: remaining milliseconds
    pfnTIMERCALLBACK pfnCallback; // called when the word runs out
    void* pContext;               // handed to pfnCallback unchanged
    bool bCallScheduled;          // the tick owes pfnCallback a call
} VOK_TIMER, *LPVOK_TIMER;

// One clock-pulse callback slot.
typedef struct _VOK_TIMER_PULSE_CALLBACK
{
    pfnPULSECALLBACK pfnCallback;
    void* pContext;
} VOK_TIMER_PULSE_CALLBACK;

// Fixed by contract: programs compiled against this header allocate the
// class and its records themselves and reach into the records, and their
// files link against the library's names and read its lines, so none of
// the following may change (what the engine needs beyond it lives outside
// the object, in the library's private files):
//   - the layout: the members below, in this order, and those of
//     VOK_TIMER, VOK_TIMER_PULSE_CALLBACK, CLocalMutex (mutex.h) and
//     VOK_TIMER_STATS (voktimer.h, which grows only at its end, cbSize
//     naming the size). timer.cpp records each target's layout and fails
//     the build of a target whose layout moved, or that it has none for;
//   - the exported names (voktimer.map), every member below among them,
//     also the private ValidateTimer, LordOfTheTimers, AddTimeSpecs and
//     m_nPulseFreq, which the library has always exported;
//   - the diagnostic file's lines (tests/support/texts.h): programs and
//     log checks compare them. A new refusal gets a new line in their style.
class CVokTimer
{
public:
    // Throws the int -1 when the lock cannot be created.
    CVokTimer();
    ~CVokTimer();

    CVokTimer(const CVokTimer&) = delete;
    CVokTimer& operator=(const CVokTimer&) = delete;

    // Allocates the table and starts the tick thread; returns the timer
    // count in force or 0 (see VokTimerInit).
    int Initialize(int nTimerCount, VokTimerResolution res);
    // Stops and joins the tick thread and frees the table; a no-op when not
    // initialised, and when called on the engine's own tick thread.
    void Release();

    void RegisterTimerCallback(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext);
    void RegisterClockPulseCallback(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext);

    int tf_test(int tnum);
    void tf_set(int tnum);
    void tf_clear(int tnum);
    void tf_store(int tnum, int fset);
    unsigned long tw_read(int tnum);
    void tw_set(int tnum, unsigned long val);
    int cp_test(VokTimerClockPulse cp);

    // The scan (see VokRegisterScanCallback) and the clock's time (see
    // VokTimerGetTime); both live outside the object, like the figures.
    int RegisterScanCallback(pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks);
    int GetTime(unsigned long long* pNs);

    // The tick thread's figures (see VokTimerGetStats). They live outside
    // the object, which keeps the layout it had before them.
    int GetStats(VOK_TIMER_STATS* pStats);
    void ResetStats();

    // The tick thread's scheduling and CPUs (see VokTimerSetTask) and its
    // thread ID (see VokTimerGetThreadId); kept outside the object too.
    int SetTask(int nPolicy, int nPriority, const cpu_set_t* pCpus);
    pid_t GetThreadId();
    // The watchdog (see VokTimerSetWatchdog), kept outside the object too.
    int SetWatchdog(unsigned long nTimeMs, unsigned int nSensitivity, pfnWATCHDOGCALLBACK pfnReaction, void* pContext);

    // The flight recorder (see VokRecordStart), likewise outside the
    // object.
    int RecordStart(unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks);
    void RecordStop();
    int RecordSignal(const char* pszName, const volatile void* p, VokSimSignalType type);
    int RecordSampler(const char* pszName, pfnSIMSAMPLER pfnSample, void* pContext);
    int RecordBlock(const char* pszName, const volatile int* pQ, const volatile unsigned long* pET);
    int RecordArm(const char* pszName, VokRecordCondition condition, long long nValue, unsigned int nAfter);
    void RecordTrigger();
    int RecordState();
    int RecordDump(const char* pszPath);

private:
    // The steps of one tick, kept out of the class's exported interface.
    friend struct CVokTimerTick;
    // The registry of the engines and their hooks at fork and at the end
    // (internal/registry.h), and the end of a table (internal/engine.h),
    // likewise.
    friend struct CVokTimerRegistry;
    friend struct CVokTimerTable;
    // Test-only access to the private members; the library defines none.
    friend struct CVokTimerTestPeer;
    // The layout of each target, recorded where the class is defined.
    friend struct CVokTimerLayout;

    bool ValidateTimer(int tnum, const char* pszCaller);
    static void* LordOfTheTimers(void* pParam);
    static void AddTimeSpecs(const timespec& ts1, const timespec& ts2, timespec& tsResult);

    LPVOK_TIMER m_pTimer;
    int m_nTimerCount;
    unsigned long m_nTimerIncrement;
    unsigned long long m_nClockCount;
    std::atomic<unsigned long> m_nClockPulse;
    CLocalMutex m_mutex;
    pthread_t m_threadID;
    timespec m_timInterval;
    std::atomic<bool> m_bProcessTimers;
    // Toggle interval (half-period) of each pulse bit, in ms.
    static const int m_nPulseFreq[VTCP_Last];
    VOK_TIMER_PULSE_CALLBACK m_ClkPulseCallbackTable[VTCP_Last];
};

#endif // VOKTIMER_TIMER_H
