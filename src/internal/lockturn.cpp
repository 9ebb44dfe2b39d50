// lockturn.cpp - the hand-over of an engine's lock to waiting callers
// (lockturn.h).
#include "internal/lockturn.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/sidecar.h"

namespace vok_turn {

namespace {

// The futex word is the atomic's own storage (lock-free, same size).
int* FutexWord(std::atomic<unsigned int>& word)
{
    static_assert(sizeof(std::atomic<unsigned int>) == sizeof(int), "a futex word is an int");
    return reinterpret_cast<int*>(&word);
}

void SleepWhile(std::atomic<unsigned int>& word, unsigned int nSeen)
{
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, static_cast<int>(nSeen), nullptr, nullptr, 0);
}

void WakeAll(std::atomic<unsigned int>& word)
{
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

// Only the holder of the ticket being served moves m_nServed on, once it
// has the lock. Its store and the load of the tickets or the flag after
// it, against a newcomer's draw and load of m_nServed (or the hand-over's
// store of the flag and load of m_nServed), are each a store and a load on
// both sides in the single total order: either the later waiter sees its
// turn, or this one sees it and wakes it.
void CLockTurn::LockWaiting(CLocalMutex& mutex)
{
    const unsigned int nTicket = m_nTickets.fetch_add(1, std::memory_order_seq_cst);
    for (unsigned int nServed; (nServed = m_nServed.load(std::memory_order_seq_cst)) != nTicket;)
        SleepWhile(m_nServed, nServed);
    mutex.Lock();
    m_nServed.store(nTicket + 1, std::memory_order_seq_cst);
    if (m_nTickets.load(std::memory_order_seq_cst) != nTicket + 1 || m_bHandingOver.load(std::memory_order_seq_cst))
        WakeAll(m_nServed);
}

// Waits until every ticket drawn before the boundary has had the lock: the
// ones drawn meanwhile are let in at the next boundary, so a steady stream
// of callers slows the tick down but never stops it. The tickets count on
// past any wrap: the difference says how many are still owed.
void CLockTurn::HandOver()
{
    const unsigned int nLast = m_nTickets.load(std::memory_order_seq_cst);
    m_bHandingOver.store(true, std::memory_order_seq_cst);
    for (;;) {
        const unsigned int nServed = m_nServed.load(std::memory_order_seq_cst);
        if (static_cast<int>(nLast - nServed) <= 0)
            break;
        SleepWhile(m_nServed, nServed);
    }
    m_bHandingOver.store(false, std::memory_order_relaxed);
}

void LockInTurn(const void* pEngine, CLocalMutex& mutex)
{
    if (vok_sidecar::CSidecar* pSidecar = vok_sidecar::Find(pEngine))
        pSidecar->m_turn.LockWaiting(mutex);
    else
        mutex.Lock();
}

} // namespace vok_turn
