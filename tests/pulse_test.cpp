// Clock pulses: the eight bits over time, as cp_test reads them and as their
// callbacks report them, and cp_test answering without the engine lock.
#include <algorithm>
#include <iterator>
#include <vector>

#include "voktest.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::CaseName;
using voktest::IncrementOf;
using voktest::kPulseHalfPeriodMs;
using voktest::PulseWordAt;
using voktest::Rig;
using Event = voktest::Event;

// The pulse word after the pulse ticks of the first three seconds, the same
// at every resolution, as the table in docs/usage.md gives it.
const unsigned long kFirstPulseWords[] = {0x01, 0x02, 0x07, 0x0C, 0x0D, 0x1A, 0x1B, 0x30, 0x35, 0x36, 0x37, 0x28};

TEST(PulseWordOracle, MatchesTheKnownWords)
{
    for (size_t i = 0; i < std::size(kFirstPulseWords); ++i)
        EXPECT_EQ(PulseWordAt(250 * (i + 1)), kFirstPulseWords[i]) << "at " << 250 * (i + 1) << " ms";
    EXPECT_EQ(PulseWordAt(5000), 0x58UL);
    EXPECT_EQ(PulseWordAt(10000), 0xA4UL);
    EXPECT_EQ(PulseWordAt(15000), 0xE8UL);
    EXPECT_EQ(PulseWordAt(20000), 0x10UL);
}

// The eight bits as cp_test reads them.
unsigned long PolledWord(CVokTimer& engine)
{
    unsigned long polled = 0;
    for (int k = 0; k < VTCP_Last; ++k)
        polled |= static_cast<unsigned long>(engine.cp_test(static_cast<VokTimerClockPulse>(k))) << k;
    return polled;
}

struct PulseSample
{
    unsigned long long clock;
    unsigned long word;
    unsigned long polled;
};

class PulseWord : public ::testing::TestWithParam<VokTimerResolution>
{
};

