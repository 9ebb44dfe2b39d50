// Callbacks and the lock: registration and its messages, what a
// registration does to a call that the tick already owes, operations from
// within callbacks, pulse slots across Initialize and Release, and which
// callbacks run with the engine lock held.
//
// The behavioural cases run a script from a probe on the last timer, whose
// callback comes after every other callback of its tick, and record every
// call with the tick it came in.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "voktest.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::CaseName;
using voktest::ExpectLines;
using voktest::Named;
using voktest::RecordOtherTimer;
using voktest::RecordPulse;
using voktest::RecordTimer;
using voktest::Source;
using voktest::StdoutCapture;
using voktest::Tag;
using Event = voktest::Event;
namespace text = voktest::text;

constexpr int kTimers = 32;
constexpr int kProbeTimer = kTimers - 1;

// Lets one tick pass, using a timer without a callback, so that the tick
// thread's start-up line is out before a test captures its own calls.
void WaitForTick(CVokTimer& engine, int tnum)
{
    engine.tf_set(tnum);
    engine.tw_set(tnum, 1);
    voktest::Eventually([&] { return engine.tw_read(tnum) == 0; });
    engine.tf_clear(tnum);
}

class Callbacks : public ::testing::Test
{
protected:
    Tag* NewTag(std::function<void(int, int)> action = nullptr) { return rig_.NewTag(std::move(action)); }

    // Initialises the engine with kTimers timers and runs script(tick) from
    // the probe on every tick up to last.
    bool Start(VokTimerResolution res, int last, std::function<void(int)> script)
    {
        return rig_.Start(kTimers, res, kProbeTimer, [this, last, script](int tick) {
            if (script)
                script(tick);
            return rig_.recorder.KeepUntil(tick, last);
        });
    }
    bool Finish() { return rig_.Finish(); }
    std::vector<Event> TakeEvents() { return rig_.recorder.Take(); }

    // The expected calls.
    Event A(int tick, int tnum, const void* tag) const { return rig_.recorder.Timer(tick, tnum, tag); }
    Event B(int tick, int tnum, const void* tag) const
    {
        return rig_.recorder.Timer(tick, tnum, tag, Source::kOtherTimer);
    }
    Event P(int tick, int cp, int state, const void* tag) const { return rig_.recorder.Pulse(tick, cp, state, tag); }
    Event M(int tick, int number) const { return rig_.recorder.Mark(tick, number); }

    // The lines of the last run without those of the thread and of Release:
    // what the registrations of the script wrote.
    void ExpectRegistrationLines(const std::vector<std::string>& expected)
    {
        std::vector<std::string> lines;
        for (const std::string& line : rig_.lines()) {
            if (!voktest::kDiagnostic ||
                (line.rfind("CVokTimer::LordOfTheTimers: ", 0) != 0 && line != text::kTimerReleased))
                lines.push_back(line);
        }
        ExpectLines(lines, expected);
    }

    voktest::Rig rig_;
    CVokTimer& engine_ = rig_.engine;
};

// Arms timer tnum from within a callback, where no tick falls between the
// two calls.
void Arm(CVokTimer& engine, int tnum, unsigned long word)
{
    engine.tf_set(tnum);
    engine.tw_set(tnum, word);
}

constexpr unsigned long kOneTick = 10; // at VTR_10ms

// ---------------------------------------------------------------------------
// Messages and slots

