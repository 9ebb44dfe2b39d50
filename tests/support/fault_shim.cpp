// fault_shim.cpp - the interposed platform calls of fault_shim.h.
#include "fault_shim.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "interpose.h"

namespace voktest {
namespace {

// Per thread, so that the threads of the test framework and of the
// sanitizer runtimes are never hit by a failure meant for the test's call.
thread_local int t_pending[static_cast<int>(Fault::Count)] = {};

bool TakeFault(Fault fault)
{
    int& pending = t_pending[static_cast<int>(fault)];
    if (pending == 0)
        return false;
    --pending;
    return true;
}

} // namespace

void ArmFault(Fault fault, int calls)
{
    t_pending[static_cast<int>(fault)] = calls;
}

int PendingFaults(Fault fault)
{
    return t_pending[static_cast<int>(fault)];
}

void DisarmFault(Fault fault)
{
    t_pending[static_cast<int>(fault)] = 0;
}

} // namespace voktest

using voktest::Fault;

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept
{
    using Function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static std::atomic<Function> next{nullptr};
    if (voktest::TakeFault(Fault::ThreadCreate))
        return EAGAIN;
    return voktest::NextDefinition(next, "pthread_create")(thread, attr, start, arg);
}

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) noexcept
{
    using Function = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static std::atomic<Function> next{nullptr};
    if (voktest::TakeFault(Fault::MutexInit))
        return ENOMEM;
    return voktest::NextDefinition(next, "pthread_mutex_init")(mutex, attr);
}

void* operator new[](std::size_t size)
{
    using Function = void* (*)(std::size_t);
    static std::atomic<Function> next{nullptr};
    if (voktest::TakeFault(Fault::ArrayNew))
        throw std::bad_alloc();
    return voktest::NextDefinition(next, voktest::mangled::kNewArray)(size);
}
