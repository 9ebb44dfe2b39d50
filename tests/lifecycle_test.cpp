// Engine lifecycle: construction, Initialize, Release, destruction.
#include <climits>
#include <future>
#include <thread>

#include "voktest.h"

namespace {

using voktest::CountCall;
using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;

using voktest::RunTicks;
using voktest::StdoutCapture;
using voktest::text::TimerRegistered;
using Peer = CVokTimerTestPeer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kMutexCreated = "CLocalMutex::Create: Created Mutex (recursive=true)";
const std::string kMutexReleased = "CLocalMutex::Release: Mutex released.";
const std::string kIgnored = "CVokTimer::Release: called on the timer thread, ignored!";

// A timer that re-arms itself from its callback: called once per `word`.
struct Periodic
{
    CVokTimer* engine;
    unsigned long word;
    std::atomic<int> calls{0};

    static void OnExpiry(int tnum, void* context)
    {
        auto* self = static_cast<Periodic*>(context);
        ++self->calls;
        self->engine->tw_set(tnum, self->word);
    }

    void Start(int tnum)
    {
        engine->RegisterTimerCallback(tnum, &OnExpiry, this);
        engine->tf_set(tnum);
        engine->tw_set(tnum, word);
    }
};

// Waits, within kWaitLimit, until pred holds.
template <typename Pred> bool Eventually(Pred pred)
{
    const auto deadline = steady_clock::now() + voktest::kWaitLimit;
    while (!pred()) {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(Lifecycle, InitializeRunsTicksAndReleaseStopsThem)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {"CLocalMutex::Create: Created Mutex (recursive=true)"});
        ASSERT_EQ(engine.Initialize(0, VTR_10ms), 32);
        voktest::TickProbe probe(engine, 31, VTR_10ms, [](int tick) { return tick < 5; });
        ASSERT_TRUE(probe.WaitDone());
        EXPECT_EQ(probe.ticks(), 5);
        engine.Release();
    }
    const auto lines = capture.Take();
    if (voktest::kDiagnostic) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "CLocalMutex::Release: Mutex released.");
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

TEST(Lifecycle, LinesOfAWholeLifeComeInOrder)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {kMutexCreated});
        ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
        ExpectEngineStarted(capture);
        EXPECT_TRUE(RunTicks(engine, 3, VTR_10ms, capture, [](int tick) { return tick < 3; }));
        engine.Release();
        ExpectEngineReleased(capture);
    }
    ExpectLines(capture, {kMutexReleased});
}

struct CountCase
{
    const char* name;
    int count;
    VokTimerResolution res;
    int in_force;
};

// Without it the framework prints the case's bytes, padding included, which
// memcheck rightly reports as uninitialised.
void PrintTo(const CountCase& c, std::ostream* out)
{
    *out << c.name;
}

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
    const auto before = steady_clock::now();
    ASSERT_EQ(engine.Initialize(c.count, c.res), c.in_force);
    ExpectEngineStarted(capture);
    for (int t = 0; t < c.in_force; ++t) {
        EXPECT_EQ(engine.tf_test(t), 0) << t;
        EXPECT_EQ(engine.tw_read(t), 0u) << t;
    }
    EXPECT_EQ(engine.tf_test(c.in_force), 0);
    ExpectLines(capture, {"tf_test: Invalid Timer number: " + std::to_string(c.in_force)});

    unsigned long long first_clock = 0;
    EXPECT_TRUE(RunTicks(engine, c.in_force - 1, c.res, capture, [&](int tick) {
        const unsigned long long clock = Peer::ClockCount(engine);
        EXPECT_EQ(clock % increment, 0u);
        EXPECT_GE(steady_clock::now() - before, milliseconds(clock)) << "tick at clock " << clock;
        if (tick == 1)
            first_clock = clock;
        else
            EXPECT_EQ(clock, first_clock + (tick - 1) * increment);
        return tick < 4;
    }));
    engine.Release();
    ExpectEngineReleased(capture);
}