TEST_F(Callbacks, TimerRegistrationWritesItsLineAndStoresOrEmptiesTheSlot)
{
    ASSERT_EQ(engine_.Initialize(kTimers, VTR_50ms), kTimers);
    WaitForTick(engine_, 0);
    Tag* const a = NewTag();
    Tag* const b = NewTag();
    using Slot = std::pair<pfnTIMERCALLBACK, void*>;
    struct Row
    {
        std::function<void()> call;
        std::string line;
        int tnum; // the slot to look at afterwards
        Slot slot;
    };
    const std::vector<Row> rows = {
        {[&] { engine_.RegisterTimerCallback(3, RecordTimer, a); },
         text::TimerRegistered(3, RecordTimer, a),
         3,
         {RecordTimer, a}},
        {[&] { engine_.RegisterTimerCallback(3, RecordOtherTimer, b); },
         text::TimerRegistered(3, RecordOtherTimer, b),
         3,
         {RecordOtherTimer, b}},
        {[&] { engine_.RegisterTimerCallback(31, RecordTimer, nullptr); },
         text::TimerRegistered(31, RecordTimer, nullptr),
         31,
         {RecordTimer, nullptr}},
        {[&] { engine_.RegisterTimerCallback(0, RecordTimer, a); },
         text::TimerRegistered(0, RecordTimer, a),
         0,
         {RecordTimer, a}},
        // A null callback empties the slot whatever the context.
        {[&] { engine_.RegisterTimerCallback(3, nullptr, b); }, text::TimerUnregistered(3), 3, {nullptr, nullptr}},
        {[&] { engine_.RegisterTimerCallback(3, nullptr, nullptr); },
         text::TimerUnregistered(3),
         3,
         {nullptr, nullptr}},
        {[&] { engine_.RegisterTimerCallback(32, RecordOtherTimer, b); },
         voktest::text::InvalidTimer("RegisterTimerCallback", 32),
         31,
         {RecordTimer, nullptr}},
        {[&] { engine_.RegisterTimerCallback(-1, RecordOtherTimer, b); },
         voktest::text::InvalidTimer("RegisterTimerCallback", -1),
         0,
         {RecordTimer, a}},
        {[&] { engine_.RegisterTimerCallback(INT_MIN, nullptr, nullptr); },
         voktest::text::InvalidTimer("RegisterTimerCallback", INT_MIN),
         0,
         {RecordTimer, a}},
    };
    std::vector<std::string> lines;
    std::vector<Slot> slots;
    {
        StdoutCapture capture;
        for (const Row& row : rows) {
            row.call();
            slots.push_back(Peer::TimerSlot(engine_, row.tnum));
        }
        lines = capture.Take();
    }
    std::vector<std::string> expected_lines;
    for (size_t i = 0; i < rows.size(); ++i) {
        expected_lines.push_back(rows[i].line);
        EXPECT_EQ(slots[i], rows[i].slot) << "after: " << rows[i].line;
    }
    ExpectLines(lines, expected_lines);
    // Registration never touches flag or word.
    EXPECT_EQ(engine_.tf_test(3), 0);
    EXPECT_EQ(engine_.tw_read(3), 0u);
}

TEST_F(Callbacks, PulseRegistrationWritesTheHalfPeriodAndStoresOrEmptiesTheSlot)
{
    Tag* const a = NewTag();
    using Slot = std::pair<pfnPULSECALLBACK, void*>;
    std::vector<std::string> expected_lines;
    std::vector<std::string> lines;
    std::vector<Slot> slots;
    std::vector<Slot> expected_slots;
    std::vector<Slot> before_rejections(VTCP_Last);
    std::vector<Slot> after_rejections(VTCP_Last);
    {
        StdoutCapture capture;
        for (int cp = 0; cp < VTCP_Last; ++cp) {
            void* const context = cp == VTCP_1000ms ? nullptr : static_cast<void*>(a);
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), RecordPulse, context);
            expected_lines.push_back(text::PulseRegistered(cp, RecordPulse, context));
            slots.push_back(Peer::PulseSlot(engine_, cp));
            expected_slots.push_back({RecordPulse, context});
        }
        for (int cp : {VTCP_250ms, VTCP_10000ms, VTCP_10000ms}) { // the last one is empty already
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), nullptr, a);
            expected_lines.push_back(text::PulseUnregistered(cp));
            slots.push_back(Peer::PulseSlot(engine_, cp));
            expected_slots.push_back({nullptr, nullptr});
        }
        for (int cp = 0; cp < VTCP_Last; ++cp)
            before_rejections[cp] = Peer::PulseSlot(engine_, cp);
        for (int cp : {-1, 8, 100, INT_MIN}) {
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), RecordPulse, a);
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), nullptr, nullptr);
            expected_lines.push_back(text::InvalidPulseRegistration(cp));
            expected_lines.push_back(text::InvalidPulseRegistration(cp));
        }
        for (int cp = 0; cp < VTCP_Last; ++cp)
            after_rejections[cp] = Peer::PulseSlot(engine_, cp);
        lines = capture.Take();
    }
    ExpectLines(lines, expected_lines);
    EXPECT_EQ(slots, expected_slots);
    EXPECT_EQ(after_rejections, before_rejections);
    if (voktest::kDiagnostic) {
        ASSERT_GE(lines.size(), 8u);
        EXPECT_NE(lines[0].find(" 250ms: "), std::string::npos);
        EXPECT_NE(lines[7].find(" 10000ms: "), std::string::npos);
    }
}

