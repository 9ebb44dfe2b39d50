// fault_shim.h - makes chosen platform calls fail in a test program.
//
// fault_shim.cpp defines pthread_create, pthread_mutex_init and the array
// form of operator new in the program itself, so that they take the place
// of the C library's and the C++ runtime's for every shared library of the
// process, the timer library included. Each forwards to the next definition
// (the real one, or a sanitizer's wrapper of it) unless a failure is armed
// on the calling thread; then it fails that call instead.
#ifndef VOKTIMER_TESTS_FAULT_SHIM_H
#define VOKTIMER_TESTS_FAULT_SHIM_H

namespace voktest {

enum class Fault { ThreadCreate, MutexInit, ArrayNew, Count };

// Makes the next `calls` calls of the fault's function on this thread fail.
void ArmFault(Fault fault, int calls = 1);
// The armed failures of this thread that have not happened; 0 once all have.
int PendingFaults(Fault fault);
// Disarms the fault on this thread.
void DisarmFault(Fault fault);

// Arms a fault for the lifetime of the object on the calling thread.
class ScopedFault
{
public:
    explicit ScopedFault(Fault fault, int calls = 1) : fault_(fault) { ArmFault(fault_, calls); }
    ~ScopedFault() { DisarmFault(fault_); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
    int pending() const { return PendingFaults(fault_); }

private:
    Fault fault_;
};

} // namespace voktest

#endif // VOKTIMER_TESTS_FAULT_SHIM_H
