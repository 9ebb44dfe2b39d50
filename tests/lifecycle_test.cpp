// Engine lifecycle: construction, Initialize, Release, destruction.
#include <climits>
#include <future>
#include <thread>

#include "voktest.h"

namespace {

using voktest::Blocker;
using voktest::CaseName;
using voktest::CountCall;
using voktest::Eventually;
using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;
using voktest::Periodic;
using voktest::RunTicks;
using voktest::StdoutCapture;
using voktest::text::TimerRegistered;
using Peer = CVokTimerTestPeer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace text = voktest::text;

// Ticks run from Initialize on; once Release has returned, the tick thread
// is gone and a timer that re-armed itself on every tick is called no more.
TEST(Lifecycle, InitializeRunsTicksAndReleaseStopsThem)
{
    // The capture is declared outside the engine's block because the destructor prints too; the
    // lines are taken at line-check time below, once the engine is gone.
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {text::kMutexCreated});
        // A count of 0 selects 32 timers, so 31, used by the probe below, is the highest valid
        // number.
        ASSERT_EQ(engine.Initialize(0, VTR_10ms), 32);
        Periodic periodic{&engine, 10};
        periodic.Start(0);
        voktest::TickProbe probe(engine, 31, VTR_10ms, [](int tick) { return tick < 5; });
        ASSERT_TRUE(probe.WaitDone());
        EXPECT_EQ(probe.ticks(), 5);
        EXPECT_GE(periodic.calls, 4);
        EXPECT_TRUE(Peer::HasThread(engine));
        engine.Release();
        EXPECT_FALSE(Peer::HasThread(engine));
        // The count is read after Release has returned. The 50 ms sleep spans five 10 ms ticks, so
        // a tick thread that was still running would raise it.
        const int calls = periodic.calls;
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(periodic.calls, calls) << "a timer was called after Release returned";
    }
    const auto lines = capture.Take();
    if (voktest::kDiagnostic) {
        // An assertion rather than an expectation, since back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), text::kMutexReleased);
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

TEST(Lifecycle, LinesOfAWholeLifeComeInOrder)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {text::kMutexCreated});
        ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
        ExpectEngineStarted(capture);
        EXPECT_TRUE(RunTicks(engine, 3, VTR_10ms, capture, [](int tick) { return tick < 3; }));
        engine.Release();
        ExpectEngineReleased(capture);
    }
    // The mutex lives from constructor to destructor, not from Initialize to Release, so its line
    // may appear only after the engine's scope has closed.
    ExpectLines(capture, {text::kMutexReleased});
}

struct CountCase : voktest::Named
{
    int count;
    VokTimerResolution res;
    // Value Initialize must return: the requested count, 32 for a request of 0, or 256 for
    // anything above that.
    int in_force;
};

class InitializeAccepts : public ::testing::TestWithParam<CountCase>
{
};

// The count in force bounds the timer numbers, and the resolution sets both
// the clock's step and the tick interval: a tick never comes before its time.
TEST_P(InitializeAccepts, CountAndResolution)
{
    const CountCase& c = GetParam();
    const unsigned long increment = voktest::IncrementOf(c.res);
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    // Taken before Initialize, so the measured time can only be longer than the engine's own
    // running time. The comparison with the clock below therefore cannot fail merely because this
    // thread was slow.
    const auto before = steady_clock::now();
    ASSERT_EQ(engine.Initialize(c.count, c.res), c.in_force);
    ExpectEngineStarted(capture);
    for (int t = 0; t < c.in_force; ++t) {
        EXPECT_EQ(engine.tf_test(t), 0) << t;
        EXPECT_EQ(engine.tw_read(t), 0u) << t;
    }
    // The first number past the end also reads 0, just like an idle timer, so the diagnostic line
    // is what tells a rejected number from a valid one.
    EXPECT_EQ(engine.tf_test(c.in_force), 0);
    ExpectLines(capture, {voktest::text::InvalidTimer("tf_test", c.in_force)});

    unsigned long long first_clock = 0;
    // Uses the highest valid number, which is timer 0 when the count is 1.
    EXPECT_TRUE(RunTicks(engine, c.in_force - 1, c.res, capture, [&](int tick) {
        const unsigned long long clock = Peer::ClockCount(engine);
        EXPECT_EQ(clock % increment, 0u);
        EXPECT_GE(steady_clock::now() - before, milliseconds(clock)) << "tick at clock " << clock;
        // Ticks may pass between Initialize and the first one observed here, so later clocks are
        // checked relative to that one. With a 25 ms step and a first clock of 50, tick 3 must
        // read 50 + 2 * 25 = 100.
        if (tick == 1)
            first_clock = clock;
        else
            EXPECT_EQ(clock, first_clock + (tick - 1) * increment);
        return tick < 4;
    }));
    engine.Release();
    ExpectEngineReleased(capture);
}