TEST_F(Callbacks, TimerSlotsExistOnlyWhileInitialisedAndPulseSlotsAlways)
{
    Tag* const a = NewTag();
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        engine_.RegisterTimerCallback(0, RecordTimer, a);
        engine_.RegisterTimerCallback(-1, RecordTimer, a);
        engine_.RegisterClockPulseCallback(VTCP_500ms, RecordPulse, a);
        lines = capture.Take();
    }
    ExpectLines(lines, {voktest::text::NotInitialized("RegisterTimerCallback"),
                        voktest::text::NotInitialized("RegisterTimerCallback"),
                        text::PulseRegistered(VTCP_500ms, RecordPulse, a)});

    ASSERT_EQ(engine_.Initialize(kTimers, VTR_50ms), kTimers);
    EXPECT_EQ(Peer::TimerSlot(engine_, 0), (std::pair<pfnTIMERCALLBACK, void*>{nullptr, nullptr}));
    EXPECT_EQ(Peer::PulseSlot(engine_, VTCP_500ms), (std::pair<pfnPULSECALLBACK, void*>{RecordPulse, a}));
    engine_.RegisterTimerCallback(0, RecordTimer, a);
    engine_.Release();

    {
        StdoutCapture capture;
        engine_.RegisterTimerCallback(0, RecordTimer, a);
        engine_.RegisterClockPulseCallback(VTCP_500ms, nullptr, nullptr);
        lines = capture.Take();
    }
    ExpectLines(lines, {voktest::text::NotInitialized("RegisterTimerCallback"), text::PulseUnregistered(VTCP_500ms)});
    EXPECT_EQ(Peer::PulseSlot(engine_, VTCP_500ms), (std::pair<pfnPULSECALLBACK, void*>{nullptr, nullptr}));
}

// ---------------------------------------------------------------------------
// Registration and the call a tick owes

TEST_F(Callbacks, ACallbackRegisteredAfterExpiryWaitsForANewWord)
{
    Tag* const tag = NewTag();
    ASSERT_TRUE(Start(VTR_10ms, 8, [&](int tick) {
        if (tick == 1)
            Arm(engine_, 0, kOneTick); // expires in tick 2 with no callback
        if (tick == 3)
            engine_.RegisterTimerCallback(0, RecordTimer, tag);
        if (tick == 5)
            engine_.tw_set(0, 2 * kOneTick);
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(7, 0, tag)}));
    ExpectRegistrationLines({text::TimerRegistered(0, RecordTimer, tag)});
}

TEST_F(Callbacks, AReplacementCallsOnlyTheNewCallbackWithTheNewContext)
{
    Tag* const first = NewTag();
    Tag* const second = NewTag();
    ASSERT_TRUE(Start(VTR_10ms, 5, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, RecordTimer, first);
            Arm(engine_, 0, kOneTick);
        }
        if (tick == 3) {
            engine_.RegisterTimerCallback(0, RecordOtherTimer, second);
            engine_.tw_set(0, kOneTick);
        }
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, first), B(4, 0, second)}));
    ExpectRegistrationLines(
        {text::TimerRegistered(0, RecordTimer, first), text::TimerRegistered(0, RecordOtherTimer, second)});
}

// Timers 0 and 1 expire in tick 2; timer 0's callback registers timer 1's
// own callback again, which drops the call timer 1 was owed.
TEST_F(Callbacks, RegisteringAgainFromALowerTimerDropsTheCallOfThatTick)
{
    Tag* const second = NewTag();
    Tag* const first = NewTag([&](int, int) { engine_.RegisterTimerCallback(1, RecordTimer, second); });
    ASSERT_TRUE(Start(VTR_10ms, 5, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, RecordTimer, first);
            engine_.RegisterTimerCallback(1, RecordTimer, second);
            Arm(engine_, 0, kOneTick);
            Arm(engine_, 1, kOneTick);
        }
        if (tick == 3)
            engine_.tw_set(1, kOneTick); // the registration itself still stands
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, first), A(4, 1, second)}));
    ExpectRegistrationLines({text::TimerRegistered(0, RecordTimer, first),
                             text::TimerRegistered(1, RecordTimer, second),
                             text::TimerRegistered(1, RecordTimer, second)});
}

