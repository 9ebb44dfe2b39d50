// simclock.cpp - the virtual clock of libvoktimersim and its two C
// functions.
//
// One clock per process, in whole milliseconds from 0. Each tick thread
// registers a CTickClock, at the end of a list kept in registration order,
// and sleeps until it is handed its next tick. An advance hands out the ticks
// due up to its target one at a time: it waits until every registered thread
// sleeps (none is starting, none is in a tick), picks the clock with the
// earliest deadline (on a tie the earliest registered), moves the time to
// that deadline, lets that one thread run its tick to the end, and repeats;
// at last it moves the time to the target. Only the handshakes of the clock
// order the ticks, so the result is the same however loaded the machine is.
#include <limits.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "internal/nodestructor.h"
#include "internal/reject.h"
#include "internal/tickclock.h"
#include "voktimersim.h"

namespace vok_clock {

namespace {

constexpr unsigned long long kMsPerSecond = 1000;
constexpr long long kNsPerMs = 1000000;
// The clock never passes the last whole ms whose time in ns (NowNs, the
// engine's VokTimerGetTime, which the blocks of iec.h time by) an unsigned
// long long holds, some 584 years, and no advance is longer than LONG_MAX
// ms: either is refused, so that the time in ns never wraps and a negative
// count converted to unsigned long never ticks for ever. Where long has 64
// bits the first bound catches a negative count; where it has 32 (armhf),
// -25 arrives as 2^32 - 25 ms, far below the clock's bound, and only the
// second one catches it.
constexpr unsigned long long kMaxNowMs = ULLONG_MAX / static_cast<unsigned long long>(kNsPerMs);
constexpr unsigned long kMaxAdvanceMs = static_cast<unsigned long>(LONG_MAX);

// The CTickClock of the calling thread, if it is a tick thread: a tick
// thread cannot wait for its own ticks.
thread_local CTickClock* t_pOwnClock = nullptr;

unsigned long long MsOf(const timespec& ts)
{
    return static_cast<unsigned long long>(ts.tv_sec) * kMsPerSecond +
           static_cast<unsigned long long>(ts.tv_nsec / kNsPerMs);
}

// Whether an advance by nMs from nNowMs stays within both bounds; one that
// does not is refused with its line.
bool IsWithinBounds(unsigned long nMs, unsigned long long nNowMs, const char* pszCaller)
{
    if (nMs <= kMaxAdvanceMs && nMs <= kMaxNowMs - nNowMs)
        return true;
    VOK_REJECT(nullptr, pszCaller, nMs, "%s: invalid advance: %lu ms!", pszCaller, nMs);
    return false;
}

// A tick thread's advance would wait for itself.
bool IsOnTickThread(const char* pszCaller)
{
    if (t_pOwnClock == nullptr)
        return false;
    VOK_REJECT(nullptr, pszCaller, 0, "%s: called on a timer thread, ignored!", pszCaller);
    return true;
}

} // namespace

class CVirtualClock
{
public:
    static CVirtualClock& Instance() { return *m_clock; }

    // In a forked child only the forking thread lives on: the clock keeps its
    // time and forgets every other tick thread, and whatever those threads
    // held of its lock.
    void ForkChild()
    {
        new (&m_mutex) std::mutex;
        new (&m_cvTime) std::condition_variable;
        new (&m_cvSettled) std::condition_variable;
        m_nPendingStarts = 0;
        m_bAdvancing = false;
        m_pClocks = t_pOwnClock;
        if (t_pOwnClock != nullptr) {
            t_pOwnClock->m_pNext = nullptr;
            t_pOwnClock->m_bSleeping = false;
            t_pOwnClock->m_bGranted = false;
        }
    }

    // One start at a time: the thread of the previous Initialize registers
    // first, so the tick threads register in the order of the Initialize
    // calls, which is the order of the ticks due at the same time.
    void Expect()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvSettled.wait(lock, [this] { return m_nPendingStarts == 0; });
        ++m_nPendingStarts;
    }

