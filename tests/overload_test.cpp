// Overload: a timer callback slower than the tick, which re-arms its timer
// with a 10 ms word, keeps the tick thread catching up without a sleep,
// taking and dropping the lock record after record. Every call from another
// thread still gets the lock at the next record boundary: it waits for the
// callback in progress, not for the catch-up, and Release returns after the
// tick in progress. Counted in callbacks: each call sees at most a few of
// them end while it waits. Before the hand-over, calls like these waited
// seconds, at 300 ms often for ever.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "forked.h"
#include "voktest.h"

namespace {

using std::chrono::milliseconds;

// The callbacks that may end while a call waits: the one in progress, the
// next one when the call came just as the lock was handed over, and those
// of a third of a second in which a loaded machine may not run the caller
// at all. A starved call sees hundreds.
int MostCallbacks(milliseconds hold)
{
    return 2 + static_cast<int>((milliseconds(300) + hold - milliseconds(1)) / hold);
}

// An engine whose timer 0 holds the tick thread for `hold` on every call
// and re-arms itself with a 10 ms word; `also` runs in it too.
struct Slow
{
    explicit Slow(milliseconds hold_for) : hold(hold_for) {}

    CVokTimer engine;
    const milliseconds hold;
    std::function<void()> also;
    std::atomic<int> calls{0};

    // Callbacks that ended while call ran.
    int CallbacksDuring(const std::function<void()>& call)
    {
        const int before = calls.load();
        call();
        return calls.load() - before;
    }
};

void HoldTheTick(int tnum, void* context)
{
    Slow& slow = *static_cast<Slow*>(context);
    std::this_thread::sleep_for(slow.hold);
    if (slow.also)
        slow.also();
    slow.engine.tw_set(tnum, 10);
    ++slow.calls;
}

// Starts the slow timer and returns once the tick is behind, after two
// callbacks.
testing::AssertionResult Overload(Slow& slow)
{
    if (slow.engine.Initialize(4, VTR_10ms) != 4)
        return testing::AssertionFailure() << "Initialize";
    slow.engine.RegisterTimerCallback(0, HoldTheTick, &slow);
    slow.engine.tf_set(0);
    slow.engine.tw_set(0, 10);
    if (!voktest::Eventually([&] { return slow.calls.load() >= 2; }))
        return testing::AssertionFailure() << "the slow callback was not called twice";
    return testing::AssertionSuccess();
}

// The timer operations on timer tnum, which take the lock, and the figures,
// which do not; none writes a line.
void CallOne(CVokTimer& engine, int n, int tnum = 1)
{
    VOK_TIMER_STATS stats;
    stats.cbSize = sizeof stats;
    switch (n % 5) {
    case 0:
        engine.tf_set(tnum);
        break;
    case 1:
        engine.tw_set(tnum, 1000);
        break;
    case 2:
        (void)engine.tw_read(tnum);
        break;
    case 3:
        (void)engine.tf_test(tnum);
        break;
    default:
        (void)engine.GetStats(&stats);
        break;
    }
}

struct Load
{
    const char* name;
    milliseconds hold;
    int calls; // made one after the other, a third of a callback apart
};

const Load kLoads[] = {
    {"Callback300ms", milliseconds(300), 4},
    {"Callback15ms", milliseconds(15), 25},
};

void PrintTo(const Load& load, std::ostream* out)
{
    *out << load.name;
}

class SlowCallback : public testing::TestWithParam<Load>
{
};

TEST_P(SlowCallback, EveryCallGetsInAndReleaseReturns)
{
    const Load& load = GetParam();
    Slow slow(load.hold);
    voktest::StdoutCapture capture;
    ASSERT_TRUE(Overload(slow));
    for (int n = 0; n < load.calls; ++n) {
        const int during = slow.CallbacksDuring([&] { CallOne(slow.engine, n); });
        EXPECT_LE(during, MostCallbacks(load.hold)) << "call " << n;
        std::this_thread::sleep_for(load.hold / 3);
    }
    EXPECT_LE(slow.CallbacksDuring([&] { slow.engine.Release(); }), MostCallbacks(load.hold)) << "Release";
    EXPECT_FALSE(CVokTimerTestPeer::HasThread(slow.engine));
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {});
}

INSTANTIATE_TEST_SUITE_P(Overload, SlowCallback, testing::ValuesIn(kLoads),
                         [](const testing::TestParamInfo<Load>& info) { return std::string(info.param.name); });

// Four threads wait at once: all of them get in at the same boundary, also
// while each calls again as soon as it can.
TEST(Overload, FourThreadsCallingAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 6;
    Slow slow(milliseconds(50));
    voktest::StdoutCapture capture;
    ASSERT_TRUE(Overload(slow));
    std::vector<int> most(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&slow, &most, t] {
            for (int n = 0; n < kCallsEach; ++n)
                most[static_cast<size_t>(t)] =
                    std::max(most[static_cast<size_t>(t)], slow.CallbacksDuring([&] { CallOne(slow.engine, t + n); }));
        });
    for (std::thread& caller : callers)
        caller.join();
    slow.engine.Release();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_LE(most[static_cast<size_t>(t)], MostCallbacks(slow.hold)) << "thread " << t;
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {});
}

