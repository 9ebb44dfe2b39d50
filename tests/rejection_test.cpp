// Bad input: every operation with every kind of wrong argument is rejected
// with its message and leaves the whole engine as it was.
#include <climits>

#include "voktest.h"

namespace {

using voktest::CountCall;
using voktest::CountPulse;
using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;
using voktest::RunTicks;
using voktest::StdoutCapture;
using Peer = CVokTimerTestPeer;

// Calls a rejected registration would have brought.
std::atomic<int> g_stray_calls{0};

// Everything a rejected call could have touched. Taken on the tick thread
// or while there is none, so that no tick changes it between two snapshots.
struct Snapshot
{
    // One entry per timer, in timer order, as in words and contexts; all three stay empty when
    // Snap is given a count of 0.
    std::vector<int> flags;
    std::vector<unsigned long> words;
    std::vector<void*> contexts;
    std::vector<int> pulses;
    // Callback and context of each pulse are kept together, so that a change to the context alone
    // shows too.
    std::vector<std::pair<pfnPULSECALLBACK, void*>> pulse_slots;
    unsigned long long clock;
};

// Reads the first count timers, the pulses and the clock. The count must be 0 while the engine is
// not initialised: tf_test and tw_read would then each write a not-initialised line of their own,
// which the callers' ExpectLines would find among the lines of the operation under test.
Snapshot Snap(CVokTimer& engine, int count)
{
    Snapshot s;
    for (int t = 0; t < count; ++t) {
        s.flags.push_back(engine.tf_test(t));
        s.words.push_back(engine.tw_read(t));
        s.contexts.push_back(Peer::TimerContext(engine, t));
    }
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp) {
        s.pulses.push_back(engine.cp_test(static_cast<VokTimerClockPulse>(cp)));
        s.pulse_slots.push_back(Peer::PulseSlot(engine, cp));
    }
    s.clock = Peer::ClockCount(engine);
    return s;
}

// The checks are non-fatal, so one call reports all the fields that differ and the test goes on to
// its Release.
void ExpectSame(const Snapshot& before, const Snapshot& after)
{
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(after.words, before.words);
    EXPECT_EQ(after.contexts, before.contexts);
    EXPECT_EQ(after.pulses, before.pulses);
    EXPECT_TRUE(after.pulse_slots == before.pulse_slots) << "a pulse slot changed";
    EXPECT_EQ(after.clock, before.clock);
}

// One timer operation; the result of those that return nothing reads 0.
struct TimerOp : voktest::Named
{
    // The function name expected in the message. It can differ from the case name: Register and
    // Unregister both go through RegisterTimerCallback.
    const char* caller;
    // The int is the timer number under test; any other argument is fixed inside the lambda. The
    // lambdas capture nothing, which is what lets them convert to this plain function pointer.
    unsigned long (*call)(CVokTimer&, int);
};

// Operations without a result use the comma operator to make the call and then yield 0UL, so one
// check against 0 fits all rows. The arguments are nonzero (1, 777, the address of g_stray_calls)
// so that a call that wrongly got through leaves a mark. Unregister passes a context as well,
// which must not be stored either.
const TimerOp kTimerOps[] = {
    {{"TfTest"}, "tf_test", [](CVokTimer& e, int t) { return static_cast<unsigned long>(e.tf_test(t)); }},
    {{"TfSet"}, "tf_set", [](CVokTimer& e, int t) { return e.tf_set(t), 0UL; }},
    {{"TfClear"}, "tf_clear", [](CVokTimer& e, int t) { return e.tf_clear(t), 0UL; }},
    {{"TfStore"}, "tf_store", [](CVokTimer& e, int t) { return e.tf_store(t, 1), 0UL; }},
    {{"TwRead"}, "tw_read", [](CVokTimer& e, int t) { return e.tw_read(t); }},
    {{"TwSet"}, "tw_set", [](CVokTimer& e, int t) { return e.tw_set(t, 777), 0UL; }},
    {{"Register"},
     "RegisterTimerCallback",
     [](CVokTimer& e, int t) { return e.RegisterTimerCallback(t, &CountCall, &g_stray_calls), 0UL; }},
    {{"Unregister"},
     "RegisterTimerCallback",
     [](CVokTimer& e, int t) { return e.RegisterTimerCallback(t, nullptr, &g_stray_calls), 0UL; }},
};

// How an engine comes to be not initialised.
enum class Uninitialised { New, AfterRelease, AfterRejectedCount, AfterRejectedResolution };

