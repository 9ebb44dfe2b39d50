// probe.h - code run on the tick thread, once per tick, so that tests count
// ticks instead of milliseconds; and the small callbacks and waits that
// many tests share.
#ifndef VOKTIMER_TESTS_SUPPORT_PROBE_H
#define VOKTIMER_TESTS_SUPPORT_PROBE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <voktimer/timer.h>

#include "capture.h"

namespace voktest {

// Calls body(tick) on the tick thread once per tick, tick 1 being the first
// tick after construction, until body returns false. It does so from the
// callback of its own timer, which re-arms itself with a word of one
// increment; at that point of the tick the whole countdown, the clock update
// and the pulse callbacks are done, and the callbacks of higher-numbered
// timers are still to come.
class TickProbe
{
public:
    using Body = std::function<bool(int tick)>;

    TickProbe(CVokTimer& engine, int tnum, VokTimerResolution res, Body body);
    // The same on the process-wide engine, through the C functions.
    TickProbe(int tnum, VokTimerResolution res, Body body);
    TickProbe(const TickProbe&) = delete;
    TickProbe& operator=(const TickProbe&) = delete;

    // Waits until body has returned false; false if kWaitLimit ran out.
    bool WaitDone();
    int ticks() const;
    // The line that the diagnostic library wrote for the probe's timer.
    std::string RegisteredLine() const;

private:
    void Arm();
    static void OnExpiry(int, void* context);

    CVokTimer* const engine_;
    const int tnum_;
    const unsigned long increment_;
    const Body body_;
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    int tick_ = 0;
    bool done_ = false;
};

// Runs body(tick) on the tick thread through a TickProbe on timer tnum until
// body returns false. The probe's registration line is checked and taken
// first; only then does tick 1 come, so every line from tick 1 on is the
// body's. Returns false, with the engine released, if body did not finish
// within kWaitLimit. The probe's timer is left expired with a callback whose
// context is gone: do not write its word again.
bool RunTicks(CVokTimer& engine, int tnum, VokTimerResolution res, StdoutCapture& capture,
              std::function<bool(int tick)> body);

// Callbacks that count their calls in the std::atomic<int> of their context.
void CountCall(int tnum, void* context);
void CountPulse(VokTimerClockPulse cp, int state, void* context);

// A timer callback that holds the tick thread until the test lets it go.
struct Blocker
{
    std::promise<void> entered;
    std::promise<void> proceed;
    std::shared_future<void> proceed_future{proceed.get_future().share()};
    std::atomic<bool> let_go{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};

    static void OnExpiry(int tnum, void* context);
    // Waits, within kWaitLimit, for the first call to begin.
    bool WaitEntered();
};

// A timer that re-arms itself from its callback: called once per `word`.
struct Periodic
{
    CVokTimer* engine;
    unsigned long word;
    std::atomic<int> calls{0};

    static void OnExpiry(int tnum, void* context);
    void Start(int tnum);
};

// Releases the engine before the state that a test's callbacks use goes
// out of scope, also when an assertion ends the test early.
struct ReleaseOnExit
{
    CVokTimer& engine;
    ~ReleaseOnExit() { engine.Release(); }
};

// Waits, within kWaitLimit, until pred holds.
template <typename Pred> bool Eventually(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_PROBE_H
