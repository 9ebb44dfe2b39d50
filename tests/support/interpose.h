// interpose.h - for test programs that define platform or runtime functions
// themselves, in front of the ones the library would call.
#ifndef VOKTIMER_TESTS_INTERPOSE_H
#define VOKTIMER_TESTS_INTERPOSE_H

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace voktest {

// The runtime's names of the operator new family, as dlsym wants them: their
// size_t parameter is mangled as unsigned long (m) on 64-bit targets and as
// unsigned int (j) on 32-bit ones.
namespace mangled {
static_assert(std::is_same<std::size_t, unsigned long>::value || std::is_same<std::size_t, unsigned int>::value,
              "size_t is neither unsigned long nor unsigned int");
constexpr bool kSizeIsLong = std::is_same<std::size_t, unsigned long>::value;
constexpr const char* kNew = kSizeIsLong ? "_Znwm" : "_Znwj";
constexpr const char* kNewArray = kSizeIsLong ? "_Znam" : "_Znaj";
constexpr const char* kNewAligned = kSizeIsLong ? "_ZnwmSt11align_val_t" : "_ZnwjSt11align_val_t";
constexpr const char* kNewArrayAligned = kSizeIsLong ? "_ZnamSt11align_val_t" : "_ZnajSt11align_val_t";
} // namespace mangled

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