    void Cancel()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nPendingStarts;
        m_cvSettled.notify_all();
    }

    // The run flag is already clear; taking the mutex makes sure that a
    // sleeper either sees it or is waiting for this notification.
    void Wake()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cvTime.notify_all();
    }

    unsigned long long Register(CTickClock& clock)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nPendingStarts;
        clock.m_nDueMs = m_nNowMs;
        clock.m_nStartMs = m_nNowMs;
        clock.m_nSerial = m_nNextSerial++;
        CTickClock** ppLink = &m_pClocks;
        while (*ppLink != nullptr)
            ppLink = &(*ppLink)->m_pNext;
        *ppLink = &clock;
        m_cvSettled.notify_all();
        return m_nNowMs;
    }

    void Unregister(CTickClock& clock)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CTickClock** ppLink = &m_pClocks;
        while (*ppLink != &clock)
            ppLink = &(*ppLink)->m_pNext;
        *ppLink = clock.m_pNext;
        m_cvSettled.notify_all();
    }

    // The thread that ends a tick hands out the next one itself, most often
    // to itself (a catch-up runs on without a wait). A tick handed over is
    // run even if the run flag was cleared meanwhile: the advance waits for
    // it.
    bool SleepUntil(CTickClock& clock, unsigned long long nDueMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        clock.m_nDueMs = nDueMs;
        clock.m_bSleeping = true;
        HandOut(&clock);
        m_cvTime.wait(lock, [&] { return clock.m_bGranted || !clock.m_bRun; });
        clock.m_bSleeping = false;
        const bool bTick = clock.m_bGranted;
        clock.m_bGranted = false;
        return bTick;
    }

    // pszCaller names the C function for the line of a refusal.
    bool Advance(unsigned long nMs, const char* pszCaller)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // One advance at a time, and never ahead of a thread that is starting.
        m_cvSettled.wait(lock, [this] { return !m_bAdvancing && m_nPendingStarts == 0; });
        if (!IsWithinBounds(nMs, m_nNowMs, pszCaller))
            return false;
        m_bAdvancing = true;
        m_nTargetMs = m_nNowMs + nMs;
        // Woken when a thread registered, ended or slept with no tick to hand
        // out: a callback may have started an engine, whose thread registers
        // before the next tick is handed out.
        while (!HandOut(nullptr))
            m_cvSettled.wait(lock);
        m_nNowMs = m_nTargetMs;
        m_bAdvancing = false;
        m_cvSettled.notify_all();
        return true;
    }

    // The earliest deadline of a running engine, once none is starting or
    // ticking; ULLONG_MAX when none runs.
    unsigned long long NextDueMs()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvSettled.wait(lock, [this] { return !m_bAdvancing && AllAsleep(); });
        unsigned long long nNext = ULLONG_MAX;
        for (const CTickClock* pClock = m_pClocks; pClock != nullptr; pClock = pClock->m_pNext) {
            if (pClock->m_bRun && pClock->m_nDueMs < nNext)
                nNext = pClock->m_nDueMs;
        }
        return nNext;
    }

    // A tick thread is at the time of its tick, which during a catch-up lies
    // behind the clock; only that thread writes its deadline.
    unsigned long long Now()
    {
        if (t_pOwnClock != nullptr)
            return t_pOwnClock->m_nDueMs;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nNowMs;
    }

private:
    // Made at load and never destroyed: the process-wide engine is released
    // at exit, after the static objects of this file.
    static CNoDestructor<CVirtualClock> m_clock;

    // While an advance runs and every thread sleeps, gives the earliest due
    // tick to its thread (pSelf, the calling tick thread, needs no wake-up).
    // Returns whether the advance is over: all asleep and nothing due up to
    // its target. A tick thread that hands out nothing wakes the advancing
    // thread, which may have to finish or to wait for a starting thread.
    bool HandOut(CTickClock* pSelf)
    {
        if (!m_bAdvancing || !AllAsleep()) {
            if (pSelf != nullptr)
                m_cvSettled.notify_all();
            return false;
        }
        CTickClock* const pNext = NextDue();
        if (pNext == nullptr) {
            if (pSelf != nullptr)
                m_cvSettled.notify_all();
            return true;
        }
        m_nNowMs = pNext->m_nDueMs;
        pNext->m_bGranted = true;
        if (pNext != pSelf)
            m_cvTime.notify_all();
        return false;
    }

    // Every registered thread waits in SleepUntil and none holds a tick
    // not yet taken up; none is starting.
    bool AllAsleep() const
    {
        if (m_nPendingStarts != 0)
            return false;
        for (const CTickClock* pClock = m_pClocks; pClock != nullptr; pClock = pClock->m_pNext) {
            if (!pClock->m_bSleeping || pClock->m_bGranted)
                return false;
        }
        return true;
    }

    // The earliest deadline up to the target, the earliest registered on a
    // tie; a released thread is about to end and ticks no more.
    CTickClock* NextDue() const
    {
        CTickClock* pNext = nullptr;
        for (CTickClock* pClock = m_pClocks; pClock != nullptr; pClock = pClock->m_pNext) {
            if (pClock->m_bRun && pClock->m_nDueMs <= m_nTargetMs &&
                (pNext == nullptr || pClock->m_nDueMs < pNext->m_nDueMs))
                pNext = pClock;
        }
        return pNext;
    }

    std::mutex m_mutex;
    std::condition_variable m_cvTime;    // tick threads: a tick was handed out or a run flag was cleared
    std::condition_variable m_cvSettled; // a thread slept, started or ended; an advance ended
    unsigned long long m_nNowMs = 0;
    unsigned long long m_nTargetMs = 0; // of the advance in progress
    unsigned long long m_nNextSerial = 0;
    int m_nPendingStarts = 0;
    bool m_bAdvancing = false;
    CTickClock* m_pClocks = nullptr; // in registration order
};