INSTANTIATE_TEST_SUITE_P(Table, InitializeAccepts,
                         ::testing::Values(CountCase{"ZeroMeans32", 0, VTR_25ms, 32}, CountCase{"One", 1, VTR_10ms, 1},
                                           CountCase{"Eight", 8, VTR_50ms, 8}, CountCase{"Max", 256, VTR_50ms, 256},
                                           CountCase{"AboveMaxIsCut", 257, VTR_10ms, 256},
                                           CountCase{"LargestIntIsCut", INT_MAX, VTR_25ms, 256}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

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
        EXPECT_EQ(engine.tw_read(0), 975u) << "the resolution must stay 25 ms";
        EXPECT_EQ(engine.tf_test(0), 1);
        EXPECT_EQ(engine.tf_test(1), 1);
        return false;
    }));
    const std::string already = "CVokTimer::Initialize: Already initialized!";
    ExpectLines(capture, {already, already, already, already});
    EXPECT_EQ(engine.Initialize(0, VTR_10ms), 8);
    EXPECT_EQ(engine.tf_test(0), 1);
    EXPECT_EQ(engine.tf_test(8), 0);
    ExpectLines(capture, {already, "tf_test: Invalid Timer number: 8"});
    engine.Release();
    ExpectEngineReleased(capture);
}

TEST(Lifecycle, ReleaseOfAnEngineThatIsNotInitialisedDoesNothing)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {kMutexCreated});
        engine.Release();
        engine.Release();
        ExpectLines(capture, {});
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
    ExpectLines(capture, {kMutexReleased});
}

// Pulse edges as the tick thread reports them, with the clock at each.
struct PulseLog
{
    explicit PulseLog(CVokTimer* e) : engine(e) {}

    CVokTimer* engine;
    std::mutex mutex;
    std::vector<std::pair<int, unsigned long long>> edges; // state, clock count

    static void OnPulse(VokTimerClockPulse, int state, void* context)
    {
        auto* self = static_cast<PulseLog*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->edges.emplace_back(state, Peer::ClockCount(*self->engine));
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return edges.size();
    }
};

TEST(Lifecycle, ReinitializeStartsAFreshTableAndClockButKeepsPulseCallbacks)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    PulseLog pulses(&engine);
    engine.RegisterClockPulseCallback(VTCP_250ms, &PulseLog::OnPulse, &pulses);
    ExpectLines(capture, {voktest::text::PulseRegistered(VTCP_250ms, &PulseLog::OnPulse, &pulses)});

    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    ExpectEngineStarted(capture);
    std::atomic<int> calls{0};
    engine.RegisterTimerCallback(3, &CountCall, &calls);
    ExpectLines(capture, {voktest::text::TimerRegistered(3, &CountCall, &calls)});
    EXPECT_TRUE(RunTicks(engine, 7, VTR_10ms, capture, [&](int tick) {
        if (tick == 1) {
            engine.tf_set(3);
            engine.tw_set(3, 10);
            engine.tf_set(5);
            engine.tw_set(5, 100000);
        }
        return pulses.size() == 0 || tick < 3;
    }));
    EXPECT_EQ(calls, 1);
    engine.Release();
    ExpectEngineReleased(capture);
    const size_t first_run_edges = pulses.size();
    EXPECT_EQ(Peer::ClockCount(engine), 0u);
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        EXPECT_EQ(engine.cp_test(static_cast<VokTimerClockPulse>(cp)), 0) << cp;

    ASSERT_EQ(engine.Initialize(0, VTR_50ms), 32);
    ExpectEngineStarted(capture);
    for (int t = 0; t < 32; ++t) {
        EXPECT_EQ(engine.tf_test(t), 0) << t;
        EXPECT_EQ(engine.tw_read(t), 0u) << t;
    }
    EXPECT_TRUE(RunTicks(engine, 31, VTR_50ms, capture, [&](int tick) {
        if (tick == 1) {
            EXPECT_EQ(Peer::TimerContext(engine, 3), nullptr);
            engine.tf_set(3);
            engine.tw_set(3, 50);
        }
        return pulses.size() == first_run_edges || tick < 3;
    }));
    EXPECT_EQ(calls, 1) << "the timer callback must not survive Release";
    engine.Release();
    ExpectEngineReleased(capture);
    // Both runs see the first rising edge of the 250 ms pulse at a clock of 250 ms.
    using Edge = std::pair<int, unsigned long long>;
    ASSERT_GT(pulses.edges.size(), first_run_edges);
    EXPECT_EQ(pulses.edges.front(), Edge(1, 250));
    EXPECT_EQ(pulses.edges[first_run_edges], Edge(1, 250));
}