// The return after the switch is reached only by a value that is none of the four enumerators.
std::string NameOf(Uninitialised how)
{
    switch (how) {
    case Uninitialised::New:
        return "New";
    case Uninitialised::AfterRelease:
        return "Released";
    case Uninitialised::AfterRejectedCount:
        return "BadCount";
    case Uninitialised::AfterRejectedResolution:
        return "BadRes";
    }
    return "?";
}

// Brings a new engine into the wanted state; on return it is not initialised, whichever case was
// chosen. The two rejected cases also check that Initialize returned 0.
void MakeUninitialised(CVokTimer& engine, Uninitialised how)
{
    switch (how) {
    case Uninitialised::New:
        break;
    case Uninitialised::AfterRelease:
        EXPECT_EQ(engine.Initialize(8, VTR_10ms), 8);
        // Timers 0 and 1 are given a flag, a word and a callback first, so that there is something
        // Release could leave behind. The word of 100000 would need 10000 ticks of 10 ms to run
        // out, so a leftover would still read nonzero later.
        engine.tf_set(0);
        engine.tw_set(0, 100000);
        engine.RegisterTimerCallback(1, &CountCall, &g_stray_calls);
        engine.Release();
        break;
    case Uninitialised::AfterRejectedCount:
        EXPECT_EQ(engine.Initialize(-3, VTR_10ms), 0);
        break;
    case Uninitialised::AfterRejectedResolution:
        EXPECT_EQ(engine.Initialize(8, VTR_Invalid), 0);
        break;
    }
}

class NotInitialised : public ::testing::TestWithParam<std::tuple<TimerOp, Uninitialised>>
{
};

// Every number, in range or not, gets the not-initialised message, and the
// next Initialize still finds nothing left behind.
TEST_P(NotInitialised, LeavesNothing)
{
    const TimerOp& op = std::get<0>(GetParam());
    StdoutCapture capture;
    CVokTimer engine;
    std::atomic<int> pulse_calls{0};
    // Fills one pulse slot, so that the snapshots compare a real callback and context and not just
    // empty slots.
    engine.RegisterClockPulseCallback(VTCP_500ms, &CountPulse, &pulse_calls);
    MakeUninitialised(engine, std::get<1>(GetParam()));
    // Drops the lines of the setup; from here each ExpectLines sees just what was written since
    // the last look.
    capture.Take();

    // For an engine of 8 timers, 7 would be the last valid number and 8 the first wrong one. All
    // of them must give the same message, so an operation has to check for initialisation before
    // it checks the range.
    for (int t : {0, 1, -1, 7, 8, 31, 32, INT_MIN, INT_MAX}) {
        const Snapshot before = Snap(engine, 0);
        EXPECT_EQ(op.call(engine, t), 0u) << t;
        ExpectLines(capture, {voktest::text::NotInitialized(op.caller)});
        ExpectSame(before, Snap(engine, 0));
    }

    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    ExpectEngineStarted(capture);
    // The probe sits on timer 7, the highest, because timer callbacks of a tick come in timer
    // order: by the time it runs, timers 0 to 6 have had their turn. It is left out of the loop
    // below since its own flag, word and context are in use.
    EXPECT_TRUE(RunTicks(engine, 7, VTR_10ms, capture, [&](int tick) {
        if (tick == 1) {
            for (int t = 0; t < 7; ++t) {
                EXPECT_EQ(engine.tf_test(t), 0) << t;
                EXPECT_EQ(engine.tw_read(t), 0u) << t;
                EXPECT_EQ(Peer::TimerContext(engine, t), nullptr) << t;
                engine.tf_set(t);
                // One interval, so the word set at tick 1 runs out at tick 2, and a callback left
                // in the slot would be called just before the probe looks at the counter.
                engine.tw_set(t, 10);
            }
            return true;
        }
        // The counter is shared by the tests of this file and never reset, so one stray call also
        // fails the later checks in the same process.
        EXPECT_EQ(g_stray_calls, 0);
        return false;
    }));
    engine.Release();
    ExpectEngineReleased(capture);
}

INSTANTIATE_TEST_SUITE_P(, NotInitialised,
                         ::testing::Combine(::testing::ValuesIn(kTimerOps),
                                            ::testing::Values(Uninitialised::New, Uninitialised::AfterRelease,
                                                              Uninitialised::AfterRejectedCount,
                                                              Uninitialised::AfterRejectedResolution)),
                         voktest::CaseName());

