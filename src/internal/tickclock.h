// tickclock.h - the tick thread's clock: the start time and the sleep to
// each deadline.
//
// The shipped library files read CLOCK_MONOTONIC and sleep on it; here that
// is all inline, so the tick thread compiles to the two platform calls and
// the hooks to nothing. The virtual-time build (VOKTIMER_SIM=1, the file
// libvoktimersim) defines the same names in simclock.cpp over one
// process-wide virtual clock that tests move with VokTimerAdvance
// (voktimersim.h).
//
// The tick thread constructs a CTickClock on its stack, which reads the
// start time, and calls SleepUntil with each deadline; a false result ends
// the thread without a tick. Initialize calls Expect just before it starts a
// tick thread and Cancel when the start failed; Release calls Wake right
// after it cleared the run flag. After each tick the virtual-time build's
// trace samples the engine (simtrace.h), reading the tick's place in
// virtual time from the clock. NowNs is the clock's time in ns, for the
// tick's figures; in the virtual-time build a tick thread reads the time of
// its tick in progress there (as VokTimerNow does), so its ticks take no
// time.
//
// Thread-safety: a CTickClock belongs to the tick thread that constructed
// it; Expect and Cancel are called by the thread that initialises an
// engine, Wake by the one that releases it, NowNs on any thread.
#ifndef VOKTIMER_TICKCLOCK_H
#define VOKTIMER_TICKCLOCK_H

#include <errno.h>
#include <time.h>

#include <atomic>

#ifndef VOKTIMER_SIM
#define VOKTIMER_SIM 0
#endif

namespace vok_clock {

// A time of the monotonic clock (or of the virtual one) in ns.
inline unsigned long long NsOf(const timespec& ts)
{
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
}

#if VOKTIMER_SIM

void Expect();
void Cancel();
void Wake();
unsigned long long NowNs();
// The clock's hook in the process's life (lifecycle.cpp): in a forked
// child, it keeps its time and forgets every tick thread but the forking one.
void ForkChild();

class CVirtualClock;

// Registers the calling thread with the virtual clock while it lives. The
// tick thread sleeps until an advance hands it the tick due at the deadline
// (true) or until its run flag is cleared before that (false).
class CTickClock
{
public:
    CTickClock(const std::atomic<bool>& bRun, timespec& tsStart);
    ~CTickClock();
    CTickClock(const CTickClock&) = delete;
    CTickClock& operator=(const CTickClock&) = delete;

    bool SleepUntil(const timespec& tsDueTime);

    // The tick last handed to this clock, for the trace (simtrace.h): the
    // order of its engine's Initialize among the others, from 0, the
    // virtual time of the registration and the tick's deadline, in ms.
    unsigned long long Serial() const { return m_nSerial; }
    unsigned long long StartMs() const { return m_nStartMs; }
    unsigned long long DueMs() const { return m_nDueMs; }

private:
    friend class CVirtualClock;

    const std::atomic<bool>& m_bRun;
    unsigned long long m_nDueMs;
    unsigned long long m_nStartMs; // the virtual time of the registration
    unsigned long long m_nSerial;  // the order of the engines' Initialize calls, from 0
    bool m_bSleeping;
    bool m_bGranted; // an advance handed this clock the tick due at m_nDueMs
    CTickClock* m_pNext;
};

#else

// Inlined at every optimisation level, so that even the unoptimised
// diagnostic file makes no call and has no symbol for them.
#define VOK_CLOCK_INLINE [[gnu::always_inline]] inline

VOK_CLOCK_INLINE void Expect()
{
}
VOK_CLOCK_INLINE void Cancel()
{
}
VOK_CLOCK_INLINE void Wake()
{
}
VOK_CLOCK_INLINE unsigned long long NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return NsOf(ts);
}

class CTickClock
{
public:
    VOK_CLOCK_INLINE CTickClock(const std::atomic<bool>&, timespec& tsStart)
    {
        clock_gettime(CLOCK_MONOTONIC, &tsStart);
    }
    CTickClock(const CTickClock&) = delete;
    CTickClock& operator=(const CTickClock&) = delete;

    // Repeated to the same deadline while interrupted, so that a signal
    // never makes a tick early; any other failure lets the tick run at once.
    VOK_CLOCK_INLINE bool SleepUntil(const timespec& tsDueTime)
    {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tsDueTime, nullptr) == EINTR) {
        }
        return true;
    }
};

#undef VOK_CLOCK_INLINE

#endif

} // namespace vok_clock

#endif // VOKTIMER_TICKCLOCK_H