CNoDestructor<CVirtualClock> CVirtualClock::m_clock;

void ForkChild()
{
    CVirtualClock::Instance().ForkChild();
}

void Expect()
{
    CVirtualClock::Instance().Expect();
}

void Cancel()
{
    CVirtualClock::Instance().Cancel();
}

void Wake()
{
    CVirtualClock::Instance().Wake();
}

unsigned long long NowNs()
{
    return CVirtualClock::Instance().Now() * static_cast<unsigned long long>(kNsPerMs);
}

CTickClock::CTickClock(const std::atomic<bool>& bRun, timespec& tsStart)
    : m_bRun(bRun), m_nDueMs(0), m_nStartMs(0), m_nSerial(0), m_bSleeping(false), m_bGranted(false), m_pNext(nullptr)
{
    const unsigned long long nNowMs = CVirtualClock::Instance().Register(*this);
    tsStart.tv_sec = static_cast<time_t>(nNowMs / kMsPerSecond);
    tsStart.tv_nsec = static_cast<long>(static_cast<long long>(nNowMs % kMsPerSecond) * kNsPerMs);
    t_pOwnClock = this;
}

CTickClock::~CTickClock()
{
    t_pOwnClock = nullptr;
    CVirtualClock::Instance().Unregister(*this);
}

bool CTickClock::SleepUntil(const timespec& tsDueTime)
{
    return CVirtualClock::Instance().SleepUntil(*this, MsOf(tsDueTime));
}

} // namespace vok_clock

extern "C" {

int VokTimerAdvance(unsigned long ms)
{
    if (vok_clock::IsOnTickThread("VokTimerAdvance"))
        return 0;
    return vok_clock::CVirtualClock::Instance().Advance(ms, "VokTimerAdvance") ? 1 : 0;
}

// Each step ends at the next deadline, or at the bound; the condition is
// asked between the steps, on the caller's thread.
int VokTimerAdvanceUntil(pfnSIMCONDITION pfnCondition, void* pContext, unsigned long ms)
{
    constexpr const char* pszCaller = "VokTimerAdvanceUntil";
    if (vok_clock::IsOnTickThread(pszCaller))
        return 0;
    if (pfnCondition == nullptr) {
        VOK_REJECT(nullptr, pszCaller, 0, "VokTimerAdvanceUntil: null condition!");
        return 0;
    }
    vok_clock::CVirtualClock& clock = vok_clock::CVirtualClock::Instance();
    const unsigned long long nStartMs = clock.Now();
    if (!vok_clock::IsWithinBounds(ms, nStartMs, pszCaller))
        return 0;
    const unsigned long long nEndMs = nStartMs + ms;
    for (;;) {
        if (pfnCondition(pContext) != 0)
            return 1;
        const unsigned long long nNowMs = clock.Now();
        if (nNowMs >= nEndMs)
            return 0;
        const unsigned long long nNextMs = std::min(std::max(clock.NextDueMs(), nNowMs), nEndMs);
        if (!clock.Advance(static_cast<unsigned long>(nNextMs - nNowMs), pszCaller))
            return 0;
    }
}

unsigned long long VokTimerNow(void)
{
    return vok_clock::CVirtualClock::Instance().Now();
}

} // extern "C"