class OutOfRange : public ::testing::TestWithParam<std::tuple<TimerOp, int>>
{
};

// On the tick thread no tick falls between the snapshots, so the whole
// engine must read the same after the rejected calls.
TEST_P(OutOfRange, ChangesNothing)
{
    const TimerOp& op = std::get<0>(GetParam());
    const int count = std::get<1>(GetParam());
    // The probe takes the highest timer, so the others are served before it in each tick. With a
    // count of 1 it takes timer 0 and no timer is left to set up, hence the conditions on count
    // below.
    const int probe = count - 1;
    // The nearest wrong number on each side, one further, and the two extremes of int. For a count
    // of 32 these are -1, 32, 33 and the extremes.
    const std::vector<int> numbers = {-1, count, count + 1, INT_MIN, INT_MAX};
    StdoutCapture capture;
    CVokTimer engine;
    std::atomic<int> pulse_calls{0};
    engine.RegisterClockPulseCallback(VTCP_750ms, &CountPulse, &pulse_calls);
    capture.Take();
    ASSERT_EQ(engine.Initialize(count, VTR_10ms), count);
    ExpectEngineStarted(capture);
    std::atomic<int> registered_calls{0};
    if (count > 1) {
        engine.RegisterTimerCallback(0, &CountCall, &registered_calls);
        capture.Take();
    }

    EXPECT_TRUE(RunTicks(engine, probe, VTR_10ms, capture, [&](int tick) {
        switch (tick) {
        case 1: // running, expired, stopped timers side by side
            for (int t = 0; t < probe; ++t) {
                // The remainder picks the state: 0 runs with a word, 1 has its flag set but a word
                // of 0, 2 stays stopped. So timer 0 runs, timer 1 has expired and timer 2 is
                // stopped, and the pattern repeats.
                if (t % 3 != 2)
                    engine.tf_set(t);
                // Timer 0 gets two intervals: 10 is left at tick 2, when the snapshots are taken,
                // and 0 at tick 3, when its callback comes before the probe's check. The other
                // words are over 1000, too long to run out in this test, and differ from each
                // other, so a mix-up between timers shows.
                if (t % 3 == 0)
                    engine.tw_set(t, t == 0 ? 20 : 1000 + static_cast<unsigned long>(t));
            }
            return true;
        case 2: {
            const Snapshot before = Snap(engine, count);
            for (int t : numbers)
                EXPECT_EQ(op.call(engine, t), 0u) << t;
            ExpectSame(before, Snap(engine, count));
            return true;
        }
        default: // the registered callback still comes when its word runs out
            EXPECT_EQ(registered_calls, count > 1 ? 1 : 0);
            EXPECT_EQ(g_stray_calls, 0);
            return false;
        }
    }));
    std::vector<std::string> expected;
    // One message per number, in the order of the calls.
    for (int t : numbers)
        expected.push_back(voktest::text::InvalidTimer(op.caller, t));
    ExpectLines(capture, expected);

    // A second Initialize is refused but returns the count already in force, so the result must be
    // the old count and not 5. The flag of the highest timer must still read 1, without a message,
    // which shows that the timers are still there.
    EXPECT_EQ(engine.Initialize(5, VTR_50ms), count) << "the count in force changed";
    EXPECT_EQ(engine.tf_test(probe), 1);
    ExpectLines(capture, {voktest::text::kAlreadyInitialized});
    engine.Release();
    ExpectEngineReleased(capture);
}

INSTANTIATE_TEST_SUITE_P(, OutOfRange,
                         ::testing::Combine(::testing::ValuesIn(kTimerOps), ::testing::Values(1, 32, 256)),
                         voktest::CaseName());

// One operation that names a pulse, with the message it writes for a wrong one.
struct PulseOp : voktest::Named
{
    // Builds the expected line for a wrong pulse number; cp_test has its own wording, while both
    // kinds of registration share one.
    std::string (*message)(int cp);
    int (*call)(CVokTimer&, VokTimerClockPulse);
};

const PulseOp kPulseOps[] = {
    {{"CpTest"}, voktest::text::InvalidPulseQuery, [](CVokTimer& e, VokTimerClockPulse cp) { return e.cp_test(cp); }},
    {{"Register"},
     voktest::text::InvalidPulseRegistration,
     [](CVokTimer& e, VokTimerClockPulse cp) {
         return e.RegisterClockPulseCallback(cp, &CountPulse, &g_stray_calls), 0;
     }},
    {{"Unregister"},
     voktest::text::InvalidPulseRegistration,
     [](CVokTimer& e, VokTimerClockPulse cp) { return e.RegisterClockPulseCallback(cp, nullptr, &g_stray_calls), 0; }},
};