// At 10 ms the first pulse tick is tick 25; timers 0 and 1 expire in it, and
// the pulse callback, which comes before the timer dispatch, registers timer
// 0's callback again.
TEST_F(Callbacks, RegisteringAgainFromAPulseCallbackDropsTheCallOfThatTick)
{
    Tag* const timer0 = NewTag();
    Tag* const timer1 = NewTag();
    Tag* const pulse = NewTag([&](int, int) { engine_.RegisterTimerCallback(0, RecordTimer, timer0); });
    ASSERT_TRUE(Start(VTR_10ms, 26, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterClockPulseCallback(VTCP_250ms, RecordPulse, pulse);
            engine_.RegisterTimerCallback(0, RecordTimer, timer0);
            engine_.RegisterTimerCallback(1, RecordTimer, timer1);
        }
        if (tick == 24) {
            Arm(engine_, 0, kOneTick);
            Arm(engine_, 1, kOneTick);
        }
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{P(25, VTCP_250ms, 1, pulse), A(25, 1, timer1)}));
    ExpectRegistrationLines(
        {text::PulseRegistered(VTCP_250ms, RecordPulse, pulse), text::TimerRegistered(0, RecordTimer, timer0),
         text::TimerRegistered(1, RecordTimer, timer1), text::TimerRegistered(0, RecordTimer, timer0)});
}

class OwedCall : public Callbacks, public ::testing::WithParamInterface<VokTimerResolution>
{
};

// Timers 0, 1 and 2 expire in tick 2, and timer 0's callback clears the
// flags of 1 and 2 before their calls. Only a timer still running with word
// 0 at the dispatch gets its call: timer 1 reads stopped and expired, is
// not called, and keeps the call owed until its flag is set again; timer 2
// loses it to a registration in between.
TEST_P(OwedCall, ClearedFlagKeepsItPending)
{
    const unsigned long inc = voktest::IncrementOf(GetParam());
    Tag* const pending = NewTag();
    Tag* const dropped = NewTag();
    Tag* const clearing = NewTag([&](int, int) {
        engine_.tf_clear(1);
        engine_.tf_clear(2);
    });
    std::vector<std::pair<int, unsigned long>> timer1; // flag and word at the end of ticks 2 to 5
    ASSERT_TRUE(Start(GetParam(), 8, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, RecordTimer, clearing);
            engine_.RegisterTimerCallback(1, RecordTimer, pending);
            engine_.RegisterTimerCallback(2, RecordTimer, dropped);
            for (int t = 0; t < 3; ++t)
                Arm(engine_, t, inc);
        }
        if (tick == 3)
            engine_.RegisterTimerCallback(2, RecordTimer, dropped);
        if (tick == 5) { // the words are still 0
            engine_.tf_set(1);
            engine_.tf_set(2);
        }
        if (tick >= 2 && tick <= 5)
            timer1.emplace_back(engine_.tf_test(1), engine_.tw_read(1));
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, clearing), A(6, 1, pending)}));
    const std::vector<std::pair<int, unsigned long>> reads = {{0, 0}, {0, 0}, {0, 0}, {1, 0}};
    EXPECT_EQ(timer1, reads);
    ExpectRegistrationLines(
        {text::TimerRegistered(0, RecordTimer, clearing), text::TimerRegistered(1, RecordTimer, pending),
         text::TimerRegistered(2, RecordTimer, dropped), text::TimerRegistered(2, RecordTimer, dropped)});
}

INSTANTIATE_TEST_SUITE_P(, OwedCall, ::testing::Values(VTR_10ms, VTR_25ms), CaseName());

