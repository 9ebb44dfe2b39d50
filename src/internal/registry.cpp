// registry.cpp - the registry of every engine (registry.h).
#include "internal/registry.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "internal/engine.h"
#include "internal/mutexfork.h"
#include "internal/mutexkeep.h"
#include "internal/sidecar.h"

namespace {

// Every engine that exists, so that fork() can hold all their locks and
// the child can give them back. Engines are made and destroyed by static
// objects in any order, so the list is made with the first engine and goes
// only with the library itself, after every static destructor (Unload);
// engines that go after it have nothing to leave.
pthread_mutex_t g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<CVokTimer*>* g_pEngines = nullptr;

// The paused tick threads wait here until no fork is pending.
pthread_mutex_t g_pauseMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_pauseEnded = PTHREAD_COND_INITIALIZER;

} // namespace

std::atomic<int> CVokTimerRegistry::m_nForksPending{0};

void CVokTimerRegistry::Register(CVokTimer& self)
{
    pthread_mutex_lock(&g_registryMutex);
    if (g_pEngines == nullptr)
        g_pEngines = new std::vector<CVokTimer*>();
    g_pEngines->push_back(&self);
    pthread_mutex_unlock(&g_registryMutex);
}

void CVokTimerRegistry::Unregister(CVokTimer& self)
{
    pthread_mutex_lock(&g_registryMutex);
    if (g_pEngines != nullptr)
        g_pEngines->erase(std::find(g_pEngines->begin(), g_pEngines->end(), &self));
    pthread_mutex_unlock(&g_registryMutex);
}

// The run flag is read under the pause's mutex, and EndPause wakes the
// waiters under it, so a Release's wake-up is never lost.
void CVokTimerRegistry::WaitWhileForking(const CVokTimer& self)
{
    pthread_mutex_lock(&g_pauseMutex);
    while (m_nForksPending.load(std::memory_order_relaxed) != 0 && self.m_bProcessTimers)
        pthread_cond_wait(&g_pauseEnded, &g_pauseMutex);
    pthread_mutex_unlock(&g_pauseMutex);
}

void CVokTimerRegistry::EndPause()
{
    pthread_mutex_lock(&g_pauseMutex);
    pthread_cond_broadcast(&g_pauseEnded);
    pthread_mutex_unlock(&g_pauseMutex);
}

// The tick threads are asked to pause first: then only the ticks in
// progress, and other threads' operations, still take the locks. A timer
// callback may call into a second engine, so the locks are taken all or
// none, and the registry is let go between tries: the holder of one lock
// may be waiting for another, or for the registry.
void CVokTimerRegistry::Prepare()
{
    m_nForksPending.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        pthread_mutex_lock(&g_registryMutex);
        if (TryLockAll())
            return;
        pthread_mutex_unlock(&g_registryMutex);
        const timespec tsPause = {0, 100000};
        nanosleep(&tsPause, nullptr);
    }
}

bool CVokTimerRegistry::TryLockAll()
{
    if (g_pEngines == nullptr)
        return true;
    const std::vector<CVokTimer*>& engines = *g_pEngines;
    for (size_t i = 0; i < engines.size(); ++i) {
        if (!engines[i]->m_mutex.TryLock()) {
            while (i > 0)
                engines[--i]->m_mutex.Unlock();
            return false;
        }
    }
    return true;
}

// Several threads may fork at once: the tick threads go on when the last
// of them is done.
void CVokTimerRegistry::Parent()
{
    if (g_pEngines != nullptr)
        for (CVokTimer* pEngine : *g_pEngines)
            pEngine->m_mutex.Unlock();
    pthread_mutex_unlock(&g_registryMutex);
    pthread_mutex_lock(&g_pauseMutex);
    if (m_nForksPending.fetch_sub(1, std::memory_order_relaxed) == 1)
        pthread_cond_broadcast(&g_pauseEnded);
    pthread_mutex_unlock(&g_pauseMutex);
}

// Writes nothing: a stdio buffer may have been in use by a thread that did
// not survive the fork. No other fork is pending in the child, and no tick
// thread but the forking one can be left.
void CVokTimerRegistry::Child()
{
    g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
    g_pauseMutex = PTHREAD_MUTEX_INITIALIZER;
    g_pauseEnded = PTHREAD_COND_INITIALIZER;
    m_nForksPending.store(0, std::memory_order_relaxed);
    if (g_pEngines == nullptr)
        return;
    for (CVokTimer* pEngine : *g_pEngines) {
        CLocalMutexFork::Reset(pEngine->m_mutex, true);
        if (vok_sidecar::CSidecar* pSidecar = vok_sidecar::Find(pEngine))
            pSidecar->m_task.ForkChild(pEngine == t_pTickEngine);
        if (pEngine != t_pTickEngine)
            CVokTimerTable::ForgetThread(*pEngine);
        else if (t_bInLockedCallback)
            pEngine->m_mutex.Lock(); // the tick's own hold around the callback
    }
}

// Threads of the program may still be calling while the process exits, and
// a call that was already waiting for the lock then gets it, finds the
// engine released (lifecycle.cpp releases it first) and is rejected; a lock
// destroyed under it would not be safe to wait on.
void CVokTimerRegistry::Exit(CVokTimer& process)
{
    Unregister(process);
    CLocalMutexKeep::Release(process.m_mutex);
}

void CVokTimerRegistry::Unload()
{
    pthread_mutex_lock(&g_registryMutex);
    delete g_pEngines;
    g_pEngines = nullptr;
    pthread_mutex_unlock(&g_registryMutex);
}