class PulseOpRejects : public ::testing::TestWithParam<PulseOp>
{
};

// Before Initialize, while running and after Release alike.
TEST_P(PulseOpRejects, ChangesNoSlot)
{
    const PulseOp& op = GetParam();
    const std::vector<int> pulses = {-1, 8, 100, INT_MIN, INT_MAX};
    std::vector<std::string> expected;
    for (int cp : pulses) {
        expected.push_back(op.message(cp));
    }
    StdoutCapture capture;
    CVokTimer engine;
    std::atomic<int> first_calls{0};
    std::atomic<int> last_calls{0};
    // Two slots are filled with separate counters, so a rejected call that overwrote or emptied
    // one of them shows in the snapshot.
    engine.RegisterClockPulseCallback(VTCP_250ms, &CountPulse, &first_calls);
    engine.RegisterClockPulseCallback(VTCP_10000ms, &CountPulse, &last_calls);
    capture.Take();
    // Pass 0 while the engine is not initialised and the real count while it runs, as Snap
    // requires. While it runs, call this on the tick thread, or a tick could change the clock
    // between the two snapshots.
    auto reject_all = [&](int count) {
        const Snapshot before = Snap(engine, count);
        for (int cp : pulses)
            EXPECT_EQ(op.call(engine, static_cast<VokTimerClockPulse>(cp)), 0) << cp;
        ExpectSame(before, Snap(engine, count));
    };

    reject_all(0);
    ExpectLines(capture, expected);

    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    ExpectEngineStarted(capture);
    EXPECT_TRUE(RunTicks(engine, 3, VTR_10ms, capture, [&](int tick) {
        if (tick == 1)
            reject_all(4);
        // The 250 ms pulse still reaches its callback, at tick 25.
        EXPECT_LT(tick, 100) << "the pulse callback never came";
        // Goes on until the pulse callback has come, and in any case past tick 1. The limit of 100
        // ticks ends the run, with a failure, if it never comes.
        return (first_calls == 0 && tick < 100) || tick < 2;
    }));
    ExpectLines(capture, expected);
    // At least one and not exactly one: the engine keeps ticking after the probe has stopped, so
    // another edge may come before this line.
    EXPECT_GE(first_calls, 1);
    EXPECT_EQ(g_stray_calls, 0);
    engine.Release();
    ExpectEngineReleased(capture);

    reject_all(0);
    ExpectLines(capture, expected);
}

INSTANTIATE_TEST_SUITE_P(, PulseOpRejects, ::testing::ValuesIn(kPulseOps), voktest::CaseName());

struct InitializeCase : voktest::Named
{
    int count;
    // Kept as a plain number so that the table can hold values with no enumerator, such as
    // 0xFFFFFFFF; it is cast at the call.
    unsigned int res;
    std::string line;
};

class InitializeRejects : public ::testing::TestWithParam<InitializeCase>
{
};

TEST_P(InitializeRejects, StartsNothing)
{
    const InitializeCase& c = GetParam();
    StdoutCapture capture;
    CVokTimer engine;
    std::atomic<int> pulse_calls{0};
    engine.RegisterClockPulseCallback(VTCP_1000ms, &CountPulse, &pulse_calls);
    capture.Take();
    const Snapshot before = Snap(engine, 0);
    EXPECT_EQ(engine.Initialize(c.count, static_cast<VokTimerResolution>(c.res)), 0);
    ExpectLines(capture, {c.line});
    ExpectSame(before, Snap(engine, 0));
    // The message shows that the engine still counts as not initialised. The Release that follows
    // has nothing to stop and must write no line.
    EXPECT_EQ(engine.tf_test(0), 0);
    ExpectLines(capture, {voktest::text::NotInitialized("tf_test")});
    engine.Release();
    ExpectLines(capture, {});
    // Exactly one start: the rejected call left no thread behind.
    ASSERT_EQ(engine.Initialize(8, VTR_25ms), 8);
    ExpectEngineStarted(capture);
    engine.Release();
    ExpectEngineReleased(capture);
}