// A timer callback runs with the engine's lock held: it reaches every
// operation, on another timer too, without blocking itself.
TEST_F(Callbacks, ATimerCallbackStartsAnotherTimer)
{
    Tag* const other = NewTag();
    bool ran = false;
    Tag* const starter = NewTag([&](int, int) {
        engine_.RegisterTimerCallback(1, RecordOtherTimer, other);
        engine_.tf_set(1);
        engine_.tw_set(1, 50);
        engine_.tf_store(2, 7);
        engine_.tf_clear(2);
        EXPECT_EQ(engine_.tf_test(1), 1);
        EXPECT_EQ(engine_.tw_read(1), 50u);
        EXPECT_EQ(engine_.tf_test(2), 0);
        EXPECT_EQ(engine_.cp_test(VTCP_250ms), 0);
        ran = true;
    });
    std::vector<unsigned long> words; // of timer 1 at the end of ticks 2 to 4
    ASSERT_TRUE(Start(VTR_25ms, 4, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, RecordTimer, starter);
            Arm(engine_, 0, 25);
        }
        if (tick >= 2)
            words.push_back(engine_.tw_read(1));
    }));
    ASSERT_TRUE(Finish());
    EXPECT_TRUE(ran);
    EXPECT_EQ(words, (std::vector<unsigned long>{50, 25, 0}));
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, starter), B(4, 1, other)}));
    ExpectRegistrationLines(
        {text::TimerRegistered(0, RecordTimer, starter), text::TimerRegistered(1, RecordOtherTimer, other)});
}

TEST_F(Callbacks, ACallbackThatUnregistersItselfCompletesAndIsNotCalledAgain)
{
    Tag* const tag = NewTag([&](int tnum, int) {
        engine_.RegisterTimerCallback(tnum, nullptr, nullptr);
        rig_.recorder.Add(Source::kMark, tnum, -1, nullptr);
    });
    ASSERT_TRUE(Start(VTR_10ms, 5, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, RecordTimer, tag);
            Arm(engine_, 0, kOneTick);
        }
        if (tick == 3)
            engine_.tw_set(0, kOneTick);
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, tag), M(2, 0)}));
    ExpectRegistrationLines({text::TimerRegistered(0, RecordTimer, tag), text::TimerUnregistered(0)});
}

TEST_F(Callbacks, OneFunctionForSeveralTimersGetsEachTimersNumberAndContext)
{
    const int timers[] = {9, 0, 5};
    std::vector<Tag*> tags;
    for (size_t i = 0; i < std::size(timers); ++i)
        tags.push_back(NewTag());
    ASSERT_TRUE(Start(VTR_10ms, 4, [&](int tick) {
        if (tick != 1)
            return;
        for (size_t i = 0; i < std::size(timers); ++i) {
            engine_.RegisterTimerCallback(timers[i], RecordTimer, tags[i]);
            Arm(engine_, timers[i], kOneTick);
        }
    }));
    ASSERT_TRUE(Finish());
    // In timer order, whatever the order of registration.
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, tags[1]), A(2, 5, tags[2]), A(2, 9, tags[0])}));
}

// ---------------------------------------------------------------------------
// Pulse slots across the lifecycle and within a tick

TEST_F(Callbacks, APulseCallbackRegisteredBeforeInitializeServesFromTheFirstEdge)
{
    Tag* const tag = NewTag();
    engine_.RegisterClockPulseCallback(VTCP_250ms, RecordPulse, tag);
    ASSERT_TRUE(Start(VTR_25ms, 41, nullptr));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{P(10, VTCP_250ms, 1, tag), P(20, VTCP_250ms, 0, tag),
                                                P(30, VTCP_250ms, 1, tag), P(40, VTCP_250ms, 0, tag)}));
    ExpectRegistrationLines({});
}

