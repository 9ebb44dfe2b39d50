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

// The count goes down before the served count goes up, so a hand-over that
// sees the waiters gone sees why. The flag and the served count are a
// store and a load on each side, in the single total order: either the
// tick thread sees this waiter served, or this waiter sees it sleeping.
void CLockTurn::LockWaiting(CLocalMutex& mutex)
{
    m_nWaiting.fetch_add(1, std::memory_order_relaxed);
    mutex.Lock();
    m_nWaiting.fetch_sub(1, std::memory_order_seq_cst);
    m_nServed.fetch_add(1, std::memory_order_seq_cst);
    if (m_bHandingOver.load(std::memory_order_seq_cst))
        WakeAll(m_nServed);
}

// Waits until as many waiters as there were have had the lock, or none is
// left: the ones that came meanwhile are let in at the next boundary, so a
// steady stream of callers slows the tick down but never stops it.
void CLockTurn::HandOver()
{
    const unsigned int nFirst = m_nServed.load(std::memory_order_seq_cst);
    const unsigned int nWaiting = static_cast<unsigned int>(m_nWaiting.load(std::memory_order_relaxed));
    m_bHandingOver.store(true, std::memory_order_seq_cst);
    for (;;) {
        const unsigned int nServed = m_nServed.load(std::memory_order_seq_cst);
        if (nServed - nFirst >= nWaiting || m_nWaiting.load(std::memory_order_seq_cst) == 0)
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
