// Flags, words and expiry: what each tick does to a timer's flag and word,
// the tick on which a word runs out, periodic timers, and what a caller
// reads back between ticks.
//
// The probes run on the tick thread, where no tick falls between two calls.
#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

#include "voktest.h"

namespace {

using voktest::CaseName;
using voktest::IncrementOf;
using voktest::Named;
using voktest::Rig;
using voktest::TicksFor;
using voktest::WordAfter;
using Event = voktest::Event;

const auto kAllResolutions = ::testing::Values(VTR_10ms, VTR_25ms, VTR_50ms);

// ---------------------------------------------------------------------------
// The rule of one tick

using Word = unsigned long (*)(unsigned long increment);

struct Rule
{
    const char* name;
    int tf;
    Word before;
    bool callback; // a callback is registered
    bool pending;  // the timer owes a call from an earlier expiry
    Word after;
    bool owed;   // the timer owes a call after the countdown of the tick
    bool called; // called in that tick
};

const Rule kRules[] = {
    {"running, two increments", 1, [](unsigned long i) { return 2 * i; }, true, false,
     [](unsigned long i) { return i; }, false, false},
    {"running, one above the increment", 1, [](unsigned long i) { return i + 1; }, true, false,
     [](unsigned long) { return 1UL; }, false, false},
    {"running, the increment expires", 1, [](unsigned long i) { return i; }, true, false,
     [](unsigned long) { return 0UL; }, true, true},
    {"running, one below the increment expires", 1, [](unsigned long i) { return i - 1; }, true, false,
     [](unsigned long) { return 0UL; }, true, true},
    {"running, 1 expires", 1, [](unsigned long) { return 1UL; }, true, false, [](unsigned long) { return 0UL; }, true,
     true},
    {"running, expiry without a callback", 1, [](unsigned long i) { return i; }, false, false,
     [](unsigned long) { return 0UL; }, false, false},
    {"running, 0 stays expired", 1, [](unsigned long) { return 0UL; }, true, false, [](unsigned long) { return 0UL; },
     false, false},
    {"running, the largest word compares unsigned", 1, [](unsigned long) { return ULONG_MAX; }, true, false,
     [](unsigned long i) { return ULONG_MAX - i; }, false, false},
    {"stopped, a word is cleared", 0, [](unsigned long i) { return i + 1; }, true, false,
     [](unsigned long) { return 0UL; }, false, false},
    {"stopped, a small word is cleared without a call", 0, [](unsigned long) { return 1UL; }, true, false,
     [](unsigned long) { return 0UL; }, false, false},
    {"stopped, 0 stays", 0, [](unsigned long) { return 0UL; }, true, false, [](unsigned long) { return 0UL; }, false,
     false},
    {"pending, counting down keeps the call owed", 1, [](unsigned long i) { return i + 1; }, true, true,
     [](unsigned long) { return 1UL; }, true, false},
    {"pending, stopped with a word keeps the call owed", 0, [](unsigned long i) { return i + 1; }, true, true,
     [](unsigned long) { return 0UL; }, true, false},
    {"pending, stopped at 0 keeps the call owed", 0, [](unsigned long) { return 0UL; }, true, true,
     [](unsigned long) { return 0UL; }, true, false},
    {"pending, expiring again gives one call", 1, [](unsigned long i) { return i; }, true, true,
     [](unsigned long) { return 0UL; }, true, true},
};

class Countdown : public ::testing::TestWithParam<VokTimerResolution>
{
};

// Timer 0 is the probe; rule r runs on timer 1 + r and once more on timer
// 1 + rows + r. The probe runs after the countdown of its tick and before
// the dispatch of the other timers, so it reads each word as the tick left
// it. In tick 3 it then makes every timer of the second set running and
// expired: the dispatch calls exactly those that the tick left owing a call.
TEST_P(Countdown, EachTickAppliesTheRuleOfFlagAndWord)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    const int rows = static_cast<int>(std::size(kRules));
    std::vector<unsigned long> words(2 * rows + 1, 0);
    Rig rig;
    CVokTimer& engine = rig.engine;
    std::vector<voktest::Tag*> tags;
    for (int t = 0; t <= 2 * rows; ++t)
        tags.push_back(rig.NewTag());
    auto rule_of = [&](int t) -> const Rule& { return kRules[(t - 1) % rows]; };

