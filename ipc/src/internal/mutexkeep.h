// mutexkeep.h - ending a CLocalMutex whose platform mutex must stay.
//
// A lock that threads may still be waiting for when its owner ends, as the
// process-wide engine's at exit, must not be destroyed under them. Release()
// marks the object released and writes its release line, exactly as
// CLocalMutex::Release does, but leaves the platform mutex as it is: it goes
// with the process, or with the file when that is unloaded, and Lock and
// Unlock on it go on working until then.
//
// Thread-safety: as CLocalMutex::Release, except that other threads may go
// on locking and unlocking the mutex meanwhile.
#ifndef VOKTIMER_IPC_MUTEXKEEP_H
#define VOKTIMER_IPC_MUTEXKEEP_H

#include "mutex.h"

struct CLocalMutexKeep
{
    static void Release(CLocalMutex& mutex);
};

#endif // VOKTIMER_IPC_MUTEXKEEP_H
