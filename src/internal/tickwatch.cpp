// tickwatch.cpp - the watchdog's supervising thread and its trips
// (tickwatch.h).
#include "internal/tickwatch.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>

#include "internal/engine.h"
#include "internal/sidecar.h"
#include "internal/tickclock.h"
#include "internal/trace.h"

namespace vok_watch {

namespace {

// The engine whose supervising thread the calling thread is, if any.
thread_local const void* t_pWatchEngine = nullptr;

// The virtual-time file's trips all come from its tick threads.
constexpr bool kVirtual = VOKTIMER_SIM != 0;
[[maybe_unused]] constexpr unsigned long long kNsPerUs = 1000;
[[maybe_unused]] constexpr unsigned long long kNsPerMs = 1000000;

// Undoes Pack: bits 0 to 11 of the word hold the number, bits 12 to 15 the step and the rest the
// tick. Tick 5 with number 3 is 5 << 16, the step << 12 and 3 or'ed together.
constexpr VokTimerStep StepOf(unsigned long long nPosition)
{
    return static_cast<VokTimerStep>((nPosition >> 12) & 0xf);
}

// Pack masks -1 to 0xfff, which is turned back into -1 here. The numbers that survive the round
// trip are therefore 0 to 4094.
constexpr int NumberOf(unsigned long long nPosition)
{
    const int nNumber = static_cast<int>(nPosition & 0xfff);
    return nNumber == 0xfff ? -1 : nNumber;
}

timespec TimespecOf(unsigned long long nNs)
{
    return {static_cast<time_t>(nNs / 1000000000ULL), static_cast<long>(nNs % 1000000000ULL)};
}

// The diagnostic line of a trip; nothing at all in the quiet files.
void TraceTrip(const VOK_TIMER_WATCHDOG_EVENT& event, unsigned long long nTimeNs)
{
#if VOKTIMER_DIAGNOSTIC
    if (!event.bStuck) {
        VOK_TRACE("CVokTimer::Watchdog: tick %llu ended the ticks in a row that worked longer than %llu ms!",
                  event.nTick, nTimeNs / kNsPerMs);
        return;
    }
    char szWhere[32];
    switch (event.step) {
    case VTS_Pulse:
        std::snprintf(szWhere, sizeof szWhere, "pulse %d's callback", event.nNumber);
        break;
    case VTS_Timer:
        std::snprintf(szWhere, sizeof szWhere, "timer %d's callback", event.nNumber);
        break;
    case VTS_Scan:
        std::snprintf(szWhere, sizeof szWhere, "the scan");
        break;
    case VTS_Dispatch:
        std::snprintf(szWhere, sizeof szWhere, "the dispatch");
        break;
    default:
        std::snprintf(szWhere, sizeof szWhere, "the countdown");
        break;
    }
    VOK_TRACE("CVokTimer::Watchdog: tick %llu still running after %llu us, in %s!", event.nTick,
              event.nRunNs / kNsPerUs, szWhere);
#else
    (void)event, (void)nTimeNs;
#endif
}

} // namespace

// Runs on the tick thread and takes the mutex only inside Trip, so a tick that causes no trip
// costs a few atomic operations.
void CWatchSlot::End(unsigned long long nWorkNs)
{
    const unsigned long long nPosition = m_nPosition.load(std::memory_order_relaxed);
    // Keeps the tick number and replaces the low 16 bits with VTS_None, which tells the
    // supervising thread that no tick is running, so the idle time until the next one is not
    // counted.
    m_nPosition.store((nPosition >> kTickShift) << kTickShift | Pack(0, VTS_None, -1), std::memory_order_release);
    // A tick that worked exactly the watchdog time still counts as within it. It breaks the row
    // and re-arms the watchdog after a trip.
    if (nWorkNs <= m_nTimeNs.load(std::memory_order_relaxed)) {
        m_nInARow = 0;
        // Loads before storing, so that the usual tick does not write to a cache line the
        // supervising thread reads too.
        if (m_bTripped.load(std::memory_order_relaxed))
            m_bTripped.store(false, std::memory_order_relaxed);
        return;
    }
    // With a sensitivity of 3, the first two late ticks give counts 1 and 2 and return, and the
    // third trips. The increment comes first in the condition, so late ticks are counted even
    // while a trip is in force, including the end of a tick already reported as stuck.
    if (++m_nInARow < m_nSensitivity.load(std::memory_order_relaxed) || m_bTripped.load(std::memory_order_relaxed))
        return;
    VOK_TIMER_WATCHDOG_EVENT event{};
    event.nTick = nPosition >> kTickShift;
    event.nRunNs = nWorkNs;
    event.step = VTS_None;
    event.nNumber = -1;
    event.bStuck = 0;
    Trip(event);
}

// Whether the running tick passes time x sensitivity within the spend.
void CWatchSlot::Spend(unsigned long long nFromNs, unsigned long long nNs)
{
    // A position of 0 means no tick has been published since the supervising thread was started,
    // and VTS_None that the last one has ended.
    const unsigned long long nPosition = m_nPosition.load(std::memory_order_relaxed);
    if (m_bTripped.load(std::memory_order_relaxed) || nPosition == 0 || StepOf(nPosition) == VTS_None)
        return;
    const unsigned long long nBeginNs = m_nBeginNs.load(std::memory_order_relaxed);
    const unsigned long long nLimitNs =
        m_nTimeNs.load(std::memory_order_relaxed) * m_nSensitivity.load(std::memory_order_relaxed);
    const unsigned long long nRunNs = nFromNs - nBeginNs;
    // Trips only in the spend that crosses the limit. With a time of 10 ms and a sensitivity of 3
    // the limit is 30 ms: a tick at 25 ms that spends 10 ms trips, one that only reaches 30 ms
    // does not, and one already past 30 ms is left alone.
    if (nRunNs + nNs <= nLimitNs || nRunNs > nLimitNs)
        return;
    VOK_TIMER_WATCHDOG_EVENT event{};
    event.nTick = nPosition >> kTickShift;
    // Reports the limit itself, the virtual moment of the trip, and not the run time at the end of
    // the spend.
    event.nRunNs = nLimitNs;
    event.step = StepOf(nPosition);
    event.nNumber = NumberOf(nPosition);
    event.bStuck = 1;
    Trip(event);
}

// The tick thread's trip: handed to the supervising thread; in the
// virtual-time file it waits for the reaction, so that the advance does.
bool CWatchSlot::Trip(const VOK_TIMER_WATCHDOG_EVENT& event)
{
    pthread_mutex_lock(&m_mutex);
    // Checked again under the mutex, because the supervising thread may have tripped, or the
    // watchdog been removed, since the caller looked. Without a thread nobody would take
    // m_pending.
    const bool bTrips = m_bThread && m_config.pfnReaction != nullptr && !m_bTripped.load(std::memory_order_relaxed);
    if (bTrips) {
        m_bTripped.store(true, std::memory_order_relaxed);
        m_pending = event;
        m_pending.cbSize = sizeof m_pending;
        m_pending.pEngine = m_pEngine;
        m_pending.nTrips = ++m_nTrips;
        m_bPending = true;
        TraceTrip(m_pending, m_config.nTimeNs);
        pthread_cond_broadcast(&m_cvWake);
        if constexpr (kVirtual)
            WaitForReaction();
    }
    pthread_mutex_unlock(&m_mutex);
    return bTrips;
}

void CWatchSlot::WaitForReaction()
{
    // Run clears m_bPending and React sets m_bReacting under one hold of the mutex, so no gap
    // between them can end this wait early. Testing m_bThread lets it end when the thread is
    // stopped with an event still pending.
    while ((m_bPending || m_bReacting) && m_bThread)
        pthread_cond_wait(&m_cvDone, &m_mutex);
}

// Unlocked around the call: the reaction may set or remove the watchdog.
// Forced unwinding (a thread cancelled) passes; any other exception is
// contained.
void CWatchSlot::React(VOK_TIMER_WATCHDOG_EVENT& event)
{
    // A copy, because Set may replace m_config while the mutex is released for the call.
    const CConfig config = m_config;
    m_bReacting = true;
    pthread_mutex_unlock(&m_mutex);
    try {
        config.pfnReaction(&event, config.pContext);
    } catch (abi::__forced_unwind&) {
        // glibc aborts the process if a handler swallows the unwinding of a cancelled thread.
        throw;
    } catch (...) {
        VOK_TRACE("CVokTimer::Watchdog: the reaction threw, ignored!");
    }
    pthread_mutex_lock(&m_mutex);
    m_bReacting = false;
    pthread_cond_broadcast(&m_cvDone);
}

void* CWatchSlot::Supervise(void* pParam)
{
    CWatchSlot& self = *static_cast<CWatchSlot*>(pParam);
    t_pWatchEngine = self.m_pEngine;
    // Linux allows 15 characters for a thread name; a longer one would be refused.
    pthread_setname_np(pthread_self(), "voktimer-wd");
    self.Run();
    t_pWatchEngine = nullptr;
    return nullptr;
}

// With the mutex held, but for the reactions. A running tick is looked at
// again exactly when it would pass time x sensitivity; otherwise once every
// watchdog time. The virtual-time file's trips all come from its tick
// threads, so there it only waits for them.
void CWatchSlot::Run()
{
    // A reaction may fork, and in the child this loop goes on with the same nPid but a different
    // getpid(), which ends it.
    const pid_t nPid = getpid();
    pthread_mutex_lock(&m_mutex);
    while (!m_bStop && getpid() == nPid) {
        // Tested before each wait: a trip handed over while a reaction ran without the mutex was
        // broadcast to nobody, and only the flag still tells of it.
        if (m_bPending) {
            m_bPending = false;
            // Copied, because a new trip may overwrite m_pending while the reaction is using its
            // event.
            VOK_TIMER_WATCHDOG_EVENT event = m_pending;
            React(event);
            continue;
        }
        if (kVirtual || m_config.pfnReaction == nullptr) {
            pthread_cond_wait(&m_cvWake, &m_mutex);
            continue;
        }
        const unsigned long long nNowNs = vok_clock::NowNs();
        const unsigned long long nLimitNs = m_config.nTimeNs * m_config.nSensitivity;
        // The default wake-up, one watchdog time ahead, is soon enough for a tick that begins
        // after this look: with a time of 10 ms and a sensitivity of 1, a tick begun 1 ms from now
        // passes its limit at 11 ms, after the wake-up at 10 ms.
        unsigned long long nWakeNs = nNowNs + m_config.nTimeNs;
        const unsigned long long nPosition = m_nPosition.load(std::memory_order_acquire);
        const unsigned long long nBeginNs = m_nBeginNs.load(std::memory_order_relaxed);
        // The begin time is a separate word, so the position is read on both sides of it. If the
        // tick number changed in between, the begin time may belong to another tick and nothing is
        // judged this round. A changed step does no harm, as the tick's begin stays the same.
        const bool bSame = m_nPosition.load(std::memory_order_acquire) >> kTickShift == nPosition >> kTickShift;
        if (nPosition != 0 && bSame && StepOf(nPosition) != VTS_None && !m_bTripped.load(std::memory_order_relaxed)) {
            if (nNowNs - nBeginNs > nLimitNs) {
                // Set before React releases the mutex, so that the tick thread's Trip finds it and
                // does not report the same failure again.
                m_bTripped.store(true, std::memory_order_relaxed);
                VOK_TIMER_WATCHDOG_EVENT event{sizeof event,
                                               m_pEngine,
                                               nPosition >> kTickShift,
                                               nNowNs - nBeginNs,
                                               StepOf(nPosition),
                                               NumberOf(nPosition),
                                               1,
                                               ++m_nTrips};
                TraceTrip(event, m_config.nTimeNs);
                React(event);
                // The reaction may have changed the configuration or asked for a stop, so
                // everything is read afresh.
                continue;
            }
            // The first nanosecond at which the test above holds: with a begin of 100 and a limit
            // of 30 it wakes at 131, where 31 > 30.
            nWakeNs = nBeginNs + nLimitNs + 1;
        }
        const timespec tsWake = TimespecOf(nWakeNs);
        // The deadline is absolute, so a spurious or early wake-up only leads to another look with
        // a newly computed deadline.
        pthread_cond_clockwait(&m_cvWake, &m_mutex, CLOCK_MONOTONIC, &tsWake);
    }
    pthread_mutex_unlock(&m_mutex);
}

// The thread starts with every signal blocked, as the tick thread does.
int CWatchSlot::StartLocked()
{
    // Having nothing to start counts as success, which lets Set and Start call this without
    // checking the state themselves.
    if (m_bThread || m_config.pfnReaction == nullptr || m_pEngine == nullptr)
        return 0;
    // Clears what an earlier run left behind, so that an old position or count cannot cause a trip
    // in the new one.
    m_nPosition.store(0, std::memory_order_relaxed);
    m_nInARow = 0;
    m_bTripped.store(false, std::memory_order_relaxed);
    m_bStop = false;
    m_bPending = false;
    pthread_attr_t attr;
    if (int nError = pthread_attr_init(&attr))
        return nError;
    sigset_t all;
    sigfillset(&all);
    int nError = pthread_attr_setsigmask_np(&attr, &all);
    // The caller holds the mutex, so the new thread blocks at the top of Run until m_bThread and
    // m_bWatched are set.
    if (nError == 0)
        nError = pthread_create(&m_thread, &attr, Supervise, this);
    pthread_attr_destroy(&attr);
    if (nError != 0)
        return nError;
    m_bThread = true;
    m_bWatched.store(true, std::memory_order_relaxed);
    return 0;
}

// The reaction in progress returns first; one that calls this on its own
// thread (a removal from the reaction) leaves the thread to Release.
void CWatchSlot::StopLocked()
{
    m_bWatched.store(false, std::memory_order_relaxed);
    // A thread cannot join itself. m_bThread stays true in that case, so a later stop from another
    // thread still joins it.
    if (!m_bThread || IsOwnThread())
        return;
    m_bStop = true;
    pthread_cond_broadcast(&m_cvWake);
    const pthread_t thread = m_thread;
    // Run needs the mutex to return from its wait and see m_bStop, so joining with it held would
    // never end. Callers must expect the slot's state to have changed across this call.
    pthread_mutex_unlock(&m_mutex);
    pthread_join(thread, nullptr);
    pthread_mutex_lock(&m_mutex);
    m_bThread = false;
    m_bStop = false;
    // Wakes a tick thread in WaitForReaction, whose condition also depends on m_bThread.
    pthread_cond_broadcast(&m_cvDone);
}

// The tick thread reads the time and the sensitivity without the mutex.
void CWatchSlot::Configure(const CConfig& config)
{
    m_config = config;
    m_nTimeNs.store(config.nTimeNs, std::memory_order_relaxed);
    m_nSensitivity.store(config.nSensitivity, std::memory_order_relaxed);
}

// While the engine is not running a new watchdog is only stored, and Start brings it into effect
// later. A removal stops the thread whatever bRunning says.
int CWatchSlot::Set(const void* pEngine, const CConfig& config, bool bRunning)
{
    pthread_mutex_lock(&m_mutex);
    const CConfig before = m_config;
    Configure(config);
    int nError = 0;
    if (config.pfnReaction == nullptr) {
        StopLocked();
    } else if (bRunning) {
        m_pEngine = pEngine;
        nError = StartLocked();
        // A thread that could not be started leaves the previous configuration in force. On
        // success m_bWatched is set even if StartLocked found a thread running, since a removal
        // from within the reaction clears the flag but keeps the thread.
        if (nError != 0)
            Configure(before);
        else
            m_bWatched.store(true, std::memory_order_relaxed);
        // Ends the wait in Run, whose deadline was computed from the old time and sensitivity.
        pthread_cond_broadcast(&m_cvWake);
    }
    pthread_mutex_unlock(&m_mutex);
    return nError;
}

int CWatchSlot::Start(const void* pEngine)
{
    pthread_mutex_lock(&m_mutex);
    // Stored even when no reaction is set and no thread starts.
    m_pEngine = pEngine;
    const int nError = StartLocked();
    pthread_mutex_unlock(&m_mutex);
    return nError;
}

void CWatchSlot::Stop()
{
    pthread_mutex_lock(&m_mutex);
    StopLocked();
    pthread_mutex_unlock(&m_mutex);
}

void CWatchSlot::Forget()
{
    // Stop takes the mutex itself, so it has to come before the lock below. Once it has returned,
    // the fields can be reset without a reaction reading them halfway, unless the caller is that
    // reaction's own thread.
    Stop();
    pthread_mutex_lock(&m_mutex);
    Configure(CConfig());
    m_pEngine = nullptr;
    m_nTrips = 0;
    pthread_mutex_unlock(&m_mutex);
}

// Writes nothing; the supervising thread did not survive the fork (unless
// it forked, from a reaction: it then ends when the reaction returns).
void CWatchSlot::ForkChild()
{
    // The mutex may have been held at the fork by a thread that does not exist in the child, so it
    // is made anew, not unlocked. The configuration, the engine and the trip count are kept, so
    // that a later Start in the child can watch again.
    m_mutex = PTHREAD_MUTEX_INITIALIZER;
    m_cvWake = PTHREAD_COND_INITIALIZER;
    m_cvDone = PTHREAD_COND_INITIALIZER;
    m_bWatched.store(false, std::memory_order_relaxed);
    m_bThread = false;
    m_bStop = false;
    m_bPending = false;
    m_bReacting = false;
}

bool CWatchSlot::IsOwnThread() const
{
    // m_thread means something only while m_bThread is true; before that it is just
    // zero-initialised or names a thread already joined.
    return m_bThread && pthread_equal(m_thread, pthread_self());
}

void Spend(unsigned long long nFromNs, unsigned long long nNs)
{
    if (t_pTickEngine == nullptr)
        return;
    // The slot exists from the first SetWatchdog on, even after a removal, so Watched() decides
    // whether the spend matters.
    if (CWatchSlot* pSlot = Find(t_pTickEngine); pSlot != nullptr && pSlot->Watched())
        pSlot->Spend(nFromNs, nNs);
}

CWatchSlot& Claim(vok_sidecar::CSidecar& sidecar)
{
    if (CWatchSlot* pSlot = sidecar.m_pWatch.load(std::memory_order_acquire))
        return *pSlot;
    CWatchSlot* const pNew = new CWatchSlot;
    CWatchSlot* pSeen = nullptr;
    // Two threads may both get here; one installs its slot and the other deletes its own and uses
    // the winner's, which the failed exchange has put into pSeen. The release half of the ordering
    // makes the constructed slot visible to the acquire loads here and in Find.
    if (sidecar.m_pWatch.compare_exchange_strong(pSeen, pNew, std::memory_order_acq_rel))
        return *pNew;
    delete pNew;
    return *pSeen;
}

CWatchSlot* Find(const void* pEngine)
{
    vok_sidecar::CSidecar* const pSidecar = vok_sidecar::Find(pEngine);
    // Null stands both for an engine without a sidecar and for a sidecar without a watchdog slot.
    return pSidecar != nullptr ? pSidecar->m_pWatch.load(std::memory_order_acquire) : nullptr;
}

const void* WatchedEngineOfThisThread()
{
    return t_pWatchEngine;
}

} // namespace vok_watch