// Bit k reads as the parity of floor(clock / half-period k) on every tick;
// at 50 ms the 250 ms pulse is 0 up to tick 4, 1 from tick 5 to 9, 0 from
// tick 10 to 14... After Release every bit reads 0.
TEST_P(PulseWord, FollowsTheClockTickByTickForThreeSeconds)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    const int last = static_cast<int>(3000 / inc);
    std::vector<PulseSample> samples;
    Rig rig;
    CVokTimer& engine = rig.engine;

    ASSERT_TRUE(rig.Start(32, res, 31, [&](int tick) {
        samples.push_back({Peer::ClockCount(engine), Peer::PulseWord(engine), PolledWord(engine)});
        return tick < last;
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();
    EXPECT_EQ(PolledWord(engine), 0UL) << "after Release";

    ASSERT_EQ(samples.size(), static_cast<size_t>(last));
    std::vector<unsigned long> pulse_tick_words;
    for (int tick = 1; tick <= last; ++tick) {
        const PulseSample& sample = samples[tick - 1];
        SCOPED_TRACE("tick " + std::to_string(tick));
        ASSERT_EQ(sample.clock, tick * inc);
        EXPECT_EQ(sample.word, PulseWordAt(sample.clock));
        EXPECT_EQ(sample.polled, sample.word);
        if (res == VTR_50ms) {
            EXPECT_EQ(sample.polled & 1UL, static_cast<unsigned long>(tick / 5 % 2));
        }
        if (sample.clock % 250 == 0)
            pulse_tick_words.push_back(sample.word);
    }
    EXPECT_EQ(pulse_tick_words, std::vector<unsigned long>(std::begin(kFirstPulseWords), std::end(kFirstPulseWords)));
}

INSTANTIATE_TEST_SUITE_P(, PulseWord, ::testing::Values(VTR_50ms, VTR_10ms), CaseName());

// The calls the pulse dispatch must make at the tick that brings the clock
// from previous to clock: the changed bits in rising order, each with its
// new state.
std::vector<Event> PulseEventsAt(const Rig& rig, int tick, unsigned long long previous, unsigned long long clock,
                                 const std::vector<voktest::Tag*>& tags)
{
    std::vector<Event> events;
    const unsigned long word = PulseWordAt(clock);
    const unsigned long changed = word ^ PulseWordAt(previous);
    for (int k = 0; k < VTCP_Last; ++k) {
        if ((changed >> k) & 1UL)
            events.push_back(rig.recorder.Pulse(tick, k, static_cast<int>((word >> k) & 1UL), tags[k]));
    }
    return events;
}

// The probe on timer 0 records itself on every tick, so the record shows
// where the pulse callbacks fall relative to the first timer callback.
TEST(PulseCallbacks, ComeOnEveryEdgeInRisingBitOrderBeforeTheTimerCallbacks)
{
    const VokTimerResolution res = VTR_25ms;
    const unsigned long inc = IncrementOf(res);
    const int last = static_cast<int>(2000 / inc);
    Rig rig;
    const std::vector<voktest::Tag*> pulses = rig.RecordAllPulses();

    ASSERT_TRUE(rig.Start(1, res, 0, [&](int tick) {
        rig.recorder.Add(voktest::Source::kMark, 0, -1, nullptr);
        return rig.recorder.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();
    const std::vector<Event>& events = rig.recorder.events();

    std::vector<Event> expected;
    for (int tick = 1; tick <= last; ++tick) {
        const unsigned long long clock = tick * inc;
        for (const Event& event : PulseEventsAt(rig, tick, clock - inc, clock, pulses))
            expected.push_back(event);
        expected.push_back(rig.recorder.Mark(tick, 0));
    }
    EXPECT_EQ(events, expected);

    std::vector<Event> at_one_second;
    std::copy_if(events.begin(), events.end(), std::back_inserter(at_one_second),
                 [](const Event& e) { return e.clock == 1000; });
    const std::vector<Event> one_second = {
        rig.recorder.Pulse(40, VTCP_250ms, 0, pulses[VTCP_250ms]),
        rig.recorder.Pulse(40, VTCP_500ms, 0, pulses[VTCP_500ms]),
        rig.recorder.Pulse(40, VTCP_1000ms, 1, pulses[VTCP_1000ms]),
        rig.recorder.Mark(40, 0),
    };
    EXPECT_EQ(at_one_second, one_second);

    // Bits 0 to 5 have their first edge, rising, at their half-period, and
    // those that fall within the run fall one half-period later.
    for (int k = VTCP_250ms; k <= VTCP_2000ms; ++k) {
        std::vector<Event> edges;
        std::copy_if(events.begin(), events.end(), std::back_inserter(edges),
                     [&](const Event& e) { return e.source == voktest::Source::kPulse && e.number == k; });
        const int half = kPulseHalfPeriodMs[k] / static_cast<int>(inc);
        ASSERT_FALSE(edges.empty()) << "bit " << k;
        EXPECT_EQ(edges[0], rig.recorder.Pulse(half, k, 1, pulses[k]));
        if (2 * half <= last) {
            ASSERT_GE(edges.size(), 2u) << "bit " << k;
            EXPECT_EQ(edges[1], rig.recorder.Pulse(2 * half, k, 0, pulses[k]));
        }
    }
}

// Reaching the edges of 5, 10, 15 and 20 s in real time would take twenty
// seconds; the probe moves the clock to one tick before each of them.
TEST(PulseCallbacks, LateEdgesOfTheSlowBitsFollowTheSameRule)
{
    const VokTimerResolution res = VTR_10ms;
    const unsigned long inc = IncrementOf(res);
    const unsigned long long targets[] = {5000, 10000, 15000, 20000};
    const int jumps = static_cast<int>(std::size(targets));
    std::vector<PulseSample> samples;
    Rig rig;
    CVokTimer& engine = rig.engine;
    const std::vector<voktest::Tag*> pulses = rig.RecordAllPulses();

    ASSERT_TRUE(rig.Start(1, res, 0, [&](int tick) {
        if (tick > 1)
            samples.push_back({Peer::ClockCount(engine), Peer::PulseWord(engine), PolledWord(engine)});
        if (tick <= jumps) {
            const unsigned long long before = targets[tick - 1] - inc;
            Peer::SetClock(engine, before, PulseWordAt(before));
            return true;
        }
        rig.recorder.Close();
        return false;
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();

    ASSERT_EQ(samples.size(), std::size(targets));
    const unsigned long words[] = {0x58, 0xA4, 0xE8, 0x10};
    std::vector<Event> expected;
    for (int i = 0; i < jumps; ++i) {
        EXPECT_EQ(samples[i].clock, targets[i]);
        EXPECT_EQ(samples[i].word, words[i]) << "at " << targets[i] << " ms";
        EXPECT_EQ(samples[i].polled, words[i]) << "at " << targets[i] << " ms";
        const int tick = static_cast<int>(targets[i] / inc);
        for (const Event& event : PulseEventsAt(rig, tick, targets[i] - inc, targets[i], pulses))
            expected.push_back(event);
    }
    EXPECT_EQ(rig.recorder.events(), expected);

    const Event bit6_rises = rig.recorder.Pulse(500, VTCP_5000ms, 1, pulses[VTCP_5000ms]);
    const Event bit7_rises = rig.recorder.Pulse(1000, VTCP_10000ms, 1, pulses[VTCP_10000ms]);
    const Event bit7_falls = rig.recorder.Pulse(2000, VTCP_10000ms, 0, pulses[VTCP_10000ms]);
    for (const Event& edge : {bit6_rises, bit7_rises, bit7_falls})
        EXPECT_NE(std::find(rig.recorder.events().begin(), rig.recorder.events().end(), edge),
                  rig.recorder.events().end())
            << edge;
}

// cp_test takes no lock: it answers while a timer callback holds the engine.
TEST(PulseQuery, AnswersWhileATimerCallbackHoldsTheEngine)
{
    voktest::StdoutCapture capture;
    CVokTimer engine;
    voktest::Blocker blocker;
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    engine.RegisterTimerCallback(0, &voktest::Blocker::OnExpiry, &blocker);
    engine.tf_set(0);
    engine.tw_set(0, 10);
    ASSERT_TRUE(blocker.WaitEntered());
    EXPECT_EQ(engine.cp_test(VTCP_10000ms), 0);
    blocker.proceed.set_value();
    engine.Release();
    EXPECT_TRUE(blocker.let_go) << "cp_test waited for the timer callback";
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {voktest::text::kMutexCreated});
}

} // namespace
