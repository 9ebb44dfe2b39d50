// mutexfork.h - giving a CLocalMutex back in the child of a fork().
//
// In the child only the forking thread exists, and the kernel gave it a new
// thread id, so a mutex held at the fork cannot be unlocked there: its owner
// is a thread id that does not exist. Reset() makes it anew, unlocked, and
// writes nothing, since a stdio buffer may have been in use by a thread that
// did not survive the fork.
//
// Thread-safety: only for the child's fork handler, before any other thread
// exists.
#ifndef VOKTIMER_IPC_MUTEXFORK_H
#define VOKTIMER_IPC_MUTEXFORK_H

#include "mutex.h"

struct CLocalMutexFork
{
    static void Reset(CLocalMutex& mutex, bool bRecursive)
    {
        if (!mutex.m_bInit)
            return;
        // The C library refuses the unlock (the owner's id is the old one);
        // a thread checker still sees the forking thread let go.
        pthread_mutex_unlock(&mutex.m_mutex);
        pthread_mutex_init(&mutex.m_mutex, bRecursive ? &mutex.m_mutexAttr : nullptr);
    }
};

#endif // VOKTIMER_IPC_MUTEXFORK_H