INSTANTIATE_TEST_SUITE_P(, InitializeAccepts,
                         ::testing::Values(CountCase{{"ZeroMeans32"}, 0, VTR_25ms, 32},
                                           CountCase{{"One"}, 1, VTR_10ms, 1}, CountCase{{"Eight"}, 8, VTR_50ms, 8},
                                           CountCase{{"Max"}, 256, VTR_50ms, 256},
                                           CountCase{{"AboveMaxIsCut"}, 257, VTR_10ms, 256},
                                           CountCase{{"LargestIntIsCut"}, INT_MAX, VTR_25ms, 256}),
                         CaseName());

TEST(Lifecycle, InitializeOnAnInitialisedEngineOnlyReports)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    ASSERT_EQ(engine.Initialize(8, VTR_25ms), 8);
    ExpectEngineStarted(capture);
    struct Args
    {
        int count;
        VokTimerResolution res;
    };
    // These arguments include a negative count, an invalid resolution and a count above 256. All
    // must get the answer 8, which shows that an initialised engine replies before it judges the
    // arguments.
    const std::vector<Args> calls = {
        {-1, VTR_Invalid}, {5, VTR_10ms}, {0, static_cast<VokTimerResolution>(0xFFFFFFFFu)}, {300, VTR_50ms}};
    // From the tick thread, where no tick falls between the calls and the readings.
    EXPECT_TRUE(RunTicks(engine, 7, VTR_25ms, capture, [&](int tick) {
        if (tick == 1) {
            engine.tf_set(0);
            engine.tw_set(0, 1000);
            engine.tf_set(1);
            for (const Args& args : calls)
                EXPECT_EQ(engine.Initialize(args.count, args.res), 8);
            return true;
        }
        // The word was set to 1000 at tick 1 and one step has passed: 1000 - 25 = 975. Had a
        // repeated call changed the resolution, 10 ms would give 990 and 50 ms would give 950.
        EXPECT_EQ(engine.tw_read(0), 975u) << "the resolution must stay 25 ms";
        EXPECT_EQ(engine.tf_test(0), 1);
        EXPECT_EQ(engine.tf_test(1), 1);
        return false;
    }));
    const std::string& already = text::kAlreadyInitialized;
    ExpectLines(capture, {already, already, already, already});
    // Here 0 does not select 32 timers: the engine keeps its 8, timer 0 keeps its flag, and number
    // 8 is still rejected.
    EXPECT_EQ(engine.Initialize(0, VTR_10ms), 8);
    EXPECT_EQ(engine.tf_test(0), 1);
    EXPECT_EQ(engine.tf_test(8), 0);
    ExpectLines(capture, {already, voktest::text::InvalidTimer("tf_test", 8)});
    engine.Release();
    ExpectEngineReleased(capture);
}

TEST(Lifecycle, ReleaseOfAnEngineThatIsNotInitialisedDoesNothing)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {text::kMutexCreated});
        engine.Release();
        engine.Release();
        ExpectLines(capture, {});
        // A negative count is refused with 0 and leaves the engine uninitialised, so the Release
        // that follows prints nothing and a later Initialize with a valid count still succeeds.
        EXPECT_EQ(engine.Initialize(-7, VTR_10ms), 0);
        capture.Take();
        engine.Release();
        ExpectLines(capture, {});
        ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
        ExpectEngineStarted(capture);
        engine.Release();
        ExpectEngineReleased(capture);
        engine.Release();
        ExpectLines(capture, {});
    }
    ExpectLines(capture, {text::kMutexReleased});
}

TEST(Lifecycle, ReleaseWaitsForARunningTimerCallbackAndNoCallbackFollows)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    ExpectEngineStarted(capture);
    Blocker blocker;
    Periodic periodic{&engine, 10};
    engine.RegisterTimerCallback(0, &Blocker::OnExpiry, &blocker);
    periodic.Start(1);
    ExpectLines(capture, {voktest::text::TimerRegistered(0, &Blocker::OnExpiry, &blocker),
                          voktest::text::TimerRegistered(1, &Periodic::OnExpiry, &periodic)});
    engine.tf_set(0);
    // At 10 ms a tick, 30 expires on the third tick.
    engine.tw_set(0, 30);
    // Release must start while the callback is already running, otherwise the test would not
    // exercise the wait.
    ASSERT_TRUE(blocker.WaitEntered());

    // Atomic because this thread reads it while the releaser may still be running. The plain bool
    // below is read after join, which orders the accesses.
    std::atomic<bool> returned{false};
    bool finished_at_return = false;
    // Release needs its own thread: it blocks until the callback ends, and the callback waits for
    // this thread to set proceed. Calling it here would deadlock.
    std::thread releaser([&] {
        engine.Release();
        finished_at_return = blocker.finished;
        returned = true;
    });
    // If the releaser starts late, the check becomes weaker but does not fail wrongly.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(returned) << "Release returned while a timer callback was running";
    blocker.proceed.set_value();
    releaser.join();
    EXPECT_TRUE(blocker.let_go);
    EXPECT_TRUE(finished_at_return);
    ExpectEngineReleased(capture);

    const int periodic_calls = periodic.calls;
    EXPECT_GT(periodic_calls, 0);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(periodic.calls, periodic_calls) << "a callback came after Release returned";
    // Unlike the periodic timer, this one is armed once, so it must have expired once.
    EXPECT_EQ(blocker.calls, 1);
}

