// mutex.h - CLocalMutex, a mutex for the threads of one process.
//
// A thin object over a POSIX mutex. The constructor prepares recursive
// attributes; Create() makes the mutex itself, recursive or of the
// platform's default type, and Release() (or destruction) destroys it.
//
// Thread-safety: Lock(), TryLock() and Unlock() may be called from any
// number of threads at once. Construction, Create(), Release() and
// destruction must not overlap with each other or with any other call on
// the same object.
#ifndef VOKTIMER_IPC_MUTEX_H
#define VOKTIMER_IPC_MUTEX_H

#include <pthread.h>

class CLocalMutex
{
public:
    CLocalMutex();
    virtual ~CLocalMutex();

    CLocalMutex(const CLocalMutex&) = delete;
    CLocalMutex& operator=(const CLocalMutex&) = delete;

    // Creates the mutex, recursive when bRecursive is true. A mutex that
    // exists already is kept with the type it was created with. Returns
    // whether the mutex exists after the call.
    bool Create(bool bRecursive);
    // Destroys the mutex if it exists; no thread may hold or wait for it.
    void Release();

    // Each returns true when the platform call succeeded. TryLock never
    // blocks; Unlock by a thread that does not own a recursive mutex fails.
    bool Lock();
    bool TryLock();
    bool Unlock();

private:
    // Re-creates the mutex in a child process after fork() (mutexfork.h).
    friend struct CLocalMutexFork;
    // Marks it released but keeps the platform mutex (mutexkeep.h).
    friend struct CLocalMutexKeep;

    bool m_bInit;
    pthread_mutexattr_t m_mutexAttr;
    pthread_mutex_t m_mutex;
};

#endif // VOKTIMER_IPC_MUTEX_H