// A timer callback that holds the tick thread until the test lets it go.
struct Blocker
{
    std::promise<void> entered;
    std::promise<void> proceed;
    std::shared_future<void> proceed_future{proceed.get_future().share()};
    std::atomic<bool> let_go{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};

    static void OnExpiry(int, void* context)
    {
        auto* self = static_cast<Blocker*>(context);
        if (++self->calls == 1)
            self->entered.set_value();
        self->let_go = self->proceed_future.wait_for(voktest::kWaitLimit) == std::future_status::ready;
        self->finished = true;
    }
};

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
    engine.tw_set(0, 30);
    ASSERT_EQ(blocker.entered.get_future().wait_for(voktest::kWaitLimit), std::future_status::ready);

    std::atomic<bool> returned{false};
    bool finished_at_return = false;
    std::thread releaser([&] {
        engine.Release();
        finished_at_return = blocker.finished;
        returned = true;
    });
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
    EXPECT_EQ(blocker.calls, 1);
}

TEST(Lifecycle, ReleaseRightAfterInitializePerformsOneFullTick)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    std::atomic<int> calls{0};
    const auto before = steady_clock::now();
    ASSERT_EQ(engine.Initialize(2, VTR_50ms), 2);
    engine.RegisterTimerCallback(0, &CountCall, &calls);
    engine.tf_set(0);
    engine.tw_set(0, 1);
    engine.Release();
    EXPECT_GE(steady_clock::now() - before, milliseconds(50)) << "Release must wait for the first deadline";
    EXPECT_EQ(calls, 1) << "the one tick must count down and call the callback";

    std::vector<std::string> lines = capture.Take();
    if (voktest::kDiagnostic) {
        ASSERT_EQ(lines.size(), 5u);
        // The enter line comes at any point before the exit line.
        std::vector<std::string> first(lines.begin(), lines.begin() + 3);
        std::sort(first.begin(), first.end());
        std::vector<std::string> expected = {"CVokTimer::Initialize: Success!",
                                             "CVokTimer::LordOfTheTimers: thread enter.",
                                             voktest::text::TimerRegistered(0, &CountCall, &calls)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(first, expected);
        EXPECT_EQ(lines[3], "CVokTimer::LordOfTheTimers: thread exit.");
        EXPECT_EQ(lines[4], "CVokTimer::Release: Timer released.");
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
        ASSERT_TRUE(Eventually([&] { return periodic->calls >= 3; }));
    }
    ExpectLines(capture,
                {"CVokTimer::LordOfTheTimers: thread exit.", "CVokTimer::Release: Timer released.", kMutexReleased});
    const int calls = periodic->calls;
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(periodic->calls, calls);
}

// Release from one of the engine's own callbacks, which run on its tick thread.
struct SelfRelease
{
    CVokTimer* engine;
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

class ReleaseOnTheTickThread : public ::testing::TestWithParam<bool>
{
};

TEST_P(ReleaseOnTheTickThread, IsIgnoredAndTheEngineGoesOn)
{
    const bool from_pulse = GetParam();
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
        EXPECT_EQ(engine.tf_test(5), 1);
        if (self.calls == 0) {
            EXPECT_LT(tick, 100) << "the releasing callback never came";
            return tick < 100;
        }
        if (released_at == 0)
            released_at = tick;
        return tick < released_at + 3;
    }));
    // A pulse callback comes on every edge; a late start may have seen more than one.
    EXPECT_TRUE(from_pulse ? self.calls >= 1 : self.calls == 1) << self.calls;
    ExpectLines(capture, std::vector<std::string>(static_cast<size_t>(self.calls.load()), kIgnored));
    engine.Release();
    ExpectEngineReleased(capture);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReleaseOnTheTickThread, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FromPulseCallback" : "FromTimerCallback");
                         });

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

    int calls_at_release = -1;
    EXPECT_TRUE(RunTicks(first, 3, VTR_10ms, capture, [&](int tick) {
        if (tick == 2) {
            second.Release();
            calls_at_release = periodic.calls;
        }
        return tick < 5;
    }));
    ExpectEngineReleased(capture);
    EXPECT_GE(calls_at_release, 0);
    EXPECT_EQ(periodic.calls, calls_at_release);
    EXPECT_EQ(second.tf_test(0), 0);
    ExpectLines(capture, {"tf_test: Timer not initialized!"});
    first.Release();
    ExpectEngineReleased(capture);
}

} // namespace
