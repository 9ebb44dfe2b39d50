// The watchdog in real time: a callback that hangs is reported while it
// hangs, on the watchdog's own thread, without the engine's lock; Release
// and exit() while a reaction runs neither crash nor deadlock.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "forked.h"
#include "voktest.h"

namespace {

using voktest::StdoutCapture;

pid_t ThisThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A timer callback that hangs until the reaction lets it go.
struct Hang
{
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    VOK_TIMER_WATCHDOG_EVENT event{};
    pid_t reaction_thread = 0;
    bool lock_was_free = true;
    CVokTimer* engine = nullptr;

    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, voktest::kWaitLimit, [this] { return released; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
};

void HangingTimer(int, void* context)
{
    static_cast<Hang*>(context)->Wait();
}

void LetGo(const VOK_TIMER_WATCHDOG_EVENT* event, void* context)
{
    auto* hang = static_cast<Hang*>(context);
    hang->event = *event;
    hang->reaction_thread = ThisThreadId();
    hang->lock_was_free = CVokTimerTestPeer::TryLock(*hang->engine);
    hang->Release();
}

// 10 ms x 2: tripped at 20 ms into the hung tick, while it hangs, in timer
// 1's callback; the reaction runs on a thread that is not the tick thread,
// and the lock is the hung callback's.
TEST(Watchdog, ReportsAHungCallbackWhileItHangs)
{
    CVokTimer engine;
    StdoutCapture capture;
    Hang hang;
    hang.engine = &engine;
    ASSERT_EQ(engine.SetWatchdog(10, 2, LetGo, &hang), 1);
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    engine.RegisterTimerCallback(1, HangingTimer, &hang);
    engine.tf_set(1);
    engine.tw_set(1, 20);
    hang.Wait();
    const pid_t tick = engine.GetThreadId();
    engine.Release();
    const VOK_TIMER_WATCHDOG_EVENT& e = hang.event;
    EXPECT_EQ(e.bStuck, 1);
    EXPECT_EQ(e.step, VTS_Timer);
    EXPECT_EQ(e.nNumber, 1);
    EXPECT_GT(e.nRunNs, 20000000u);
    EXPECT_EQ(e.nTrips, 1u);
    EXPECT_EQ(e.pEngine, &engine);
    EXPECT_NE(hang.reaction_thread, tick);
    EXPECT_NE(hang.reaction_thread, 0);
    EXPECT_FALSE(hang.lock_was_free) << "the hung timer callback holds the lock";
    const std::vector<std::string> lines = voktest::WithoutRoutineLines(capture.Take());
    voktest::ExpectLines(lines, {"CVokTimer::SetWatchdog: 10 ms, sensitivity 2, reaction: " +
                                     voktest::text::Pointer(reinterpret_cast<const void*>(&LetGo)) +
                                     ", context: " + voktest::text::Pointer(&hang) + ".",
                                 "CVokTimer::Watchdog: tick " + std::to_string(e.nTick) + " still running after " +
                                     std::to_string(e.nRunNs / 1000) + " us, in timer 1's callback!"});
}

struct Slow
{
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
};

void SlowReaction(const VOK_TIMER_WATCHDOG_EVENT*, void* context)
{
    auto* slow = static_cast<Slow*>(context);
    slow->started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow->returned = true;
}

void LongTick(int tnum, void* context)
{
    auto* engine = static_cast<CVokTimer*>(context);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    engine->tw_set(tnum, 10);
}

// Release while the reaction runs returns after it, and nothing runs after.
TEST(Watchdog, ReleaseWhileTheReactionRunsWaitsForIt)
{
    StdoutCapture capture;
    CVokTimer engine;
    Slow slow;
    ASSERT_EQ(engine.SetWatchdog(5, 1, SlowReaction, &slow), 1);
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    engine.RegisterTimerCallback(0, LongTick, &engine);
    engine.tf_set(0);
    engine.tw_set(0, 10);
    const auto deadline = std::chrono::steady_clock::now() + voktest::kWaitLimit;
    while (!slow.started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(slow.started);
    engine.Release();
    EXPECT_TRUE(slow.returned);
}

// Refusals change nothing and say why, in errno and in one line.
struct BadWatchdog : voktest::Named
{
    unsigned long time_ms;
    unsigned int sensitivity;
    bool reaction;
    std::string line;
};

void Count(const VOK_TIMER_WATCHDOG_EVENT*, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

const BadWatchdog kBad[] = {
    {{"NoTime"}, 0, 3, true, "CVokTimer::SetWatchdog: invalid time: 0 ms!"},
    {{"NoSensitivity"}, 20, 0, true, "CVokTimer::SetWatchdog: invalid sensitivity 0 for 20 ms!"},
    {{"NoReaction"}, 20, 3, false, "CVokTimer::SetWatchdog: no reaction!"},
    {{"LimitBeyondRange"},
     1000000,
     10000000,
     true,
     "CVokTimer::SetWatchdog: invalid sensitivity 10000000 for 1000000 ms!"},
};

class WatchdogRefusal : public testing::TestWithParam<BadWatchdog>
{
};

TEST_P(WatchdogRefusal, SaysWhy)
{
    const BadWatchdog& bad = GetParam();
    CVokTimer engine;
    StdoutCapture capture;
    errno = 0;
    EXPECT_EQ(engine.SetWatchdog(bad.time_ms, bad.sensitivity, bad.reaction ? Count : nullptr, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(engine.SetWatchdog(0, 0, nullptr, nullptr), 1);
    voktest::ExpectLines(capture, {bad.line, "CVokTimer::SetWatchdog: removed."});
}

INSTANTIATE_TEST_SUITE_P(, WatchdogRefusal, testing::ValuesIn(kBad), voktest::CaseName());

struct Contained
{
    CVokTimer* engine;
    bool release; // else throw
    std::atomic<int> calls{0};
    VOK_TIMER_WATCHDOG_EVENT event{};
};

void ThrowOrRelease(const VOK_TIMER_WATCHDOG_EVENT* event, void* context)
{
    auto* self = static_cast<Contained*>(context);
    self->event = *event;
    ++self->calls;
    if (self->release)
        self->engine->Release();
    else
        throw std::runtime_error("from the reaction");
}

class WatchdogContains : public testing::TestWithParam<bool>
{
};

// 15 ms ticks against 5 ms x 1: one trip while the first runs, none after,
// since no tick recovers; the reaction's throw or Release is contained.
TEST_P(WatchdogContains, AReactionThatThrowsOrReleases)
{
    CVokTimer engine;
    StdoutCapture capture;
    Contained contained{&engine, GetParam()};
    ASSERT_EQ(engine.SetWatchdog(5, 1, ThrowOrRelease, &contained), 1);
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    engine.RegisterTimerCallback(0, LongTick, &engine);
    engine.tf_set(0);
    engine.tw_set(0, 10);
    const auto deadline = std::chrono::steady_clock::now() + voktest::kWaitLimit;
    while (contained.calls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(engine.tf_test(0), 1) << "still initialised, still ticking";
    engine.Release();
    EXPECT_EQ(contained.calls.load(), 1);
    std::vector<std::string> lines;
    for (const std::string& line : voktest::WithoutRoutineLines(capture.Take()))
        if (line.rfind("CVokTimer::SetWatchdog:", 0) != 0)
            lines.push_back(line);
    voktest::ExpectLines(lines, {"CVokTimer::Watchdog: tick " + std::to_string(contained.event.nTick) +
                                     " still running after " + std::to_string(contained.event.nRunNs / 1000) +
                                     " us, in timer 0's callback!",
                                 GetParam() ? "CVokTimer::Release: called on the watchdog thread, ignored!"
                                            : "CVokTimer::Watchdog: the reaction threw, ignored!"});
}

INSTANTIATE_TEST_SUITE_P(, WatchdogContains, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Release" : "Throw"; });

void ExitFromReaction(const VOK_TIMER_WATCHDOG_EVENT*, void*)
{
    std::exit(42);
}

void HangForEver(int, void*)
{
    for (;;)
        pause();
}

// exit() from the reaction while a timer callback hangs with the lock: the
// process ends, the library's end not waiting for the hung tick.
TEST(Watchdog, ExitFromTheReactionEndsTheProcess)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // As in fork_test.cpp: the sanitizers' runtimes do not follow a child
    // that starts threads after a fork.
    GTEST_SKIP() << "the sanitizer runtime cannot follow threads started after a fork";
#endif
    VOKTEST_SKIP_UNDER_QEMU_USER("a fork of a process with threads");
    const voktest::Forked child = voktest::RunForked([] {
        if (VokTimerSetWatchdog(10, 2, ExitFromReaction, nullptr) != 1 || VokTimerInit(2, VTR_10ms) != 2)
            return 1;
        VokRegisterTimerCallback(0, HangForEver, nullptr);
        tf_set(0);
        tw_set(0, 10);
        for (;;)
            pause();
    });
    EXPECT_TRUE(child.exited_with(42)) << child.how();
}

} // namespace
