// lockturn.h - an engine's lock taken in turns: a thread that waits for the
// lock gets it at the tick thread's next record boundary, however far
// behind the tick is.
//
// The tick thread takes and drops the lock once per record. The platform
// mutex is not fair: a caller woken by one unlock finds the lock taken
// again for the next record, and while the tick catches up (a callback
// slower than the tick) it can lose record after record for seconds. So a
// caller that finds the lock taken draws a ticket, in the engine's turn
// (kept outside the engine, in its sidecar: sidecar.h), and the waiters take the
// lock in the order of their tickets. The tick thread looks at the tickets
// after every record it unlocks: two relaxed loads while nobody waits;
// otherwise it waits until every ticket drawn before that boundary has had
// the lock before it takes it again. A ticket names one waiter, so a caller
// that was served and calls again, or a newcomer, draws a later ticket and
// cannot stand in for a waiter that is still asleep: however many callers
// there are, each waits at most for the record in progress, whose longest
// part is one timer callback, and for the waiters ahead of it. A thread
// that holds the lock already, a timer callback calling its own engine,
// gets it again at once and draws no ticket.
//
// Thread-safety: CCallerLock on any thread, CRecordLock on the engine's
// tick thread only (it must not count itself as waiting for its own
// hand-over). ForkChild in a forked child, where no waiter survived.
#ifndef VOKTIMER_LOCKTURN_H
#define VOKTIMER_LOCKTURN_H

#include <atomic>

#include "mutex.h"

namespace vok_turn {

class CLockTurn
{
public:
    // The tick thread after each record it unlocked.
    void LetWaitersIn()
    {
        if (m_nTickets.load(std::memory_order_relaxed) != m_nServed.load(std::memory_order_relaxed))
            HandOver();
    }
    // A caller whose try found the lock taken: waits for it, in turn.
    void LockWaiting(CLocalMutex& mutex);
    // The waiters of the parent are not in the child.
    void ForkChild()
    {
        m_nTickets.store(0, std::memory_order_relaxed);
        m_nServed.store(0, std::memory_order_relaxed);
        m_bHandingOver.store(false, std::memory_order_relaxed);
    }

private:
    void HandOver();

    std::atomic<unsigned int> m_nTickets{0}; // drawn so far; the next one is this
    // Tickets that have had the lock, in order: the next waiter's ticket.
    // The waiters and the hand-over sleep on it.
    std::atomic<unsigned int> m_nServed{0};
    std::atomic<bool> m_bHandingOver{false};
};

// Takes pEngine's lock for a caller whose try found it taken: in the
// engine's turn, or plainly for an engine that never ticked, which has no
// turn and whose lock only callers take.
void LockInTurn(const void* pEngine, CLocalMutex& mutex);

// Takes pEngine's lock for a caller: at once when it is free or already
// the caller's, otherwise in turn.
inline void Lock(const void* pEngine, CLocalMutex& mutex)
{
    if (!mutex.TryLock())
        LockInTurn(pEngine, mutex);
}

// A caller's hold of an engine's lock.
class CCallerLock
{
public:
    CCallerLock(const void* pEngine, CLocalMutex& mutex) : m_mutex(mutex) { Lock(pEngine, mutex); }
    ~CCallerLock() { m_mutex.Unlock(); }
    CCallerLock(const CCallerLock&) = delete;
    CCallerLock& operator=(const CCallerLock&) = delete;

private:
    CLocalMutex& m_mutex;
};

// The tick thread's hold of its engine's lock around one record; the
// waiting callers go first when it ends.
class CRecordLock
{
public:
    CRecordLock(CLocalMutex& mutex, CLockTurn& turn) : m_mutex(mutex), m_turn(turn) { m_mutex.Lock(); }
    ~CRecordLock()
    {
        m_mutex.Unlock();
        m_turn.LetWaitersIn();
    }
    CRecordLock(const CRecordLock&) = delete;
    CRecordLock& operator=(const CRecordLock&) = delete;

private:
    CLocalMutex& m_mutex;
    CLockTurn& m_turn;
};

} // namespace vok_turn

#endif // VOKTIMER_LOCKTURN_H
