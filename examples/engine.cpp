// engine.cpp - the engine class CVokTimer used directly from C++: an engine
// of its own, independent of the one behind the C functions, with a context
// pointer that brings the callback back to a C++ object.
#include <voktimer/timer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

class Oven
{
public:
    explicit Oven(CVokTimer& engine) : engine_(engine) {}

    void Bake(int tnum, unsigned long ms)
    {
        engine_.RegisterTimerCallback(tnum, &Oven::OnTimer, this);
        engine_.tf_set(tnum); // flag first, then the word
        engine_.tw_set(tnum, ms);
    }

    // Waits with a generous limit; the callbacks come from the tick thread.
    bool WaitForAll(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ == count; });
    }

private:
    // Runs on the tick thread with the engine's lock held: it must not wait
    // for a thread that uses the engine. Notifying is fine.
    static void OnTimer(int tnum, void* context)
    {
        auto* oven = static_cast<Oven*>(context);
        std::printf("tray %d is done\n", tnum);
        {
            std::lock_guard<std::mutex> lock(oven->mutex_);
            ++oven->finished_;
        }
        oven->done_.notify_one();
    }

    CVokTimer& engine_;
    std::mutex mutex_;
    std::condition_variable done_;
    int finished_ = 0;
};

int main()
{
    CVokTimer engine; // throws the int -1 only if its lock cannot be made
    if (engine.Initialize(3, VTR_10ms) != 3)
        return 1;
    Oven oven(engine);
    oven.Bake(0, 300);
    oven.Bake(1, 100);
    oven.Bake(2, 200);
    const bool ok = oven.WaitForAll(3);
    engine.Release(); // also done by the destructor
    return ok ? 0 : 1;
}