// Release waits for the first deadline, and that one tick counts down and
// calls a timer armed before it. The timer is armed under the lock that the
// first tick takes, so that tick finds it armed however late this thread runs.
TEST(Lifecycle, ReleaseRightAfterInitializePerformsOneFullTick)
{
    const VokTimerResolution res = VTR_50ms;
    voktest::Recorder recorder;
    voktest::Tag tag{&recorder, nullptr};
    // The results are kept outside the block so that they can be checked after the engine and the
    // capture are gone.
    std::vector<std::string> lines;
    int count = 0;
    steady_clock::duration elapsed{};
    {
        StdoutCapture capture;
        CVokTimer engine;
        recorder.Attach(engine, res);
        const auto before = steady_clock::now();
        Peer::Lock(engine);
        count = engine.Initialize(2, res);
        engine.RegisterTimerCallback(0, voktest::RecordTimer, &tag);
        engine.tf_set(0);
        // Any value up to the 50 ms step expires on the first tick; 1 is the smallest that still
        // has something to count down.
        engine.tw_set(0, 1);
        // The lock must be given up before Release, which waits for a tick that needs this same
        // lock.
        Peer::Unlock(engine);
        engine.Release();
        elapsed = steady_clock::now() - before;
        // Taken while the engine still exists, so the mutex release line is not among the six
        // lines checked below.
        lines = capture.Take();
    }
    ASSERT_EQ(count, 2);
    EXPECT_GE(elapsed, milliseconds(50)) << "Release must wait for the first deadline";
    EXPECT_EQ(recorder.events(), (std::vector<voktest::Event>{recorder.Timer(1, 0, &tag)}))
        << "the one tick must count down and call the callback";
    if (voktest::kDiagnostic) {
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], text::kMutexCreated);
        // The enter line comes at any point before the exit line.
        std::vector<std::string> middle(lines.begin() + 1, lines.begin() + 4);
        // Both lists are sorted so that they compare without regard to order: the tick thread's
        // enter line may fall before, between or after the two lines printed by this thread.
        std::sort(middle.begin(), middle.end());
        std::vector<std::string> startup = {text::kSuccess, text::kThreadEnter,
                                            text::TimerRegistered(0, voktest::RecordTimer, &tag)};
        std::sort(startup.begin(), startup.end());
        EXPECT_EQ(middle, startup);
        EXPECT_EQ(lines[4], text::kThreadExit);
        EXPECT_EQ(lines[5], text::kTimerReleased);
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

TEST(Lifecycle, DestroyingAnInitialisedEngineStopsItsThreadBeforeTheLockGoes)
{
    StdoutCapture capture;
    auto periodic = std::make_unique<Periodic>(); // outlives the engine
    {
        CVokTimer engine;
        capture.Take();
        ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
        ExpectEngineStarted(capture);
        periodic->engine = &engine;
        periodic->word = 10;
        periodic->Start(0);
        ExpectLines(capture, {voktest::text::TimerRegistered(0, &Periodic::OnExpiry, periodic.get())});
        // Waiting for three calls proves that the tick thread is running and calling back when the
        // destructor begins.
        ASSERT_TRUE(Eventually([&] { return periodic->calls >= 3; }));
    }
    // No Release was called, so the destructor itself must stop the thread, then drop the timers,
    // and give up the mutex last.
    ExpectLines(capture, {text::kThreadExit, text::kTimerReleased, text::kMutexReleased});
    const int calls = periodic->calls;
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(periodic->calls, calls);
}

// Release from one of the engine's own callbacks, which run on its tick thread.
struct SelfRelease
{
    CVokTimer* engine;
    // Incremented on the tick thread and read from the test thread. It goes up after Release has
    // come back, so a nonzero value also shows that the call did not block on its own thread.
    std::atomic<int> calls{0};

    void Run()
    {
        engine->Release();
        // Still accepted: the table is there for the rest of the callback,
        // and no rejection line follows the ignored one.
        (void)engine->tf_test(5);
        ++calls;
    }
    static void OnTimer(int, void* context) { static_cast<SelfRelease*>(context)->Run(); }
    static void OnPulse(VokTimerClockPulse, int, void* context) { static_cast<SelfRelease*>(context)->Run(); }
};

