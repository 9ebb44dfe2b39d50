// ticktask.h - the tick thread as a task: the scheduling policy, priority
// and CPU set it runs with (VokTimerSetTask) and its thread ID
// (VokTimerGetThreadId).
//
// An engine's task lives outside the engine object, which keeps its layout,
// in the engine's sidecar (sidecar.h): taken at the first SetTask or
// Initialize, kept across Release, forgotten when the engine is destroyed. What the task leaves unset the tick thread
// inherits from the thread that calls Initialize, as a new POSIX thread does.
//
// Every tick thread is started here (Start), with every signal blocked and
// the task's attributes, so that a thread never runs even briefly with
// attributes other than those asked for.
//
// Thread-safety: a slot's task is written with the engine's lock held and
// read by Initialize; its thread ID is an atomic that the tick thread writes
// at its start and end.
#ifndef VOKTIMER_TICKTASK_H
#define VOKTIMER_TICKTASK_H

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>

#include "voktimer.h"

namespace vok_task {

// What a call asks for; a field left unset is inherited.
struct CTask
{
    bool bScheduling = false; // nPolicy and nPriority are set
    int nPolicy = SCHED_OTHER;
    int nPriority = 0;
    bool bCpus = false; // cpus is set
    cpu_set_t cpus = {};
};

// Why a request is no task (Make).
enum class Fault { kNone, kPolicy, kPriority, kCpus };

// Checks and copies a request: a policy of SCHED_OTHER (priority 0),
// SCHED_FIFO or SCHED_RR (the policy's range, 1 to 99) or
// VOKTIMER_TASK_INHERITED (priority 0), and a CPU set with at least one
// CPU, or none at all (null: inherited).
Fault Make(int nPolicy, int nPriority, const cpu_set_t* pCpus, CTask& task);

// The number of CPUs in a task's set; 0 when it is inherited.
int CpuCount(const CTask& task);

struct CTaskSlot
{
    CTask task;
    std::atomic<pid_t> nThreadId{0}; // the tick thread's, while it runs

    // In a forked child only the forking thread is left, with an ID of its
    // own: the slot of the engine it ticks takes it, every other slot none.
    void ForkChild(bool bTickedByForker);
};

// Starts a thread with every signal blocked and the task's attributes; 0 or
// the error of pthread_create (EPERM: a policy this process may not use;
// EINVAL: no CPU of the set is available to it).
int Start(pthread_t& thread, void* (*pfnStart)(void*), void* pParam, const CTask& task);
// Whether a thread of this process may run as the task says: a thread
// started with its attributes, which returns at once; 0 or the error.
int Try(const CTask& task);
// Gives the task to a running thread, all of it or, with the error,
// nothing.
int Apply(pthread_t thread, const CTask& task);

// The calling thread's ID, as gettid() returns it.
pid_t ThisThreadId();

} // namespace vok_task

#endif // VOKTIMER_TICKTASK_H
