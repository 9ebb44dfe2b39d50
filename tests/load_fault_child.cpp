// load_fault_child - loads a timer library, optionally with the creation of
// every mutex failing, so that a test can watch what loading does from the
// outside: load_fault_child LIBRARY [fail-mutex]. Prints "loaded" when
// dlopen returned.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "fault_shim.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    if (argc > 2 && std::strcmp(argv[2], "fail-mutex") == 0)
        voktest::ArmFault(voktest::Fault::MutexInit, 1000);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    voktest::DisarmFault(voktest::Fault::MutexInit);
    if (library == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    std::printf("loaded\n");
    return 0;
}
