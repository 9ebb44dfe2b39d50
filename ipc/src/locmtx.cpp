// locmtx.cpp - CLocalMutex over a POSIX mutex.
#include "mutex.h"

#include <cstring>

#include "internal/mutexkeep.h"
#include "internal/trace.h"

namespace {

// The end of a mutex's life as its owner sees it, with or without the
// platform mutex's destruction.
void MarkReleased(bool& bInit)
{
    bInit = false;
    VOK_TRACE("CLocalMutex::Release: Mutex released.");
}

} // namespace

CLocalMutex::CLocalMutex() : m_bInit(false)
{
    std::memset(&m_mutex, 0, sizeof(m_mutex));
    std::memset(&m_mutexAttr, 0, sizeof(m_mutexAttr));
    pthread_mutexattr_init(&m_mutexAttr);
    pthread_mutexattr_settype(&m_mutexAttr, PTHREAD_MUTEX_RECURSIVE);
}

CLocalMutex::~CLocalMutex()
{
    Release();
    // The attributes date from the constructor, so they are destroyed even if Create() never ran
    // or failed.
    pthread_mutexattr_destroy(&m_mutexAttr);
}

bool CLocalMutex::Create(bool bRecursive)
{
    if (m_bInit)
        return true;
    if (pthread_mutex_init(&m_mutex, bRecursive ? &m_mutexAttr : nullptr) == 0) {
        VOK_TRACE("CLocalMutex::Create: Created Mutex (recursive=%s)", bRecursive ? "true" : "false");
        // Set only on success, so after a failure Release() destroys nothing and Create() may be
        // tried again.
        m_bInit = true;
    } else {
        VOK_TRACE("CLocalMutex::Create failed!");
    }
    return m_bInit;
}

void CLocalMutex::Release()
{
    if (!m_bInit)
        return;
    pthread_mutex_destroy(&m_mutex);
    MarkReleased(m_bInit);
}

void CLocalMutexKeep::Release(CLocalMutex& mutex)
{
    // With the flag cleared, the destructor's own Release() returns early and never reaches
    // pthread_mutex_destroy.
    if (mutex.m_bInit)
        MarkReleased(mutex.m_bInit);
}

bool CLocalMutex::Lock()
{
    // m_bInit is not consulted: it is already false after CLocalMutexKeep::Release, when locking
    // must still work.
    return pthread_mutex_lock(&m_mutex) == 0;
}

bool CLocalMutex::TryLock()
{
    // False covers a mutex held by another thread as well as a real error.
    return pthread_mutex_trylock(&m_mutex) == 0;
}

bool CLocalMutex::Unlock()
{
    // A recursive mutex locked twice by its owner needs two unlocks before another thread gets it.
    return pthread_mutex_unlock(&m_mutex) == 0;
}
