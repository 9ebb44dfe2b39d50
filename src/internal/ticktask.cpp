// ticktask.cpp - the tick thread's attributes (ticktask.h).
#include "internal/ticktask.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vok_task {

namespace {

// Other policies the kernel knows, such as SCHED_BATCH, are refused here, as is SCHED_FIFO with
// SCHED_RESET_ON_FORK or'ed in, since the value has to match exactly.
bool IsPolicy(int nPolicy)
{
    return nPolicy == SCHED_OTHER || nPolicy == SCHED_FIFO || nPolicy == SCHED_RR;
}

// The attributes that differ from a new thread's inherited ones.
int SetAttributes(pthread_attr_t& attr, const CTask& task)
{
    // The mask goes into the attributes, not into the new thread's own code, so there is no moment
    // at its start when a signal could be delivered to it.
    sigset_t all;
    sigfillset(&all);
    if (int nError = pthread_attr_setsigmask_np(&attr, &all))
        return nError;
    if (task.bScheduling) {
        sched_param param{};
        param.sched_priority = task.nPriority;
        // Without PTHREAD_EXPLICIT_SCHED, pthread_create ignores the policy and priority set below
        // and takes the creating thread's.
        if (int nError = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED))
            return nError;
        if (int nError = pthread_attr_setschedpolicy(&attr, task.nPolicy))
            return nError;
        if (int nError = pthread_attr_setschedparam(&attr, &param))
            return nError;
    }
    if (task.bCpus)
        return pthread_attr_setaffinity_np(&attr, sizeof task.cpus, &task.cpus);
    return 0;
}

void* ReturnAtOnce(void*)
{
    return nullptr;
}

} // namespace

// Writes task only after all three checks have passed, so a refused request leaves the caller's
// task as it was.
Fault Make(int nPolicy, int nPriority, const cpu_set_t* pCpus, CTask& task)
{
    const bool bInherited = nPolicy == VOKTIMER_TASK_INHERITED;
    if (!bInherited && !IsPolicy(nPolicy))
        return Fault::kPolicy;
    // The policy is known to be valid by now, so the range calls cannot fail. On Linux SCHED_OTHER
    // has the range 0 to 0, so priority 1 is refused for it, while SCHED_FIFO refuses 0 and 100.
    if (bInherited ? nPriority != 0
                   : nPriority < sched_get_priority_min(nPolicy) || nPriority > sched_get_priority_max(nPolicy))
        return Fault::kPriority;
    if (pCpus != nullptr && CPU_COUNT(pCpus) == 0)
        return Fault::kCpus;
    task.bScheduling = !bInherited;
    task.nPolicy = nPolicy;
    task.nPriority = nPriority;
    task.bCpus = pCpus != nullptr;
    // With no set given, task.cpus keeps its old content, so it may be read only when bCpus is
    // true.
    if (pCpus != nullptr)
        task.cpus = *pCpus;
    return Fault::kNone;
}

int CpuCount(const CTask& task)
{
    return task.bCpus ? CPU_COUNT(&task.cpus) : 0;
}

void CTaskSlot::ForkChild(bool bTickedByForker)
{
    nThreadId.store(bTickedByForker ? ThisThreadId() : 0, std::memory_order_relaxed);
}

int Start(pthread_t& thread, void* (*pfnStart)(void*), void* pParam, const CTask& task)
{
    pthread_attr_t attr;
    if (int nError = pthread_attr_init(&attr))
        return nError;
    // A failure here skips the creation but still reaches the destroy below, so the attributes are
    // released on both paths.
    int nError = SetAttributes(attr, task);
    if (nError == 0)
        nError = pthread_create(&thread, &attr, pfnStart, pParam);
    pthread_attr_destroy(&attr);
    return nError;
}

int Try(const CTask& task)
{
    pthread_t thread;
    const int nError = Start(thread, ReturnAtOnce, nullptr, task);
    // The thread ID is valid only after a successful start. The join then frees the probe thread's
    // resources before the result is returned.
    if (nError == 0)
        pthread_join(thread, nullptr);
    return nError;
}

// The CPUs go first: giving them back is always permitted, while a policy
// that was refused may not be.
int Apply(pthread_t thread, const CTask& task)
{
    cpu_set_t before;
    // The old set is read first because it is what the failure path below puts back; before is
    // filled only when bCpus is true.
    if (task.bCpus) {
        if (int nError = pthread_getaffinity_np(thread, sizeof before, &before))
            return nError;
        if (int nError = pthread_setaffinity_np(thread, sizeof task.cpus, &task.cpus))
            return nError;
    }
    if (task.bScheduling) {
        sched_param param{};
        param.sched_priority = task.nPriority;
        // On failure the policy and priority are unchanged, so only the CPU set has to be undone.
        // The error returned is this one, not the result of the restore.
        if (int nError = pthread_setschedparam(thread, task.nPolicy, &param)) {
            if (task.bCpus)
                pthread_setaffinity_np(thread, sizeof before, &before);
            return nError;
        }
    }
    return 0;
}

pid_t ThisThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

} // namespace vok_task
