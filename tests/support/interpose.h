// interpose.h - for test programs that define platform or runtime functions
// themselves, in front of the ones the library would call.
#ifndef VOKTIMER_TESTS_INTERPOSE_H
#define VOKTIMER_TESTS_INTERPOSE_H

#include <dlfcn.h>

#include <atomic>

namespace voktest {

// The definition of `name` that comes after the program's own (the C or C++
// runtime's, or a sanitizer's wrapper of it), looked up once per cache.
template <typename Function> Function NextDefinition(std::atomic<Function>& cache, const char* name)
{
    Function function = cache.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        cache.store(function, std::memory_order_release);
    }
    return function;
}

} // namespace voktest

#endif // VOKTIMER_TESTS_INTERPOSE_H