    ASSERT_TRUE(rig.Start(2 * rows + 1, res, 0, [&](int tick) {
        for (int t = 1; t <= 2 * rows; ++t) {
            const Rule& rule = rule_of(t);
            if (tick == 1 && rule.pending) { // expires in tick 2, where the probe stops it or writes a word
                engine.RegisterTimerCallback(t, voktest::RecordTimer, tags[t]);
                engine.tf_set(t);
                engine.tw_set(t, 1);
            } else if (tick == 2) { // sets up the state before tick 3
                if (rule.callback && !rule.pending)
                    engine.RegisterTimerCallback(t, voktest::RecordTimer, tags[t]);
                engine.tf_store(t, rule.tf);
                engine.tw_set(t, rule.before(inc));
            } else if (tick == 3) {
                words[t] = engine.tw_read(t);
                if (t > rows) {
                    engine.tf_set(t);
                    engine.tw_set(t, 0);
                }
            }
        }
        return rig.recorder.KeepUntil(tick, 4);
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();

    std::vector<Event> calls;
    for (int t = 1; t <= 2 * rows; ++t) {
        const Rule& rule = rule_of(t);
        SCOPED_TRACE(std::string(rule.name) + (t > rows ? ", made expired" : ""));
        EXPECT_EQ(words[t], rule.after(inc));
        if (t <= rows ? rule.called : rule.owed)
            calls.push_back(rig.recorder.Timer(3, t, tags[t]));
    }
    EXPECT_EQ(rig.recorder.events(), calls);
}

INSTANTIATE_TEST_SUITE_P(, Countdown, kAllResolutions, CaseName());

// ---------------------------------------------------------------------------
// The expiry tick

class Expiry : public ::testing::TestWithParam<VokTimerResolution>
{
};

// Each word is written at tick 1, from the probe on timer 0, so no tick
// falls between flag and word. After every later tick the words read as
// counted down, the flags stay set, and each timer is called once, on tick
// ceil(word / increment) after the write.
TEST_P(Expiry, ExpiresOnTheRoundedUpTickAfterTheWrite)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    const std::vector<unsigned long> written = {1, inc - 1, inc, inc + 1, 10, 25, 26, 60, 999, 1000, 1001, ULONG_MAX};
    const int timers = static_cast<int>(written.size());
    const int last = 3 + static_cast<int>(TicksFor(1001, inc));
    std::vector<std::vector<unsigned long>> words; // after ticks 2 to last
    std::vector<std::vector<int>> flags;
    Rig rig;
    CVokTimer& engine = rig.engine;
    voktest::Tag* const tag = rig.NewTag();

    ASSERT_TRUE(rig.Start(timers + 1, res, 0, [&](int tick) {
        if (tick == 1) {
            for (int t = 1; t <= timers; ++t) {
                engine.RegisterTimerCallback(t, voktest::RecordTimer, tag);
                engine.tf_set(t);
                engine.tw_set(t, written[t - 1]);
                EXPECT_EQ(engine.tw_read(t), written[t - 1]) << "the word is stored as written";
            }
            return true;
        }
        words.emplace_back();
        flags.emplace_back();
        for (int t = 1; t <= timers; ++t) {
            words.back().push_back(engine.tw_read(t));
            flags.back().push_back(engine.tf_test(t));
        }
        return rig.recorder.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();

    std::vector<Event> expected;
    for (int t = 1; t <= timers; ++t) {
        const unsigned long ticks = TicksFor(written[t - 1], inc);
        if (1 + ticks < static_cast<unsigned long>(last))
            expected.push_back(rig.recorder.Timer(static_cast<int>(1 + ticks), t, tag));
    }
    std::stable_sort(expected.begin(), expected.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    EXPECT_EQ(rig.recorder.events(), expected);

    // 1000 ms at 25 ms ticks expires on the 40th tick after the write.
    const int timer_of_1000 = 10;
    const auto expiry = std::find_if(rig.recorder.events().begin(), rig.recorder.events().end(),
                                     [&](const Event& e) { return e.number == timer_of_1000; });
    ASSERT_NE(expiry, rig.recorder.events().end());
    EXPECT_EQ(static_cast<unsigned long>(expiry->tick), 1 + 1000 / inc);

    ASSERT_EQ(words.size(), static_cast<size_t>(last - 1));
    for (int tick = 2; tick <= last; ++tick) {
        std::vector<unsigned long> remaining;
        for (unsigned long w : written)
            remaining.push_back(WordAfter(w, static_cast<unsigned long long>(tick - 1), inc));
        EXPECT_EQ(words[tick - 2], remaining) << "after tick " << tick;
        EXPECT_EQ(flags[tick - 2], std::vector<int>(written.size(), 1)) << "after tick " << tick;
    }
}

INSTANTIATE_TEST_SUITE_P(, Expiry, kAllResolutions, CaseName());

// ---------------------------------------------------------------------------
// Periodic timers

class Periodic : public ::testing::TestWithParam<VokTimerResolution>
{
};

TEST_P(Periodic, RewrittenWordRepeats)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    const std::vector<unsigned long> periods = {1, inc, inc + 1, 60, 130};
    const int timers = static_cast<int>(periods.size());
    const int last = 2 + 4 * static_cast<int>(TicksFor(130, inc));
    Rig rig;
    CVokTimer& engine = rig.engine;
    std::vector<voktest::Tag*> tags;
    for (unsigned long word : periods)
        tags.push_back(rig.NewTag([&engine, word](int tnum, int) { engine.tw_set(tnum, word); }));

    ASSERT_TRUE(rig.Start(timers + 1, res, 0, [&](int tick) {
        if (tick == 1) {
            for (int t = 1; t <= timers; ++t) {
                engine.RegisterTimerCallback(t, voktest::RecordTimer, tags[t - 1]);
                engine.tf_set(t);
                engine.tw_set(t, periods[t - 1]);
            }
        }
        return rig.recorder.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();

    std::vector<Event> expected;
    for (int tick = 2; tick < last; ++tick) {
        for (int t = 1; t <= timers; ++t) {
            const int period = static_cast<int>(TicksFor(periods[t - 1], inc));
            if ((tick - 1) % period == 0)
                expected.push_back(rig.recorder.Timer(tick, t, tags[t - 1]));
        }
    }
    EXPECT_EQ(rig.recorder.events(), expected);
}

INSTANTIATE_TEST_SUITE_P(, Periodic, kAllResolutions, CaseName());

// ---------------------------------------------------------------------------
// What a caller reads back

class AcceptedNumbers : public ::testing::TestWithParam<int>
{
};

// The first and the last number of the table reach their own record.
TEST_P(AcceptedNumbers, FromZeroToTheLastTimer)
{
    const int count = GetParam();
    const int last = count - 1;
    Rig rig;
    CVokTimer& engine = rig.engine;
    ASSERT_TRUE(rig.Start(count, VTR_10ms, last, [&](int) {
        for (int t : {0, last}) {
            const int other = t == 0 ? last : 0;
            const unsigned long other_word = engine.tw_read(other);
            engine.tf_clear(t);
            EXPECT_EQ(engine.tf_test(t), 0) << t;
            engine.tf_set(t);
            EXPECT_EQ(engine.tf_test(t), 1) << t;
            engine.tf_store(t, 0);
            EXPECT_EQ(engine.tf_test(t), 0) << t;
            engine.tf_store(t, 1);
            EXPECT_EQ(engine.tf_test(t), 1) << t;
            engine.tw_set(t, 1234 + static_cast<unsigned long>(t));
            EXPECT_EQ(engine.tw_read(t), 1234u + static_cast<unsigned long>(t)) << t;
            if (other != t) {
                EXPECT_EQ(engine.tw_read(other), other_word) << "writing " << t << " changed " << other;
            }
        }
        engine.tw_set(last, 0); // leave the probe's timer expired
        return false;
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();
}

INSTANTIATE_TEST_SUITE_P(, AcceptedNumbers, ::testing::Values(1, 2, 32, 256), CaseName());

class StoredFlag : public ::testing::TestWithParam<int>
{
};

// The tick never writes a flag, so the caller's thread can read it back.
TEST_P(StoredFlag, IsOneForEveryNonzeroValue)
{
    const int fset = GetParam();
    voktest::StdoutCapture capture;
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    for (int before : {0, 1}) {
        engine.tf_store(2, before);
        engine.tf_store(2, fset);
        EXPECT_EQ(engine.tf_test(2), fset != 0 ? 1 : 0) << "from " << before;
        EXPECT_EQ(engine.tf_test(1), 0) << "a neighbour changed";
        EXPECT_EQ(engine.tf_test(3), 0) << "a neighbour changed";
    }
    engine.Release();
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {voktest::text::kMutexCreated});
}

INSTANTIATE_TEST_SUITE_P(, StoredFlag, ::testing::Values(5, 1, -1, INT_MIN, INT_MAX, 0), CaseName());

// What a caller does to timer 0 in one tick, and what it reads afterwards in
// the same tick; calls counts the callbacks of timer 0 so far.
struct Step
{
    int tick;
    std::function<void(CVokTimer&)> act;
    int tf;
    unsigned long tw;
    int calls;
};

struct Script : Named
{
    std::vector<Step> steps;
};

class Scripted : public ::testing::TestWithParam<Script>
{
};

// The probe is timer 31, so it reads after timer 0's callback of a tick.
TEST_P(Scripted, ReadsAsTheTickLeavesIt)
{
    const std::vector<Step>& steps = GetParam().steps;
    Rig rig;
    CVokTimer& engine = rig.engine;
    std::atomic<int> calls{0};
    size_t next = 0;
    ASSERT_TRUE(rig.Start(32, VTR_25ms, 31, [&](int tick) {
        if (tick == 1)
            engine.RegisterTimerCallback(0, &voktest::CountCall, &calls);
        if (steps[next].tick != tick)
            return true;
        const Step& step = steps[next++];
        if (step.act)
            step.act(engine);
        EXPECT_EQ(engine.tf_test(0), step.tf) << "tick " << tick;
        EXPECT_EQ(engine.tw_read(0), step.tw) << "tick " << tick;
        EXPECT_EQ(calls, step.calls) << "tick " << tick;
        return next < steps.size();
    }));
    ASSERT_TRUE(rig.Finish());
    rig.ExpectOnlyRoutineLines();
}

void Start(CVokTimer& e, unsigned long word)
{
    e.tf_set(0);
    e.tw_set(0, word);
}

INSTANTIATE_TEST_SUITE_P(, Scripted,
                         ::testing::Values(Script{{"StoppedWordCleared"},
                                                  {{1, [](CVokTimer& e) { e.tw_set(0, 1000); }, 0, 1000, 0},
                                                   {2, nullptr, 0, 0, 0},
                                                   {3, [](CVokTimer& e) { e.tf_set(0); }, 1, 0, 0},
                                                   {6, nullptr, 1, 0, 0}}},
                                           Script{{"StoppedLargestWordKept"},
                                                  {{1, [](CVokTimer& e) { e.tw_set(0, ULONG_MAX); }, 0, ULONG_MAX, 0},
                                                   {2, nullptr, 0, 0, 0}}},
                                           Script{{"ClearKeepsWordOneTick"},
                                                  {{1, [](CVokTimer& e) { Start(e, 1000); }, 1, 1000, 0},
                                                   {3, [](CVokTimer& e) { e.tf_clear(0); }, 0, 950, 0},
                                                   {4, nullptr, 0, 0, 0},
                                                   {5, [](CVokTimer& e) { e.tf_set(0); }, 1, 0, 0},
                                                   {8, nullptr, 1, 0, 0}}},
                                           Script{{"StoreZeroStops"},
                                                  {{1, [](CVokTimer& e) { Start(e, 100); }, 1, 100, 0},
                                                   {2, [](CVokTimer& e) { e.tf_store(0, 0); }, 0, 75, 0},
                                                   {3, nullptr, 0, 0, 0},
                                                   {7, nullptr, 0, 0, 0}}},
                                           Script{{"ZeroWordNoCallback"},
                                                  {{1, [](CVokTimer& e) { Start(e, 100); }, 1, 100, 0},
                                                   {2, [](CVokTimer& e) { e.tw_set(0, 0); }, 1, 0, 0},
                                                   {8, nullptr, 1, 0, 0}}},
                                           Script{{"NewWordRestarts"},
                                                  {{1, [](CVokTimer& e) { Start(e, 100); }, 1, 100, 0},
                                                   {2, [](CVokTimer& e) { e.tw_set(0, 60); }, 1, 60, 0},
                                                   {3, nullptr, 1, 35, 0},
                                                   {4, nullptr, 1, 10, 0},
                                                   {5, nullptr, 1, 0, 1},
                                                   {6, [](CVokTimer& e) { e.tw_set(0, 50); }, 1, 50, 1},
                                                   {8, nullptr, 1, 0, 2},
                                                   {10, nullptr, 1, 0, 2}}},
                                           Script{{"WordNotRounded"},
                                                  {{1, [](CVokTimer& e) { Start(e, 1001); }, 1, 1001, 0},
                                                   {2, nullptr, 1, 976, 0}}}),
                         CaseName());

} // namespace
