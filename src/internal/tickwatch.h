// tickwatch.h - the watchdog of a tick thread (VokTimerSetWatchdog): a
// watchdog time and a sensitivity, and a reaction that runs on a
// supervising thread of its own when the task fails them.
//
// It trips when `sensitivity` ticks in a row have each worked longer than
// the time (seen by the tick thread at each tick's end), and when one tick
// has been running for longer than time x sensitivity (seen by the
// supervising thread while that tick is still running). After a trip it
// counts on but trips again only once a tick has ended within the time.
//
// The tick thread publishes where it is: one word per step boundary (the
// tick's start, each callback's start and end, the scan), each a relaxed
// store to a line that only it writes, and only while a watchdog is set;
// without one it reads one flag per tick. The supervising thread reads the
// word once per wake-up: at most one every watchdog time, and exactly when a
// running tick would pass time x sensitivity. It never takes the engine's
// lock, which a stuck timer callback holds.
//
// In the virtual-time file the supervising thread has no clock of its own:
// a trip falls at a virtual time, at a tick's end or within a callback's
// VokTimerSpend, and the tick thread waits there until the reaction has
// returned, so that a run is the same on every machine.
//
// The slot is made by the engine's first SetWatchdog and found through its
// sidecar (sidecar.h), which keeps it while the library is loaded;
// its supervising thread runs from Initialize (or the SetWatchdog that comes
// while the engine runs) until Release.
//
// Thread-safety: Begin, At, End and Spend belong to the tick thread; Set,
// Start and Stop take the slot's own mutex and are called with the
// engine's Initialize/Release discipline; ForkChild as lifecycle.cpp calls
// it.
#ifndef VOKTIMER_TICKWATCH_H
#define VOKTIMER_TICKWATCH_H

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "voktimer.h"

namespace vok_sidecar {
struct CSidecar;
}

namespace vok_watch {

// A reaction and when it runs; no reaction: no watchdog.
struct CConfig
{
    unsigned long long nTimeNs = 0;
    unsigned int nSensitivity = 0;
    pfnWATCHDOGCALLBACK pfnReaction = nullptr;
    void* pContext = nullptr;
};

class CWatchSlot
{
public:
    CWatchSlot() = default;
    CWatchSlot(const CWatchSlot&) = delete;
    CWatchSlot& operator=(const CWatchSlot&) = delete;

    // ---- the tick thread
    // Whether to publish this tick: one relaxed load.
    bool Watched() const { return m_bWatched.load(std::memory_order_relaxed); }
    void Begin(unsigned long long nTick, unsigned long long nBeginNs)
    {
        m_nBeginNs.store(nBeginNs, std::memory_order_relaxed);
        m_nPosition.store(Pack(nTick, VTS_Countdown, -1), std::memory_order_release);
    }
    void At(VokTimerStep step, int nNumber)
    {
        const unsigned long long nTick = m_nPosition.load(std::memory_order_relaxed) >> kTickShift;
        m_nPosition.store(Pack(nTick, step, nNumber), std::memory_order_release);
    }
    // The tick's work is done: counts it, and trips for ticks in a row.
    void End(unsigned long long nWorkNs);
    // The virtual-time file's VokTimerSpend: the tick thread's clock moves
    // on from nFromNs by nNs; a stuck trip within it comes at its time.
    void Spend(unsigned long long nFromNs, unsigned long long nNs);

    // ---- the engine
    // Sets or (no reaction) removes the watchdog; with a tick thread
    // running, starts or stops the supervising thread. 0 or the error.
    int Set(const void* pEngine, const CConfig& config, bool bRunning);
    // Initialize, its tick thread started: the supervising thread, if set.
    int Start(const void* pEngine);
    // Release, its tick thread joined: the supervising thread ends, after a
    // reaction that runs.
    void Stop();
    // The destroyed engine's watchdog goes.
    void Forget();
    // Only the forking thread is left in a child: no supervising thread.
    void ForkChild();
    // Whether the calling thread is this slot's supervising thread.
    bool IsOwnThread() const;

private:
    static constexpr int kTickShift = 16;
    static constexpr unsigned long long Pack(unsigned long long nTick, VokTimerStep step, int nNumber)
    {
        return nTick << kTickShift | static_cast<unsigned long long>(step) << 12 |
               static_cast<unsigned long long>(nNumber & 0xfff);
    }

    static void* Supervise(void* pParam);
    void Run();
    bool Trip(const VOK_TIMER_WATCHDOG_EVENT& event);
    void React(VOK_TIMER_WATCHDOG_EVENT& event);
    void WaitForReaction();
    int StartLocked();
    void Configure(const CConfig& config);
    void StopLocked();

    // What the tick thread publishes, alone on its line.
    alignas(64) std::atomic<unsigned long long> m_nPosition{0};
    std::atomic<unsigned long long> m_nBeginNs{0};
    // The tick thread's own count of ticks in a row over the time, and
    // its copy of the time and the sensitivity.
    unsigned int m_nInARow = 0;
    std::atomic<unsigned long long> m_nTimeNs{0};
    std::atomic<unsigned int> m_nSensitivity{0};
    alignas(64) std::atomic<bool> m_bWatched{false};
    // Set by a trip, cleared by the first tick that ends within the time.
    std::atomic<bool> m_bTripped{false};

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    // The supervising thread: an event, a change, the end (on the monotonic
    // clock, with pthread_cond_clockwait).
    pthread_cond_t m_cvWake = PTHREAD_COND_INITIALIZER;
    // The virtual-time file's tick thread: the reaction returned.
    pthread_cond_t m_cvDone = PTHREAD_COND_INITIALIZER;
    const void* m_pEngine = nullptr;
    CConfig m_config;
    pthread_t m_thread{};
    bool m_bThread = false; // m_thread runs
    bool m_bStop = false;
    bool m_bPending = false; // m_pending waits for the supervising thread
    bool m_bReacting = false;
    unsigned int m_nTrips = 0;
    VOK_TIMER_WATCHDOG_EVENT m_pending{};
};

// The watchdog slot of an engine's sidecar, made now if it had none
// (std::bad_alloc).
CWatchSlot& Claim(vok_sidecar::CSidecar& sidecar);
// The slot of pEngine; null when it never had a watchdog.
CWatchSlot* Find(const void* pEngine);

// The virtual-time file's VokTimerSpend on a tick thread: its engine's
// watchdog sees the spend.
void Spend(unsigned long long nFromNs, unsigned long long nNs);
// Whether the calling thread is any engine's supervising thread, and
// whose: a Release from a reaction is refused like one from a callback.
const void* WatchedEngineOfThisThread();

} // namespace vok_watch

#endif // VOKTIMER_TICKWATCH_H