// Eight threads calling back to back beside eight slow timers, whose eight
// callbacks make each tick: every waiter present at a boundary gets in
// there, so each call still waits for about one callback. While the
// hand-over counted how often the lock was taken, a thread served once that
// called again, or a newcomer, could use up the count while a waiter still
// slept, which then waited two to four callbacks.
TEST(Overload, EightThreadsBesideEightSlowTimers)
{
    constexpr int kThreads = 8;
    constexpr int kSlowTimers = 8;
    constexpr int kCallsEach = 4;
    Slow slow(milliseconds(50));
    voktest::StdoutCapture capture;
    ASSERT_EQ(slow.engine.Initialize(kSlowTimers + kThreads, VTR_10ms), kSlowTimers + kThreads);
    for (int tnum = 0; tnum < kSlowTimers; ++tnum) {
        slow.engine.RegisterTimerCallback(tnum, HoldTheTick, &slow);
        slow.engine.tf_set(tnum);
        slow.engine.tw_set(tnum, 10);
    }
    ASSERT_TRUE(voktest::Eventually([&] { return slow.calls.load() >= kSlowTimers + 2; }));
    std::vector<int> most(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&slow, &most, t] {
            int& own = most[static_cast<size_t>(t)];
            for (int n = 0; n < kCallsEach; ++n)
                own = std::max(own, slow.CallbacksDuring([&] { CallOne(slow.engine, t + n, kSlowTimers + t); }));
        });
    for (std::thread& caller : callers)
        caller.join();
    slow.engine.Release();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_LE(most[static_cast<size_t>(t)], MostCallbacks(slow.hold)) << "thread " << t;
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {});
}

// A timer callback of one overloaded engine calls the other one, which is
// overloaded too: from the tick thread of the first, a caller like any
// other, it gets in after the other's callback in progress. Each engine's
// own calls from its callback (the re-arm) hold its lock already and never
// wait.
TEST(Overload, CallbackCallsAnotherOverloadedEngine)
{
    constexpr int kCalls = 5;
    Slow other(milliseconds(100));
    Slow caller(milliseconds(50));
    voktest::StdoutCapture capture;
    std::atomic<int> made{0};
    std::atomic<int> most{0};
    caller.also = [&] {
        if (made.load() >= kCalls)
            return;
        const int during = other.CallbacksDuring([&] { CallOne(other.engine, made.load()); });
        most = std::max(most.load(), during);
        ++made;
    };
    ASSERT_TRUE(Overload(other));
    ASSERT_TRUE(Overload(caller));
    const bool all_made = voktest::Eventually([&] { return made.load() >= kCalls; });
    caller.engine.Release();
    other.engine.Release();
    EXPECT_TRUE(all_made);
    EXPECT_LE(most.load(), MostCallbacks(other.hold));
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {});
}

// A fork from the tick thread while another thread waits for the lock: in
// the child only the forking thread is left, so nothing waits there, and the
// tick goes on handing over to nobody. The child ends itself from a later
// callback.
constexpr int kChildOk = 0;
constexpr int kChildCalls = 3;

struct ForkWithWaiter
{
    CVokTimer engine;
    std::atomic<bool> waiting{false};
    std::atomic<bool> forked{false};
    bool in_child = false;
    int child_calls = 0;
    voktest::Forked result;
};

void ForkBesideAWaiter(int tnum, void* context)
{
    ForkWithWaiter& state = *static_cast<ForkWithWaiter*>(context);
    if (state.in_child) {
        if (++state.child_calls == kChildCalls)
            std::_Exit(kChildOk);
    } else if (state.waiting && !state.forked) {
        // The other thread is in its call by now, counted as waiting.
        std::this_thread::sleep_for(milliseconds(50));
        voktest::ForkedChild child;
        if (child.Fork()) {
            state.in_child = true;
        } else {
            state.result = child.Wait();
            state.forked = true;
        }
    }
    state.engine.tw_set(tnum, 10);
}

TEST(Overload, ForkedChildHasNoWaiters)
{
    ForkWithWaiter state;
    voktest::StdoutCapture capture;
    ASSERT_EQ(state.engine.Initialize(2, VTR_10ms), 2);
    state.engine.RegisterTimerCallback(0, ForkBesideAWaiter, &state);
    state.engine.tf_set(0);
    state.engine.tw_set(0, 10);
    std::thread waiter([&] {
        while (!state.forked) {
            state.waiting = true;
            state.engine.tf_set(1);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    const bool forked = voktest::Eventually([&] { return state.forked.load(); });
    state.forked = true; // the waiter stops in any case
    waiter.join();
    state.engine.Release();
    ASSERT_TRUE(forked);
    EXPECT_TRUE(state.result.exited_with(kChildOk)) << state.result.how();
}

} // namespace