// Initialize/Release cycles with different counts and resolutions, the
// pulse callbacks registered once before the first. Every cycle starts a
// fresh table and clock: flags, words and timer slots are empty, the timer
// callback registered in the first cycle is not called again, the last
// timer expires on the tick it is due, and the first edge is bit 0 rising
// at 250 ms. After each Release the clock and the bits read 0, and no
// callback comes once the last Release has returned.
TEST(PulseSlots, SurviveReleaseWhileTimerCallbacksDoNot)
{
    struct Cycle
    {
        int count;
        VokTimerResolution res;
    };
    const Cycle cycles[] = {{8, VTR_10ms},   {0, VTR_50ms},  {1, VTR_50ms}, {0, VTR_10ms},   {256, VTR_25ms},
                            {300, VTR_10ms}, {17, VTR_50ms}, {2, VTR_25ms}, {256, VTR_10ms}, {1000, VTR_50ms}};
    voktest::Rig rig;
    CVokTimer& engine = rig.engine;
    const std::vector<Tag*> pulses = rig.RecordAllPulses();
    Tag* const first_cycle = rig.NewTag();
    Tag* const own = rig.NewTag();
    for (size_t i = 0; i < std::size(cycles); ++i) {
        const Cycle& c = cycles[i];
        SCOPED_TRACE("count " + std::to_string(c.count) + ", " + voktest::NameOf(c.res));
        const int count = voktest::CountInForce(c.count);
        const int last = count - 1;
        const unsigned long inc = voktest::IncrementOf(c.res);
        const int first_edge = static_cast<int>(250 / inc);
        bool fresh = true;
        int second_count = -1;
        ASSERT_TRUE(rig.Start(c.count, c.res, 0, [&](int tick) {
            if (tick == 1) {
                second_count = engine.Initialize(5, VTR_10ms);
                for (int t = 1; t < count; ++t)
                    fresh = fresh && engine.tf_test(t) == 0 && engine.tw_read(t) == 0 &&
                            Peer::TimerContext(engine, t) == nullptr;
                if (i == 0)
                    engine.RegisterTimerCallback(1, RecordTimer, first_cycle);
                if (last > 1)
                    Arm(engine, 1, 1);
                if (last > 0) {
                    engine.RegisterTimerCallback(last, RecordOtherTimer, own);
                    Arm(engine, last, 3 * inc + 1);
                }
            }
            return rig.recorder.KeepUntil(tick, first_edge + 1);
        }));
        ASSERT_TRUE(rig.Finish());
        EXPECT_TRUE(fresh);
        EXPECT_EQ(second_count, count);
        EXPECT_EQ(Peer::ClockCount(engine), 0u);
        for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
            EXPECT_EQ(engine.cp_test(static_cast<VokTimerClockPulse>(cp)), 0) << "bit " << cp;

        std::vector<Event> expected;
        if (i == 0)
            expected.push_back(rig.recorder.Timer(2, 1, first_cycle));
        const Event edge = rig.recorder.Pulse(first_edge, VTCP_250ms, 1, pulses[VTCP_250ms]);
        if (first_edge <= 5)
            expected.push_back(edge);
        if (last > 0)
            expected.push_back(rig.recorder.Timer(5, last, own, Source::kOtherTimer));
        if (first_edge > 5)
            expected.push_back(edge);
        EXPECT_EQ(rig.recorder.Take(), expected);

        std::vector<std::string> lines = rig.start_lines();
        lines.insert(lines.end(), rig.lines().begin(), rig.lines().end());
        if (voktest::kDiagnostic) {
            for (const std::string& line : {text::kSuccess, text::kAlreadyInitialized, text::kThreadEnter,
                                            text::kThreadExit, text::kTimerReleased})
                EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
        }
        std::vector<std::string> expected_lines = {text::kAlreadyInitialized};
        if (i == 0) // the rig's engine was made in this capture
            expected_lines.insert(expected_lines.begin(), text::kMutexCreated);
        ExpectLines(voktest::WithoutRoutineLines(lines), expected_lines);
        StdoutCapture capture;
        EXPECT_EQ(engine.tf_test(0), 0);
        ExpectLines(capture, {text::NotInitialized("tf_test")});
    }
    const int closed_calls = rig.recorder.closed_calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.recorder.closed_calls(), closed_calls) << "a callback came after Release";
}

