// child_static.cpp - a program linked against the library whose own static
// object uses the C functions from its constructor and its destructor. The
// library is initialised before the program's static objects and destroyed
// after them, so both ends find the process-wide engine alive.
#include <cstdio>

#include <voktimer/voktimer.h>

namespace {

void Say(const char* text, int value)
{
    std::printf("child: %s = %d\n", text, value);
    std::fflush(stdout);
}

struct StaticUser
{
    StaticUser() { Say("static user: VokTimerInit(2, VTR_10ms)", VokTimerInit(2, VTR_10ms)); }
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
