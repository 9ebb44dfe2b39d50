// The watchdog and VokTimerSpend in virtual time: a callback declares the
// time it takes, and the figures, the late ticks and the watchdog's trips
// follow from it exactly, the same on every run.
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include <voktimer/voktimersim.h>

#include "voktest.h"

namespace {

constexpr unsigned long long kNsPerMs = 1000000ULL;

using voktest::StatsOf;

// Timer 0 runs every tick and spends spend_ms[tick - 1] (0 past the end).
struct Spender
{
    CVokTimer* engine = nullptr;
    std::vector<unsigned long> spend_ms;
    int tick = 0;
    std::vector<unsigned long long> began_ms; // VokTimerNow at each call
};

void SpendAndRearm(int tnum, void* context)
{
    auto* self = static_cast<Spender*>(context);
    self->began_ms.push_back(VokTimerNow());
    const size_t i = static_cast<size_t>(self->tick++);
    if (i < self->spend_ms.size() && self->spend_ms[i] != 0) {
        EXPECT_EQ(VokTimerSpend(self->spend_ms[i]), 1);
    }
    self->engine->tw_set(tnum, 10);
}

// The trips as the reaction saw them, and the thread it ran on.
struct Reactions
{
    std::vector<VOK_TIMER_WATCHDOG_EVENT> events;
    std::vector<pthread_t> threads;
    std::atomic<int> callback_done{0}; // set by a callback after its spend
    std::vector<int> done_at_trip;
};

Reactions* g_reactions = nullptr;

void Record(const VOK_TIMER_WATCHDOG_EVENT* event, void* context)
{
    auto* self = static_cast<Reactions*>(context);
    self->events.push_back(*event);
    self->threads.push_back(pthread_self());
    self->done_at_trip.push_back(self->callback_done.load());
}

class WatchdogSim : public testing::Test
{
protected:
    void Start(std::vector<unsigned long> spend_ms)
    {
        spender_.engine = &engine_;
        spender_.spend_ms = std::move(spend_ms);
        spender_.tick = 0;
        ASSERT_EQ(engine_.Initialize(4, VTR_10ms), 4);
        engine_.RegisterTimerCallback(0, SpendAndRearm, &spender_);
        engine_.tf_set(0);
        engine_.tw_set(0, 10);
        start_ms_ = VokTimerNow();
    }
    void TearDown() override { engine_.Release(); }

