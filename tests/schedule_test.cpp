// Schedule and catch-up: tick n is due n intervals after the thread started,
// a slow callback delays ticks without losing any, and the deadline
// arithmetic behind it.
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>
#include <vector>

#include "voktest.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::CaseName;
using voktest::IncrementOf;
using voktest::Named;
using voktest::PulseWordAt;
using voktest::Rig;
using voktest::TicksFor;
using voktest::WordAfter;
using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the tick thread
using Event = voktest::Event;

struct CatchUpCase : Named
{
    VokTimerResolution res;
    int blocking_tick;
    int blocked_intervals;
    int last;
    std::vector<unsigned long> words; // of timers 1, 2, ...
};

class CatchUp : public ::testing::TestWithParam<CatchUpCase>
{
};

struct TickSample
{
    unsigned long long clock;
    unsigned long pulses;
    unsigned long polled;
    std::vector<unsigned long> words;
    Clock::time_point at;
};

// The probe's call of one tick blocks the tick thread for many intervals.
// The ticks due meanwhile must all run afterwards, back to back: the clock,
// the pulse bits, every edge and every countdown stay exact, and the thread
// gets back onto its schedule instead of starting a new one from the late
// wake-up. No tick ever comes before its deadline.
TEST_P(CatchUp, ASlowCallbackDelaysTicksButLosesNone)
{
    const CatchUpCase& c = GetParam();
    const unsigned long inc = IncrementOf(c.res);
    const auto interval = std::chrono::milliseconds(inc);
    const int timers = static_cast<int>(c.words.size());
    // A thread that restarted its schedule after the block would stay the
    // whole block behind; half of it leaves room for a loaded machine.
    const long long lag_limit = c.blocked_intervals / 2 - 1;
    std::vector<TickSample> samples;
    Rig rig;
    CVokTimer& engine = rig.engine;
    const std::vector<voktest::Tag*> pulses = rig.RecordAllPulses();
    voktest::Tag* const timer_tag = rig.NewTag();

    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(rig.Start(timers + 1, c.res, 0, [&](int tick) {
        if (tick == 1) {
            for (int t = 1; t <= timers; ++t) {
                engine.RegisterTimerCallback(t, voktest::RecordTimer, timer_tag);
                engine.tf_set(t);
                engine.tw_set(t, c.words[t - 1]);
            }
        }
        unsigned long polled = 0;
        for (int k = 0; k < VTCP_Last; ++k)
            polled |= static_cast<unsigned long>(engine.cp_test(static_cast<VokTimerClockPulse>(k))) << k;
        samples.push_back({Peer::ClockCount(engine), Peer::PulseWord(engine), polled, {}, Clock::now()});
        for (int t = 1; t <= timers; ++t)
            samples.back().words.push_back(engine.tw_read(t));
        if (tick == c.blocking_tick)
            std::this_thread::sleep_for(c.blocked_intervals * interval);
        return rig.recorder.KeepUntil(tick, c.last);
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();

    ASSERT_EQ(samples.size(), static_cast<size_t>(c.last));
    long long smallest_late_lag = LLONG_MAX;
    int back_to_back = 0;
    for (int tick = 1; tick <= c.last; ++tick) {
        const TickSample& sample = samples[tick - 1];
        SCOPED_TRACE("tick " + std::to_string(tick));
        EXPECT_EQ(sample.clock, tick * inc);
        EXPECT_EQ(sample.pulses, PulseWordAt(sample.clock));
        EXPECT_EQ(sample.polled, sample.pulses);
        for (int t = 1; t <= timers; ++t) {
            const unsigned long expected = tick == 1 ? c.words[t - 1] : WordAfter(c.words[t - 1], tick - 1, inc);
            EXPECT_EQ(sample.words[t - 1], expected) << "timer " << t;
        }
        // Never early: tick n is due n intervals after the thread started.
        const auto elapsed = sample.at - start;
        EXPECT_GE(elapsed, tick * interval);
        if (tick > c.last - 20)
            smallest_late_lag = std::min<long long>(smallest_late_lag, elapsed / interval - tick);
        if (tick > c.blocking_tick && sample.at - samples[tick - 2].at < interval / 2)
            ++back_to_back;
    }
    EXPECT_LE(smallest_late_lag, lag_limit) << "the schedule moved by the blocked time instead of catching up";

    // Every edge, in rising bit order, then each timer once, on its due tick.
    std::vector<Event> expected;
    for (int tick = 1; tick <= c.last; ++tick) {
        const unsigned long long clock = tick * inc;
        const unsigned long word = PulseWordAt(clock);
        const unsigned long changed = word ^ PulseWordAt(clock - inc);
        for (int k = 0; k < VTCP_Last; ++k)
            if ((changed >> k) & 1UL)
                expected.push_back(rig.recorder.Pulse(tick, k, static_cast<int>((word >> k) & 1UL), pulses[k]));
        for (int t = 1; t <= timers && tick < c.last; ++t)
            if (static_cast<unsigned long>(tick) == 1 + TicksFor(c.words[t - 1], inc))
                expected.push_back(rig.recorder.Timer(tick, t, timer_tag));
    }
    EXPECT_EQ(rig.recorder.events(), expected);
    std::fprintf(stderr, "[blocked] %d ticks came back to back after a %d-interval callback\n", back_to_back,
                 c.blocked_intervals);
}

INSTANTIATE_TEST_SUITE_P(, CatchUp,
                         ::testing::Values(CatchUpCase{{"Short"}, VTR_25ms, 5, 10, 45, {500}},
                                           CatchUpCase{{"Long"}, VTR_10ms, 10, 50, 200, {300, 1000, 1205}}),
                         CaseName());

// ---------------------------------------------------------------------------
// Deadline arithmetic

struct TimeSum
{
    timespec a;
    timespec b;
    timespec sum;
};

bool Same(const timespec& x, const timespec& y)
{
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

std::string Text(const timespec& ts)
{
    return "{" + std::to_string(ts.tv_sec) + " s, " + std::to_string(ts.tv_nsec) + " ns}";
}

TEST(AddTimeSpecs, AddsNormalisedTimesWithCarryAlsoIntoAnOperand)
{
    const TimeSum sums[] = {
        {{1, 995000000}, {0, 10000000}, {2, 5000000}},
        {{0, 0}, {0, 0}, {0, 0}},
        {{5, 0}, {3, 500000000}, {8, 500000000}},
        {{0, 25000000}, {12345, 990000000}, {12346, 15000000}},
        {{0, 999999999}, {0, 1}, {1, 0}},
        {{0, 999999999}, {0, 999999999}, {1, 999999998}},
        {{0, 600000000}, {0, 600000000}, {1, 200000000}},
        {{4000000000, 600000000}, {0, 600000000}, {4000000001, 200000000}},
    };
    for (const TimeSum& c : sums) {
        SCOPED_TRACE(Text(c.a) + " + " + Text(c.b));
        timespec result{-1, -1};
        Peer::Add(c.a, c.b, result);
        EXPECT_TRUE(Same(result, c.sum)) << Text(result);

        timespec first = c.a;
        Peer::Add(first, c.b, first);
        EXPECT_TRUE(Same(first, c.sum)) << "into the first operand: " << Text(first);

        timespec second = c.b;
        Peer::Add(c.a, second, second);
        EXPECT_TRUE(Same(second, c.sum)) << "into the second operand: " << Text(second);

        if (Same(c.a, c.b)) {
            timespec both = c.a;
            Peer::Add(both, both, both);
            EXPECT_TRUE(Same(both, c.sum)) << "one object for all three: " << Text(both);
        }
    }
}

} // namespace