struct ReleasingCallback : voktest::Named
{
    // True releases from a clock pulse callback, registered before Initialize; false from timer 0,
    // registered after it.
    bool pulse;
};

class ReleaseOnTickThread : public ::testing::TestWithParam<ReleasingCallback>
{
};

TEST_P(ReleaseOnTickThread, IsIgnored)
{
    const bool from_pulse = GetParam().pulse;
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    SelfRelease self{&engine};
    if (from_pulse) {
        engine.RegisterClockPulseCallback(VTCP_250ms, &SelfRelease::OnPulse, &self);
        ExpectLines(capture, {voktest::text::PulseRegistered(VTCP_250ms, &SelfRelease::OnPulse, &self)});
    }
    ASSERT_EQ(engine.Initialize(32, VTR_10ms), 32);
    ExpectEngineStarted(capture);
    if (!from_pulse) {
        engine.RegisterTimerCallback(0, &SelfRelease::OnTimer, &self);
        ExpectLines(capture, {voktest::text::TimerRegistered(0, &SelfRelease::OnTimer, &self)});
    }
    // Tick at which the releasing callback was first seen to have run; 0 until then.
    int released_at = 0;
    EXPECT_TRUE(RunTicks(engine, 31, VTR_10ms, capture, [&](int tick) {
        if (tick == 1) {
            engine.tf_set(5);
            engine.tw_set(5, 10000);
            if (!from_pulse) {
                engine.tf_set(0);
                engine.tw_set(0, 10);
            }
            return true;
        }
        // Word 5 was written at tick 1 and has been counted down ever since.
        EXPECT_EQ(engine.tw_read(5), 10000u - 10u * static_cast<unsigned long>(tick - 1));
        // At 10 ms a tick, 10000 lasts 1000 ticks, far beyond the end of this run, so the flag
        // must still be set.
        EXPECT_EQ(engine.tf_test(5), 1);
        if (self.calls == 0) {
            // The limit of 100 ticks is 1 second, several times the 250 ms pulse, and keeps the
            // run from going on forever if the callback fails to come.
            EXPECT_LT(tick, 100) << "the releasing callback never came";
            return tick < 100;
        }
        if (released_at == 0)
            released_at = tick;
        // Three more ticks must follow, which shows that the ignored Release left the thread
        // running. If the callback was first seen at tick 2, the run ends at tick 5.
        return tick < released_at + 3;
    }));
    // A pulse callback comes on every edge; a late start may have seen more than one.
    EXPECT_TRUE(from_pulse ? self.calls >= 1 : self.calls == 1) << self.calls;
    ExpectLines(capture, std::vector<std::string>(static_cast<size_t>(self.calls.load()), text::kReleaseIgnored));
    // The same call from outside the tick thread is honoured, even after the ignored ones.
    engine.Release();
    ExpectEngineReleased(capture);
}

INSTANTIATE_TEST_SUITE_P(, ReleaseOnTickThread,
                         ::testing::Values(ReleasingCallback{{"FromTimer"}, false},
                                           ReleasingCallback{{"FromPulse"}, true}),
                         CaseName());

TEST(Lifecycle, ACallbackMayReleaseAnotherEngine)
{
    StdoutCapture capture;
    CVokTimer first;
    CVokTimer second;
    capture.Take();
    ASSERT_EQ(first.Initialize(4, VTR_10ms), 4);
    ExpectEngineStarted(capture);
    ASSERT_EQ(second.Initialize(4, VTR_10ms), 4);
    ExpectEngineStarted(capture);
    Periodic periodic{&second, 10};
    periodic.Start(0);
    ExpectLines(capture, {voktest::text::TimerRegistered(0, &Periodic::OnExpiry, &periodic)});

    // Stays -1 if tick 2 is not reached, which the check for a value of at least 0 below would
    // reveal.
    int calls_at_release = -1;
    EXPECT_TRUE(RunTicks(first, 3, VTR_10ms, capture, [&](int tick) {
        if (tick == 2) {
            // This runs on the first engine's tick thread, which is a foreign thread to the second
            // engine, so the release is carried out instead of ignored.
            second.Release();
            calls_at_release = periodic.calls;
        }
        // Going on to tick 5 shows that the first engine keeps ticking after it has stopped the
        // other.
        return tick < 5;
    }));
    ExpectEngineReleased(capture);
    EXPECT_GE(calls_at_release, 0);
    EXPECT_EQ(periodic.calls, calls_at_release);
    // The 0 alone could be an idle timer; the line checked next shows that the second engine is no
    // longer initialised.
    EXPECT_EQ(second.tf_test(0), 0);
    ExpectLines(capture, {voktest::text::NotInitialized("tf_test")});
    first.Release();
    ExpectEngineReleased(capture);
}

} // namespace
