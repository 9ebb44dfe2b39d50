// consumer.cpp - a C++ program built against an installed voktimer through
// find_package: an engine of its own, one timer polled to expiry.
#include <voktimer/timer.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    CVokTimer engine;
    if (engine.Initialize(2, VTR_10ms) != 2)
        return 1;
    engine.tf_set(1);
    engine.tw_set(1, 50);
    for (int waits = 0; engine.tw_read(1) != 0 && waits < 6000; ++waits)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool expired = engine.tf_test(1) == 1 && engine.tw_read(1) == 0;
    engine.Release();
    std::printf("consumer.cpp: %s\n", expired ? "expired" : "still running");
    return expired ? 0 : 1;
}
