// consumer.cpp - a C++ program built against an installed voktimer through
// find_package: an engine of its own whose clock times an on-delay block
// of <voktimer/iec.h>, polled until it ends.
#include <voktimer/iec.h>
#include <voktimer/timer.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    CVokTimer engine;
    if (engine.Initialize(2, VTR_10ms) != 2)
        return 1;
    vok::TON ton(engine);
    ton(true, 50);
    for (int waits = 0; !ton.Q && waits < 6000; ++waits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ton(true, 50);
    }
    const bool expired = ton.Q && ton.ET == 50 && engine.tf_test(1) == 0;
    engine.Release();
    std::printf("consumer.cpp: %s\n", expired ? "expired" : "still running");
    return expired ? 0 : 1;
}