    CVokTimer engine_;
    Spender spender_;
    Reactions reactions_;
    unsigned long long start_ms_ = 0;
};

// A tick that spends 25 ms of a 10 ms interval works 25 ms, overruns, and
// the ticks due meanwhile begin late, after it, and catch up.
TEST_F(WatchdogSim, SpendIsWorkAndMakesLaterTicksLate)
{
    Start({0, 0, 25});
    ASSERT_EQ(VokTimerAdvance(100), 1);
    const VOK_TIMER_STATS s = StatsOf(engine_);
    EXPECT_EQ(s.nTicks, 10u);
    EXPECT_EQ(s.nOverruns, 1u);
    EXPECT_EQ(s.nWorkMaxNs, 25 * kNsPerMs);
    EXPECT_EQ(s.nLateTicks, 1u) << "tick 4, due at 40 ms, begins at 55 ms";
    EXPECT_EQ(s.nLatenessMaxNs, 15 * kNsPerMs);
    EXPECT_EQ(s.nLatenessSumNs, (15 + 5) * kNsPerMs);
    const std::vector<unsigned long long> began(spender_.began_ms.begin(), spender_.began_ms.begin() + 6);
    const unsigned long long t = start_ms_;
    EXPECT_EQ(began, (std::vector<unsigned long long>{t + 10, t + 20, t + 30, t + 55, t + 55, t + 60}));
}

TEST(WatchdogSpend, IsRefusedOffATickThread)
{
    voktest::StdoutCapture capture;
    EXPECT_EQ(VokTimerSpend(5), 0);
    voktest::ExpectLines(capture, {"VokTimerSpend: not called on a timer thread, ignored!"});
}

// Three ticks in a row over 20 ms trip at the end of the third; the later
// ones over it trip nothing until a tick has ended within the time.
TEST_F(WatchdogSim, TripsForTicksInARowAndAgainOnlyAfterRecovery)
{
    ASSERT_EQ(engine_.SetWatchdog(20, 3, Record, &reactions_), 1);
    Start({25, 25, 0, 25, 25, 25, 25, 25, 5, 25, 25, 25});
    ASSERT_EQ(VokTimerAdvance(400), 1);
    ASSERT_EQ(reactions_.events.size(), 2u);
    const VOK_TIMER_WATCHDOG_EVENT& first = reactions_.events[0];
    EXPECT_EQ(first.cbSize, sizeof first);
    EXPECT_EQ(first.pEngine, &engine_);
    EXPECT_EQ(first.nTick, 6u) << "ticks 4, 5 and 6 in a row; 1 and 2 were followed by 3";
    EXPECT_EQ(first.nRunNs, 25 * kNsPerMs);
    EXPECT_EQ(first.step, VTS_None);
    EXPECT_EQ(first.nNumber, -1);
    EXPECT_EQ(first.bStuck, 0);
    EXPECT_EQ(first.nTrips, 1u);
    EXPECT_EQ(reactions_.events[1].nTick, 12u) << "tick 9 recovered; 10, 11, 12 in a row";
    EXPECT_EQ(reactions_.events[1].nTrips, 2u);
    for (pthread_t thread : reactions_.threads)
        EXPECT_FALSE(pthread_equal(thread, pthread_self()));
}

// Where a tick is stuck: the step and number the reaction is told.
struct StuckCase : voktest::Named
{
    VokTimerStep step;
    int number;
};

const StuckCase kStuck[] = {
    {{"TimerCallback"}, VTS_Timer, 2},
    {{"PulseCallback"}, VTS_Pulse, VTCP_250ms},
    {{"Scan"}, VTS_Scan, -1},
};

// Once: a second spend would trip again.
void SpendLongThenMark()
{
    if (g_reactions->callback_done.load() != 0)
        return;
    EXPECT_EQ(VokTimerSpend(500), 1);
    g_reactions->callback_done = 1;
}

void StuckTimer(int, void*)
{
    SpendLongThenMark();
}

void StuckPulse(VokTimerClockPulse, int state, void*)
{
    if (state == 1)
        SpendLongThenMark();
}

int g_scans = 0;

void StuckScan(void*)
{
    if (++g_scans == 3)
        SpendLongThenMark();
}

class WatchdogStuck : public testing::TestWithParam<StuckCase>
{
};

// One tick running for 20 ms x 3 trips at 60 ms into it, within the
// callback's spend of 500 ms, which goes on once the reaction has returned.
TEST_P(WatchdogStuck, TripsWhileTheTickRunsAndSaysWhere)
{
    const StuckCase& c = GetParam();
    CVokTimer engine;
    Reactions reactions;
    g_reactions = &reactions;
    g_scans = 0;
    ASSERT_EQ(engine.SetWatchdog(20, 3, Record, &reactions), 1);
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    if (c.step == VTS_Timer) {
        engine.RegisterTimerCallback(2, StuckTimer, nullptr);
        engine.tf_set(2);
        engine.tw_set(2, 30);
    } else if (c.step == VTS_Pulse) {
        engine.RegisterClockPulseCallback(VTCP_250ms, StuckPulse, nullptr);
    } else {
        ASSERT_EQ(engine.RegisterScanCallback(StuckScan, nullptr, 1), 1);
    }
    ASSERT_EQ(VokTimerAdvance(1000), 1);
    engine.Release();
    engine.RegisterClockPulseCallback(VTCP_250ms, nullptr, nullptr);
    ASSERT_EQ(reactions.events.size(), 1u);
    const VOK_TIMER_WATCHDOG_EVENT& e = reactions.events[0];
    EXPECT_EQ(e.bStuck, 1);
    EXPECT_EQ(e.step, c.step);
    EXPECT_EQ(e.nNumber, c.number);
    EXPECT_EQ(e.nRunNs, 60 * kNsPerMs);
    EXPECT_EQ(e.nTick, c.step == VTS_Pulse ? 25u : 3u) << "the first rising edge of the 250 ms pulse is at 250 ms";
    EXPECT_EQ(reactions.done_at_trip[0], 0) << "the reaction ran while the callback was stuck";
    EXPECT_EQ(reactions.callback_done.load(), 1);
    g_reactions = nullptr;
}

INSTANTIATE_TEST_SUITE_P(, WatchdogStuck, testing::ValuesIn(kStuck), voktest::CaseName());

void Throw(const VOK_TIMER_WATCHDOG_EVENT*, void* context)
{
    ++*static_cast<int*>(context);
    throw std::runtime_error("from the reaction");
}

struct SelfRelease
{
    CVokTimer* engine;
    int calls = 0;
};

void ReleaseOwnEngine(const VOK_TIMER_WATCHDOG_EVENT*, void* context)
{
    auto* self = static_cast<SelfRelease*>(context);
    ++self->calls;
    self->engine->Release();
}

// A reaction that throws, or that calls Release on its own engine, is
// contained: the engine ticks on, and the watchdog trips again.
TEST_F(WatchdogSim, ReactionThatThrowsOrReleasesIsContained)
{
    int thrown = 0;
    ASSERT_EQ(engine_.SetWatchdog(20, 1, Throw, &thrown), 1);
    Start({25, 0, 25});
    ASSERT_EQ(VokTimerAdvance(100), 1);
    EXPECT_EQ(thrown, 2);
    SelfRelease self{&engine_};
    ASSERT_EQ(engine_.SetWatchdog(20, 1, ReleaseOwnEngine, &self), 1);
    spender_.spend_ms.assign(static_cast<size_t>(spender_.tick) + 1, 25);
    ASSERT_EQ(VokTimerAdvance(100), 1);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(engine_.tf_test(0), 1) << "still initialised";
    EXPECT_GT(StatsOf(engine_).nTicks, 15u);
}

// Every refusal changes nothing: the watchdog set before still trips.
struct BadWatchdog : voktest::Named
{
    unsigned long time_ms;
    unsigned int sensitivity;
    bool reaction;
};

const BadWatchdog kBad[] = {
    {{"NoTime"}, 0, 3, true},
    {{"NoSensitivity"}, 20, 0, true},
    {{"NoReaction"}, 20, 3, false},
    {{"LimitBeyondRange"}, 1000000000UL, 10000000U, true},
};

class WatchdogRefusal : public testing::TestWithParam<BadWatchdog>
{
};

TEST_P(WatchdogRefusal, ChangesNothing)
{
    const BadWatchdog& bad = GetParam();
    CVokTimer engine;
    Reactions reactions;
    ASSERT_EQ(engine.SetWatchdog(20, 1, Record, &reactions), 1);
    errno = 0;
    EXPECT_EQ(engine.SetWatchdog(bad.time_ms, bad.sensitivity, bad.reaction ? Record : nullptr, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    Spender spender;
    spender.engine = &engine;
    spender.spend_ms = {25};
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    engine.RegisterTimerCallback(0, SpendAndRearm, &spender);
    engine.tf_set(0);
    engine.tw_set(0, 10);
    ASSERT_EQ(VokTimerAdvance(50), 1);
    engine.Release();
    ASSERT_EQ(reactions.events.size(), 1u);
    EXPECT_EQ(reactions.events[0].nTick, 1u);
}

INSTANTIATE_TEST_SUITE_P(, WatchdogRefusal, testing::ValuesIn(kBad), voktest::CaseName());

// Kept across Release and Initialize; removed, it trips no more.
TEST_F(WatchdogSim, IsKeptForTheNextInitializeUntilRemoved)
{
    ASSERT_EQ(engine_.SetWatchdog(20, 1, Record, &reactions_), 1);
    Start({25});
    ASSERT_EQ(VokTimerAdvance(50), 1);
    engine_.Release();
    Start({25});
    ASSERT_EQ(VokTimerAdvance(50), 1);
    ASSERT_EQ(engine_.SetWatchdog(0, 0, nullptr, nullptr), 1);
    spender_.spend_ms.assign(static_cast<size_t>(spender_.tick) + 3, 25);
    ASSERT_EQ(VokTimerAdvance(100), 1);
    EXPECT_EQ(reactions_.events.size(), 2u);
}

} // namespace
