// recorder.h - the flight recorder (VokRecordStart): the last samples of an
// engine's signals, its tick rows and the program's, in a ring that the
// tick thread fills and any other thread dumps as a VCD (vcd.h).
//
// An engine's slot lives outside the engine object, which keeps its layout,
// in the engine's sidecar beside its figures (sidecar.h); the recorder
// that a slot holds is made by Start and freed by Stop, when the engine is
// destroyed, or when its block goes at unload. A process-wide count of the
// running recorders lets a tick of a program without one pass with a
// single relaxed load.
//
// Thread-safety: Start, Detach, the registrations, Arm and the tick's Sample
// run with the engine's lock held, so they never overlap. A dump copies the
// ring without that lock while the tick goes on (each ring slot is under a
// sequence count), holding the slot's busy flag, which Free waits for
// before it frees; Trigger is one lock-free atomic store, and State one
// load.
#ifndef VOKTIMER_RECORDER_H
#define VOKTIMER_RECORDER_H

#include <atomic>

#include "internal/vcd.h"
#include "timer.h"

namespace vok_rec {

class CRecorder;

struct CSlot
{
    std::atomic<CRecorder*> m_pRecorder{nullptr};
    std::atomic<bool> m_bBusy{false};   // a dump copies the ring, or a stop frees it
    std::atomic<bool> m_bCalled{false}; // VokRecordTrigger: the next sample is the trigger
};

// The number of running recorders, in every engine of the process.
extern std::atomic<unsigned int> g_nRecorders;

// Whether any engine records: the tick's one test when none does.
inline bool AnyRecorder()
{
    return g_nRecorders.load(std::memory_order_relaxed) != 0;
}

// What the tick measured (tickstats.h), for its rows.
struct CTickRows
{
    unsigned long long nEndNs; // the end of its work: the sample's time
    unsigned long long nLatenessNs;
    unsigned long long nWorkNs;
    bool bOverrun;
};

// The tick thread, with the engine's lock held, after the tick's last
// callback and scan.
void Sample(CSlot& slot, const VOK_TIMER* pTable, int nTimers, unsigned long nPulses, const CTickRows& rows);

// The engine's operations (timer.cpp) call these for pEngine, the engine
// whose lines they write. Start, Detach, the registrations, Arm: with the
// engine's lock held.
int Start(const void* pEngine, CSlot& slot, unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks);
// Takes the recorder out of the slot (null when none ran); Free frees it
// once no dump copies it, without the engine's lock.
CRecorder* Detach(CSlot& slot);
void Free(CSlot& slot, CRecorder* pRecorder);
int AddSignal(const void* pEngine, CSlot& slot, const char* pszCaller, const char* pszName,
              const vok_vcd::CSource& source, bool bSampler);
int AddBlock(const void* pEngine, CSlot& slot, const char* pszName, const volatile int* pQ,
             const volatile unsigned long* pET);
int Arm(const void* pEngine, CSlot& slot, const char* pszName, VokRecordCondition condition, long long nValue,
        unsigned int nAfter);
void Trigger(CSlot& slot);
int State(CSlot& slot);
// Any thread but a tick thread, without the engine's lock.
int Dump(const void* pEngine, CSlot& slot, const char* pszPath);

// In a forked child: a dump that did not survive left its flag taken, and
// the child's ring starts empty.
void ForkChild(CSlot& slot);
// At unload, or when the engine is destroyed: the recorder is freed, unless
// a dump still copies it (a thread that calls on during exit), which then
// keeps it.
void Unload(CSlot& slot);

} // namespace vok_rec

#endif // VOKTIMER_RECORDER_H