// At 1 s bits 0, 1 and 3 change. Pulse 1's callback, at its second edge,
// registers pulse 0 (already dispatched in this tick) and pulse 3 (still to
// come in this tick).
TEST_F(Callbacks, APulseRegistrationFromAPulseCallbackAppliesToTheLaterBitsOfTheTick)
{
    Tag* const pulse0 = NewTag();
    Tag* const pulse3 = NewTag();
    Tag* const pulse1 = NewTag([&](int, int state) {
        if (state != 0)
            return;
        engine_.RegisterClockPulseCallback(VTCP_250ms, RecordPulse, pulse0);
        engine_.RegisterClockPulseCallback(VTCP_1000ms, RecordPulse, pulse3);
    });
    engine_.RegisterClockPulseCallback(VTCP_500ms, RecordPulse, pulse1);
    ASSERT_TRUE(Start(VTR_25ms, 51, nullptr));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{P(20, VTCP_500ms, 1, pulse1), P(40, VTCP_500ms, 0, pulse1),
                                                P(40, VTCP_1000ms, 1, pulse3), P(50, VTCP_250ms, 1, pulse0)}));
    ExpectRegistrationLines({text::PulseRegistered(VTCP_250ms, RecordPulse, pulse0),
                             text::PulseRegistered(VTCP_1000ms, RecordPulse, pulse3)});
}

// ---------------------------------------------------------------------------
// The engine lock during callbacks

// Hands-over between a callback on the tick thread and another thread.
struct Handshake
{
    std::mutex mutex;
    std::condition_variable changed;
    bool callback_running = false;
    bool other_calling = false;
    bool other_returned = false;
    bool callback_finishing = false;

    template <typename Predicate>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Predicate predicate)
    {
        return changed.wait_for(lock, limit, predicate);
    }
    void Set(bool Handshake::*flag)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
};

constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(voktest::kWaitLimit);

// Another thread calls tf_test while timer 0's callback runs. The callback
// gives it ample time; tf_test must not return before the callback has.
TEST_F(Callbacks, ATimerCallbackHoldsTheEngineLockWhileItRuns)
{
    Handshake hs;
    bool returned_during_callback = true;
    bool saw_callback_finishing = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(hs.mutex);
        if (!hs.WaitFor(lock, kLimit, [&] { return hs.callback_running; }))
            return;
        hs.other_calling = true;
        lock.unlock();
        hs.changed.notify_all();
        engine_.tf_test(0);
        lock.lock();
        hs.other_returned = true;
        saw_callback_finishing = hs.callback_finishing;
        lock.unlock();
        hs.changed.notify_all();
    });
    voktest::ReleaseOnExit release{engine_};
    Tag* const tag = NewTag([&](int, int) {
        hs.Set(&Handshake::callback_running);
        std::unique_lock<std::mutex> lock(hs.mutex);
        hs.WaitFor(lock, kLimit, [&] { return hs.other_calling; });
        returned_during_callback = hs.WaitFor(lock, std::chrono::milliseconds(200), [&] { return hs.other_returned; });
        hs.callback_finishing = true;
    });
    const bool started = Start(VTR_10ms, 3, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, RecordTimer, tag);
            Arm(engine_, 0, kOneTick);
        }
    });
    // Release must not overlap with the other thread's call.
    other.join();
    const bool finished = started && Finish();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(returned_during_callback);
    EXPECT_TRUE(saw_callback_finishing);
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{A(2, 0, tag)}));
}

// The same with a pulse callback, which runs without the lock: tf_test
// returns while the callback waits for it.
TEST_F(Callbacks, APulseCallbackRunsWithoutTheEngineLock)
{
    Handshake hs;
    bool returned_during_callback = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(hs.mutex);
        if (!hs.WaitFor(lock, kLimit, [&] { return hs.callback_running; }))
            return;
        lock.unlock();
        engine_.tf_test(0);
        hs.Set(&Handshake::other_returned);
    });
    voktest::ReleaseOnExit release{engine_};
    bool first = true;
    Tag* const tag = NewTag([&](int, int) {
        if (!std::exchange(first, false))
            return;
        hs.Set(&Handshake::callback_running);
        std::unique_lock<std::mutex> lock(hs.mutex);
        returned_during_callback = hs.WaitFor(lock, kLimit, [&] { return hs.other_returned; });
    });
    engine_.RegisterClockPulseCallback(VTCP_250ms, RecordPulse, tag);
    const bool started = Start(VTR_10ms, 26, nullptr);
    other.join();
    const bool finished = started && Finish();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(returned_during_callback);
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{P(25, VTCP_250ms, 1, tag)}));
}

} // namespace
