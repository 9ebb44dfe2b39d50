// tickclock_sim.cpp - the virtual clock of libvoktimersim and its two C
// functions.
//
// One clock per process, in whole milliseconds from 0. Each tick thread
// registers a CTickClock; an advance moves the time at once, wakes the
// sleepers and waits until every registered thread sleeps again with a
// deadline beyond the new time, or has ended. A thread whose deadline has
// passed does not wait at all, so the ticks due run back to back on the
// tick thread while the advancing thread waits.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "tickclock.h"
#include "voktimersim.h"

namespace vok_clock {

namespace {

constexpr unsigned long long kMsPerSecond = 1000;
constexpr long long kNsPerMs = 1000000;

// The CTickClock of the calling thread, if it is a tick thread: a tick
// thread cannot wait for its own ticks.
thread_local CTickClock* t_pOwnClock = nullptr;

unsigned long long MsOf(const timespec& ts)
{
    return static_cast<unsigned long long>(ts.tv_sec) * kMsPerSecond +
           static_cast<unsigned long long>(ts.tv_nsec / kNsPerMs);
}

} // namespace

class CVirtualClock
{
public:
    // Never destroyed: the process-wide engine is released at exit, when the
    // static objects of this file may already be gone.
    static CVirtualClock& Instance()
    {
        static CVirtualClock* const s_pClock = new CVirtualClock;
        return *s_pClock;
    }

    // In a forked child only the forking thread lives on: the clock keeps its
    // time and forgets every other tick thread, and whatever those threads
    // held of its lock.
    static void ForkChild()
    {
        CVirtualClock& self = Instance();
        new (&self.m_mutex) std::mutex;
        new (&self.m_cvTime) std::condition_variable;
        new (&self.m_cvSettled) std::condition_variable;
        self.m_nPendingStarts = 0;
        self.m_bAdvancing = false;
        self.m_pClocks = t_pOwnClock;
        if (t_pOwnClock != nullptr)
            t_pOwnClock->m_pNext = nullptr;
    }

    void Expect()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
        clock.m_pNext = m_pClocks;
        m_pClocks = &clock;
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

    bool SleepUntil(CTickClock& clock, unsigned long long nDueMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        clock.m_nDueMs = nDueMs;
        if (nDueMs > m_nNowMs && clock.m_bRun) {
            clock.m_bSleeping = true;
            m_cvSettled.notify_all();
            m_cvTime.wait(lock, [&] { return m_nNowMs >= nDueMs || !clock.m_bRun; });
            clock.m_bSleeping = false;
        }
        return m_nNowMs >= nDueMs;
    }

    void Advance(unsigned long nMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // One advance at a time, and never ahead of a thread that is starting.
        m_cvSettled.wait(lock, [this] { return !m_bAdvancing && m_nPendingStarts == 0; });
        m_bAdvancing = true;
        m_nNowMs += nMs;
        m_cvTime.notify_all();
        m_cvSettled.wait(lock, [this] { return AllSettled(); });
        m_bAdvancing = false;
        m_cvSettled.notify_all();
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
    CVirtualClock() { pthread_atfork(nullptr, nullptr, ForkChild); }

    bool AllSettled() const
    {
        if (m_nPendingStarts != 0)
            return false;
        for (const CTickClock* pClock = m_pClocks; pClock != nullptr; pClock = pClock->m_pNext) {
            if (!pClock->m_bSleeping || pClock->m_nDueMs <= m_nNowMs)
                return false;
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cvTime;    // tick threads: the time moved or a run flag was cleared
    std::condition_variable m_cvSettled; // advances: a thread slept, started or ended; an advance ended
    unsigned long long m_nNowMs = 0;
    int m_nPendingStarts = 0;
    bool m_bAdvancing = false;
    CTickClock* m_pClocks = nullptr;
};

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
    : m_bRun(bRun), m_nDueMs(0), m_bSleeping(false), m_pNext(nullptr)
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
    if (vok_clock::t_pOwnClock != nullptr)
        return 0;
    vok_clock::CVirtualClock::Instance().Advance(ms);
    return 1;
}

unsigned long long VokTimerNow(void)
{
    return vok_clock::CVirtualClock::Instance().Now();
}

} // extern "C"