// With both arguments wrong, the message names the count, so the count is checked first. A count
// of 0 is not an error in itself: paired with resolution 4, it is the resolution that gets
// reported.
INSTANTIATE_TEST_SUITE_P(
    , InitializeRejects,
    ::testing::Values(
        InitializeCase{{"CountMinusOne"}, -1, VTR_10ms, voktest::text::InvalidCount(-1)},
        InitializeCase{{"CountMinusFive"}, -5, VTR_50ms, voktest::text::InvalidCount(-5)},
        InitializeCase{{"CountSmallestInt"}, INT_MIN, VTR_25ms, voktest::text::InvalidCount(-2147483648)},
        InitializeCase{{"ResolutionInvalid"}, 10, VTR_Invalid, voktest::text::InvalidResolution(0)},
        InitializeCase{{"ResolutionLast"}, 10, VTR_Last, voktest::text::InvalidResolution(4)},
        InitializeCase{{"ResolutionAllOnes"}, 10, 0xFFFFFFFFu, voktest::text::InvalidResolution(0xFFFFFFFFu)},
        InitializeCase{{"ResolutionWithDefaultCount"}, 0, 4, voktest::text::InvalidResolution(4)},
        InitializeCase{{"BothWrongReportsTheCount"}, -5, VTR_Invalid, voktest::text::InvalidCount(-5)},
        InitializeCase{{"BothAtTheirExtremes"}, INT_MIN, 0xFFFFFFFFu, voktest::text::InvalidCount(-2147483648)}),
    voktest::CaseName());

// A null callback empties the slot whatever context comes with it.
TEST(NullCallback, WithAContextUnregistersATimerAndDropsTheContext)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    ExpectEngineStarted(capture);
    std::atomic<int> calls{0};
    engine.RegisterTimerCallback(2, &CountCall, &calls);
    capture.Take();
    // The context is not null on purpose: it must be dropped, and neither the old nor the new one
    // may stay in the slot.
    engine.RegisterTimerCallback(2, nullptr, &g_stray_calls);
    engine.RegisterTimerCallback(3, nullptr, &g_stray_calls); // an empty slot
    ExpectLines(capture, {voktest::text::TimerUnregistered(2), voktest::text::TimerUnregistered(3)});
    EXPECT_TRUE(RunTicks(engine, 7, VTR_10ms, capture, [&](int tick) {
        if (tick == 1) {
            EXPECT_EQ(Peer::TimerContext(engine, 2), nullptr);
            EXPECT_EQ(Peer::TimerContext(engine, 3), nullptr);
            for (int t : {2, 3}) {
                engine.tf_set(t);
                // Runs out at tick 2. Both timers must then count down to 0 as usual, but without
                // a call; the checks below are made at ticks 2 and 3.
                engine.tw_set(t, 10);
            }
            return true;
        }
        EXPECT_EQ(engine.tw_read(2), 0u);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(g_stray_calls, 0);
        return tick < 3;
    }));
    engine.Release();
    ExpectEngineReleased(capture);
}

TEST(NullCallback, WithAContextUnregistersAPulseAndDropsTheContext)
{
    StdoutCapture capture;
    CVokTimer engine;
    std::atomic<int> calls{0};
    engine.RegisterClockPulseCallback(VTCP_250ms, &CountPulse, &calls);
    capture.Take();
    // Pulse slots can be changed before Initialize, so this needs no running engine.
    engine.RegisterClockPulseCallback(VTCP_250ms, nullptr, &g_stray_calls);
    engine.RegisterClockPulseCallback(VTCP_10000ms, nullptr, &g_stray_calls); // an empty slot
    ExpectLines(capture,
                {voktest::text::PulseUnregistered(VTCP_250ms), voktest::text::PulseUnregistered(VTCP_10000ms)});
    for (VokTimerClockPulse cp : {VTCP_250ms, VTCP_10000ms}) {
        const auto slot = Peer::PulseSlot(engine, cp);
        EXPECT_EQ(slot.first, nullptr) << cp;
        EXPECT_EQ(slot.second, nullptr) << cp;
    }
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    ExpectEngineStarted(capture);
    EXPECT_TRUE(RunTicks(engine, 3, VTR_10ms, capture, [&](int) {
        // The clock grows by 10 per tick, so the probe stops at tick 26, one tick after the edge
        // at 250 where a callback still in the slot would have been called.
        return Peer::ClockCount(engine) < 260; // past the first edge of the 250 ms pulse
    }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(g_stray_calls, 0);
    engine.Release();
    ExpectEngineReleased(capture);
}

} // namespace
