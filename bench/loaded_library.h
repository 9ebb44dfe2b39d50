// loaded_library.h - a copy of a library file in a link-map namespace of its
// own (dlmopen), its C functions through pointers: so that one program
// runs two builds of the library side by side, each with its own
// process-wide engine (the shipped file and the one without the tick
// meter, bench/CMakeLists.txt).
//
// The deadline stand-in (deadline_standin.cpp, built as a module) is loaded
// into the namespace first, so that the copy's tick thread's sleeps are
// seen there as in the linked library: last_deadline is that copy's
// bench::LastDeadlineNs.
#pragma once

#include <dlfcn.h>

#include <string>

#include "voktimer.h"

namespace bench {

struct LoadedLibrary
{
    int (*init)(int, VokTimerResolution) = nullptr;
    void (*register_callback)(int, pfnTIMERCALLBACK, void*) = nullptr;
    void (*set_flag)(int) = nullptr;
    void (*set_word)(int, unsigned long) = nullptr;
    void (*release)() = nullptr;
    long long (*last_deadline)() = nullptr;
    std::string error; // empty when every function was found
};

template <typename F> void TakeFunction(void* library, const char* name, F& function, std::string& error)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr && error.empty())
        error = std::string("no ") + name;
}

// Loads library_path beside standin_path in a new namespace; stays loaded.
inline LoadedLibrary LoadLibraryCopy(const char* library_path, const char* standin_path)
{
    LoadedLibrary loaded;
    void* standin = dlmopen(LM_ID_NEWLM, standin_path, RTLD_NOW);
    Lmid_t space = 0;
    void* library = nullptr;
    if (standin != nullptr && dlinfo(standin, RTLD_DI_LMID, &space) == 0)
        library = dlmopen(space, library_path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        loaded.error = error != nullptr ? error : "cannot load";
        return loaded;
    }
    TakeFunction(library, "VokTimerInit", loaded.init, loaded.error);
    TakeFunction(library, "VokRegisterTimerCallback", loaded.register_callback, loaded.error);
    TakeFunction(library, "tf_set", loaded.set_flag, loaded.error);
    TakeFunction(library, "tw_set", loaded.set_word, loaded.error);
    TakeFunction(library, "VokTimerRelease", loaded.release, loaded.error);
    TakeFunction(standin, "BenchLastDeadlineNs", loaded.last_deadline, loaded.error);
    return loaded;
}

} // namespace bench
