// tickstats.h - the tick's figures (VokTimerGetStats): a block of them per
// engine, outside the engine object, and the meter with which the tick
// thread fills its engine's block.
//
// An engine gets its block at its first Initialize and keeps it until it is
// destroyed; a destroyed engine's block goes to the next engine that needs
// one. The blocks are found by the engine's address in a list that only
// grows while the library is loaded, so neither a reader nor the tick thread
// ever waits for the list, and no block goes away under either; when the
// library is unloaded (or the process ends) the blocks that no tick thread
// uses go with it (Unload), all but the process-wide engine's, which lives
// in static storage.
//
// Thread-safety: any thread may read a block, also a callback on the tick
// thread. The writers, the tick thread once per tick after its last
// callback and a reset on any thread, take turns on a spin flag held for a
// few dozen stores; a reader never holds up a writer: it copies under a
// sequence count and copies again while a write was under way. Every field
// is an atomic, read and written without a lock. The meter belongs to one
// tick thread.
#ifndef VOKTIMER_TICKSTATS_H
#define VOKTIMER_TICKSTATS_H

#include <time.h>

#include <atomic>

#include "internal/tickclock.h"
#include "internal/tickprobes.h"
#include "voktimer.h"

namespace vok_stats {

// What one tick measured, handed over at its end.
struct CTickSample
{
    unsigned long long nLatenessNs;
    unsigned long long nWorkNs;
    unsigned long long nSlowestCallbackNs;
    int nSlowestCallbackTimer; // -1: no timer callback in this tick
    unsigned long long nIntervalNs;
};

class CTickStats
{
public:
    // Initialize: from zero, and readable from now on.
    void Restart();
    // Zeroes every figure and stamps nResetNs.
    void Reset();
    // Forgets the figures of a destroyed engine: unreadable until Restart.
    void Invalidate();
    void Add(const CTickSample& sample);
    // False, with stats untouched, while not readable.
    bool Copy(VOK_TIMER_STATS& stats) const;
    // In a forked child: a writer that did not survive left its turn taken.
    void ForkChild();
    // Whether a tick thread writes the block (from its meter's start to end).
    void SetTicking(bool bTicking) { m_bTicking.store(bTicking, std::memory_order_release); }
    bool IsTicking() const { return m_bTicking.load(std::memory_order_acquire); }

private:
    enum Field {
        kTicks,
        kLateTicks,
        kOverruns,
        kLatenessLast,
        kLatenessMin,
        kLatenessMax,
        kLatenessSum,
        kWorkLast,
        kWorkMin,
        kWorkMax,
        kWorkSum,
        kSlowestCallback,
        kResetNs,
        kFieldCount
    };

    void BeginWrite();
    void EndWrite();
    void ZeroLocked();
    unsigned long long Get(Field field) const { return m_nField[field].load(std::memory_order_acquire); }
    void Put(Field field, unsigned long long nValue) { m_nField[field].store(nValue, std::memory_order_release); }

    std::atomic<bool> m_bWriting{false};
    std::atomic<unsigned int> m_nSequence{0}; // odd while a write is under way
    std::atomic<bool> m_bReadable{false};
    std::atomic<bool> m_bTicking{false};
    std::atomic<unsigned long long> m_nField[kFieldCount] = {};
    std::atomic<int> m_nSlowestCallbackTimer{-1};
};

// The process-wide engine's block, in static storage and never freed, so
// that a call still in flight at exit finds it; taken at load
// (lifecycle.cpp).
void Reserve(const void* pEngine);
// The block of pEngine; null when it never had one.
CTickStats* Find(const void* pEngine);
// The block of pEngine, taken or made now if it had none (std::bad_alloc).
CTickStats& Claim(const void* pEngine);
// pEngine is destroyed: its block is free for another engine.
void Forget(const void* pEngine);

// The figures' hooks in the process's life (lifecycle.cpp): in a forked
// child, every block's writer's turn is given back and its lock turn
// (lockturn.h) forgets the parent's waiters; at unload, the blocks that no
// tick thread writes are freed.
void ForkChild();
void Unload();

// The tick thread's measurements of its ticks, one at a time: Begin when it
// wakes, CallbackStart and CallbackEnd around each timer callback, End after
// the last step. Ticks are numbered from 1, the first after Initialize.
//
// A callback's time is read at its end; its start is the end of the one
// before when that was the callback of the timer before in the same tick
// (the lock's hand-over between the two is counted with it), and otherwise
// read as it starts: one clock read per callback where many expire at once.
class CTickMeter
{
public:
    CTickMeter(const void* pEngine, const timespec& tsInterval)
        : m_pEngine(pEngine), m_pStats(Find(pEngine)), m_nIntervalNs(vok_clock::NsOf(tsInterval))
    {
        if (m_pStats != nullptr)
            m_pStats->SetTicking(true);
    }
    ~CTickMeter()
    {
        if (m_pStats != nullptr)
            m_pStats->SetTicking(false);
    }
    CTickMeter(const CTickMeter&) = delete;
    CTickMeter& operator=(const CTickMeter&) = delete;

    void Begin(const timespec& tsDue)
    {
        ++m_nTick;
        m_nBeginNs = vok_clock::NowNs();
        const unsigned long long nDueNs = vok_clock::NsOf(tsDue);
        // A sleep that failed lets the tick run before its deadline: never
        // early, it counts as on time.
        m_sample.nLatenessNs = m_nBeginNs > nDueNs ? m_nBeginNs - nDueNs : 0;
        m_sample.nSlowestCallbackNs = 0;
        m_sample.nSlowestCallbackTimer = -1;
        m_nLastTimer = -2;
        VOK_PROBE3(tick_start, m_pEngine, m_nTick, m_sample.nLatenessNs);
    }

    void CallbackStart(int tnum)
    {
        VOK_PROBE2(timer_callback_start, m_pEngine, tnum);
        if (tnum != m_nLastTimer + 1)
            m_nLastEndNs = vok_clock::NowNs();
    }

    void CallbackEnd(int tnum)
    {
        const unsigned long long nEndNs = vok_clock::NowNs();
        const unsigned long long nNs = nEndNs - m_nLastEndNs;
        m_nLastEndNs = nEndNs;
        m_nLastTimer = tnum;
        if (m_sample.nSlowestCallbackTimer < 0 || nNs > m_sample.nSlowestCallbackNs) {
            m_sample.nSlowestCallbackNs = nNs;
            m_sample.nSlowestCallbackTimer = tnum;
        }
        VOK_PROBE3(timer_callback_end, m_pEngine, tnum, nNs);
    }

    void End()
    {
        m_sample.nWorkNs = vok_clock::NowNs() - m_nBeginNs;
        m_sample.nIntervalNs = m_nIntervalNs;
        if (m_pStats != nullptr)
            m_pStats->Add(m_sample);
        VOK_PROBE3(tick_end, m_pEngine, m_nTick, m_sample.nWorkNs);
    }

    // The last tick's measurements and the end of its work, after End.
    const CTickSample& Last() const { return m_sample; }
    unsigned long long EndNs() const { return m_nBeginNs + m_sample.nWorkNs; }

private:
    const void* const m_pEngine;
    CTickStats* const m_pStats;
    const unsigned long long m_nIntervalNs;
    unsigned long long m_nTick = 0;
    unsigned long long m_nBeginNs = 0;
    unsigned long long m_nLastEndNs = 0;
    int m_nLastTimer = -2;
    CTickSample m_sample = {};
};

} // namespace vok_stats

#endif // VOKTIMER_TICKSTATS_H
