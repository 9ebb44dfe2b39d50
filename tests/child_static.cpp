// child_static.cpp - a program linked against the library whose own static
// object uses the C functions from its constructor and its destructor, and
// whose exit handler, registered by that constructor and so run after the
// destructor, initialises the engine again. The library is initialised
// before the program's static objects and ends after them and after the
// handler, so every one of them finds the process-wide engine alive, and the
// engine's own end comes last.
#include <cstdio>
#include <cstdlib>

#include <voktimer/voktimer.h>

namespace {

void Say(const char* text, int value)
{
    std::printf("child: %s = %d\n", text, value);
    std::fflush(stdout);
}

// Leaves the engine running for the library's end.
void LastUser()
{
    Say("last user: tf_test(1)", tf_test(1));
    Say("last user: VokTimerInit(2, VTR_25ms)", VokTimerInit(2, VTR_25ms));
    tf_set(1);
    Say("last user: tf_test(1)", tf_test(1));
}

struct StaticUser
{
    StaticUser()
    {
        Say("static user: VokTimerInit(2, VTR_10ms)", VokTimerInit(2, VTR_10ms));
        std::atexit(LastUser);
    }
    ~StaticUser()
    {
        tf_set(1);
        Say("static user: tf_test(1)", tf_test(1));
        VokTimerRelease();
        Say("static user: after VokTimerRelease, tf_test(1)", tf_test(1));
    }
};

StaticUser g_staticUser;

} // namespace

int main()
{
    std::printf("child: main returns\n");
    return 0;
}
