// emulation.h - the cases that qemu-user cannot run.
//
// A build for another target (the aarch64 and armhf presets) runs its test
// programs under qemu-user on the build machine; CTest then tells them so
// through VOKTEST_EMULATOR, the emulator's program name (the top-level
// CMakeLists.txt). Two things of the real platform it cannot give them: a
// fork of a process with threads (its child's CPU state fails qemu's own
// assertion, and the child ends with status 127), and the last two
// real-time signals, SIGRTMIN+29 and SIGRTMIN+30, which it keeps for
// itself, so no thread can block them. A case that needs one of them leaves
// that part out there, with its reason; on a board, natively, every case
// runs whole.
#ifndef VOKTIMER_TESTS_SUPPORT_EMULATION_H
#define VOKTIMER_TESTS_SUPPORT_EMULATION_H

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

namespace voktest {

inline bool UnderQemuUser()
{
    const char* emulator = getenv("VOKTEST_EMULATOR");
    return emulator != nullptr && strncmp(emulator, "qemu-", 5) == 0;
}

} // namespace voktest

// Skips the rest of the case under qemu-user, with the reason.
#define VOKTEST_SKIP_UNDER_QEMU_USER(reason)                     \
    do {                                                         \
        if (::voktest::UnderQemuUser())                          \
            GTEST_SKIP() << "left out under qemu-user: " reason; \
    } while (0)

#endif // VOKTIMER_TESTS_SUPPORT_EMULATION_H
