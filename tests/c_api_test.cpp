// The thirteen C functions over the process-wide engine: that each reaches
// the engine operation it stands for with its arguments unchanged, and how
// the process-wide engine relates to engines built from the class.
//
// Every case runs in a process of its own, so each starts with the engine
// just loaded; each still releases it at the end.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "voktest.h"

namespace {

namespace text = voktest::text;

using voktest::kDiagnostic;
using voktest::StdoutCapture;
using voktest::TickProbe;
using voktest::text::Pointer;

// Like voktest::ExpectLines, but without the tick thread's start line: it
// races with the lines of the thread that called VokTimerInit, and the
// tick-thread tests pin its place.
void ExpectEngineLines(StdoutCapture& capture, const std::vector<std::string>& expected)
{
    std::vector<std::string> lines;
    for (std::string& line : capture.Take())
        if (line != text::kThreadEnter)
            lines.push_back(std::move(line));
    if (kDiagnostic)
        EXPECT_EQ(lines, expected);
    else
        EXPECT_TRUE(lines.empty()) << "the quiet library wrote: " << lines.front();
}

class CApi : public testing::Test
{
protected:
    void TearDown() override { VokTimerRelease(); }
};

void IgnoreTimer(int, void*)
{
}
void IgnorePulse(VokTimerClockPulse, int, void*)
{
}

// Each C function that names a timer, called with timer tnum, with the name
// under which the engine reports its rejection: the name of the member it
// forwards to. Results of functions without one count as 0.
struct TimerCall
{
    const char* member;
    std::function<unsigned long(int tnum)> call;
};

const std::vector<TimerCall>& TimerCalls()
{
    static int context;
    static const std::vector<TimerCall> calls = {
        {"tf_test", [](int tnum) { return static_cast<unsigned long>(tf_test(tnum)); }},
        {"tf_set", [](int tnum) { return tf_set(tnum), 0UL; }},
        {"tf_clear", [](int tnum) { return tf_clear(tnum), 0UL; }},
        {"tf_store", [](int tnum) { return tf_store(tnum, 1), 0UL; }},
        {"tw_read", [](int tnum) { return tw_read(tnum); }},
        {"tw_set", [](int tnum) { return tw_set(tnum, 1000), 0UL; }},
        {"RegisterTimerCallback", [](int tnum) { return VokRegisterTimerCallback(tnum, IgnoreTimer, &context), 0UL; }},
        {"RegisterTimerCallback", [](int tnum) { return VokUnregisterTimerCallback(tnum), 0UL; }},
    };
    return calls;
}

TEST_F(CApi, TimerFunctionsBeforeInitRejectUnderTheirMembersNames)
{
    StdoutCapture capture;
    for (const TimerCall& timer_call : TimerCalls()) {
        SCOPED_TRACE(timer_call.member);
        EXPECT_EQ(timer_call.call(3), 0UL);
        ExpectEngineLines(capture, {voktest::text::NotInitialized(timer_call.member)});
    }
    // The pulse word needs no timer table: 0, and no line.
    EXPECT_EQ(cp_test(VTCP_1000ms), 0);
    ExpectEngineLines(capture, {});
}

TEST_F(CApi, TimerFunctionsPassTheTimerNumberOn)
{
    ASSERT_EQ(VokTimerInit(0, VTR_25ms), 32);
    StdoutCapture capture;
    for (const TimerCall& timer_call : TimerCalls()) {
        SCOPED_TRACE(timer_call.member);
        EXPECT_EQ(timer_call.call(40), 0UL);
        ExpectEngineLines(capture, {voktest::text::InvalidTimer(timer_call.member, 40)});
    }
    // Nothing of timer 3 changed meanwhile; its neighbour 40 does not exist.
    EXPECT_EQ(tf_test(3), 0);
    EXPECT_EQ(tw_read(3), 0UL);
}

TEST_F(CApi, PulseFunctionsRejectPulsesOutsideTheEight)
{
    struct Case
    {
        std::function<int()> call;
        std::string line;
    };
    static int context;
    const std::vector<Case> cases = {
        {[] { return VokUnregisterClockPulseCallback(VTCP_Invalid), 0; }, voktest::text::InvalidPulseRegistration(-1)},
        {[] { return VokRegisterClockPulseCallback(VTCP_Last, IgnorePulse, &context), 0; },
         voktest::text::InvalidPulseRegistration(8)},
        {[] { return cp_test(VTCP_Invalid); }, voktest::text::InvalidPulseQuery(-1)},
        {[] { return cp_test(VTCP_Last); }, voktest::text::InvalidPulseQuery(8)},
    };
    StdoutCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.call(), 0);
        ExpectEngineLines(capture, {c.line});
    }
}

// What the pulse callback saw; written on the tick thread, read by the test
// after the probe has finished.
struct PulseCall
{
    VokTimerClockPulse cp;
    int state;
    void* context;
};

void RecordPulse(VokTimerClockPulse cp, int state, void* context)
{
    static_cast<std::vector<PulseCall>*>(context)->push_back({cp, state, context});
}

TEST_F(CApi, PulseCallbackRegisteredBeforeInitIsCalledFromTheFirstEdge)
{
    StdoutCapture capture;
    std::vector<PulseCall> calls;
    VokRegisterClockPulseCallback(VTCP_500ms, RecordPulse, &calls);
    ExpectEngineLines(capture, {"CVokTimer::RegisterClockPulseCallback:  Clock pulse 500ms: Register callback: " +
                                Pointer(reinterpret_cast<void*>(RecordPulse)) + ", context: " + Pointer(&calls) + "."});

    ASSERT_EQ(VokTimerInit(0, VTR_25ms), 32);
    // Per probe tick: was the bit high, and how many calls had come. Pulse
    // callbacks come before the probe's timer callback in the same tick.
    std::vector<std::pair<int, size_t>> seen;
    TickProbe probe(0, VTR_25ms, [&](int) {
        seen.emplace_back(cp_test(VTCP_500ms), calls.size());
        return seen.back().first == 0;
    });
    ASSERT_TRUE(probe.WaitDone());
    VokTimerRelease();
    VokUnregisterClockPulseCallback(VTCP_500ms);

    // The first edge comes after 500 ms of ticks, on the 20th tick at most.
    EXPECT_LE(seen.size(), 20U);
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_EQ(seen[i].second, 0U) << "called before the bit rose, probe tick " << i + 1;
    EXPECT_EQ(seen.back().second, 1U) << "not called in the tick the bit rose";
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].cp, VTCP_500ms);
    EXPECT_EQ(calls[0].state, 1);
    EXPECT_EQ(calls[0].context, &calls);
    ExpectEngineLines(capture, {text::kSuccess, probe.RegisteredLine(), text::kThreadExit, text::kTimerReleased,
                                voktest::text::PulseUnregistered(VTCP_500ms)});
}

// The bit goes on toggling; only the callback is gone.
TEST_F(CApi, UnregisteredPulseCallbackIsNotCalled)
{
    std::vector<PulseCall> calls;
    VokRegisterClockPulseCallback(VTCP_250ms, RecordPulse, &calls);
    VokUnregisterClockPulseCallback(VTCP_250ms);
    ASSERT_EQ(VokTimerInit(0, VTR_50ms), 32);
    // The 250 ms bit rises within five ticks and falls within ten.
    std::vector<int> bits;
    TickProbe probe(0, VTR_50ms, [&](int tick) {
        bits.push_back(cp_test(VTCP_250ms));
        return tick < 11;
    });
    ASSERT_TRUE(probe.WaitDone());
    const auto rise = std::find(bits.begin(), bits.end(), 1);
    ASSERT_NE(rise, bits.end()) << "the bit never rose";
    EXPECT_NE(std::find(rise, bits.end(), 0), bits.end()) << "the bit never fell";
    EXPECT_TRUE(calls.empty());
}

// What a timer callback saw: its arguments, and on which tick since the
// timer was started it came.
struct TimerCallRecord
{
    int tnum;
    void* context;
    int tick;
};

// Written only on the tick thread: by the probe, which counts the ticks
// since the start, and by the timer's callback.
struct TimerWatch
{
    int ticks_done = 0;
    std::vector<TimerCallRecord> calls;
};

// A timer callback runs in its tick before the probe's (the probe has the
// higher number), so it comes in the tick after the last one counted.
void RecordTimer(int tnum, void* context)
{
    auto* watch = static_cast<TimerWatch*>(context);
    watch->calls.push_back({tnum, context, watch->ticks_done + 1});
}

// The road of one timer: flag, word 1000 at 25 ms, countdown, one call.
TEST_F(CApi, TimerRunsDownAndCallsItsCallbackOnce)
{
    constexpr int kTimer = 3;
    constexpr int kLastTick = 44; // a few ticks past the expiry
    StdoutCapture capture;
    ASSERT_EQ(VokTimerInit(0, VTR_25ms), 32);
    TimerWatch watch;
    VokRegisterTimerCallback(kTimer, RecordTimer, &watch);

    // words[n], flags[n]: timer 3 after the n-th tick since the write. The
    // probe is timer 31, so it reads after timer 3's callback of a tick.
    std::vector<unsigned long> words(kLastTick + 1);
    std::vector<int> flags(kLastTick + 1);
    std::vector<size_t> calls(kLastTick + 1);
    TickProbe probe(31, VTR_25ms, [&](int tick) {
        const int n = tick - 1;
        if (n == 0) {
            // On the tick thread no tick falls between the two writes.
            tf_set(kTimer);
            tw_set(kTimer, 1000);
        }
        words[n] = tw_read(kTimer);
        flags[n] = tf_test(kTimer);
        calls[n] = watch.calls.size();
        watch.ticks_done = n;
        return n < kLastTick;
    });
    ASSERT_TRUE(probe.WaitDone());

    for (int n = 0; n <= kLastTick; ++n) {
        SCOPED_TRACE("tick " + std::to_string(n) + " after the write");
        EXPECT_EQ(words[n], n < 40 ? 1000UL - 25UL * static_cast<unsigned long>(n) : 0UL);
        EXPECT_EQ(flags[n], 1);
        EXPECT_EQ(calls[n], n < 40 ? 0U : 1U);
    }
    ASSERT_EQ(watch.calls.size(), 1U);
    EXPECT_EQ(watch.calls[0].tnum, kTimer);
    EXPECT_EQ(watch.calls[0].context, &watch);
    EXPECT_EQ(watch.calls[0].tick, 40);
    VokTimerRelease();
    ExpectEngineLines(capture, {text::kSuccess, voktest::text::TimerRegistered(kTimer, RecordTimer, &watch),
                                probe.RegisteredLine(), text::kThreadExit, text::kTimerReleased});
}

TEST_F(CApi, UnregisteredTimerCallbackIsNotCalled)
{
    ASSERT_EQ(VokTimerInit(0, VTR_25ms), 32);
    TimerWatch watch;
    VokRegisterTimerCallback(3, RecordTimer, &watch);
    StdoutCapture capture;
    VokUnregisterTimerCallback(3);
    ExpectEngineLines(capture, {voktest::text::TimerUnregistered(3)});
    TickProbe probe(31, VTR_25ms, [&](int tick) {
        if (tick == 1) {
            tf_set(3);
            tw_set(3, 50);
        }
        return tick < 4; // expired on the third tick
    });
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_TRUE(watch.calls.empty());
    EXPECT_EQ(tf_test(3), 1);
    EXPECT_EQ(tw_read(3), 0UL);
}

TEST_F(CApi, FlagFunctionsSetTheFlag)
{
    struct Case
    {
        const char* name;
        std::function<void(int tnum)> apply;
        int flag;
    };
    const std::vector<Case> cases = {
        {"tf_store 7", [](int tnum) { tf_store(tnum, 7); }, 1},
        {"tf_store -1", [](int tnum) { tf_store(tnum, -1); }, 1},
        {"tf_set, tf_store 0",
         [](int tnum) {
             tf_set(tnum);
             tf_store(tnum, 0);
         },
         0},
        {"tf_set", [](int tnum) { tf_set(tnum); }, 1},
        {"tf_set, tf_clear",
         [](int tnum) {
             tf_set(tnum);
             tf_clear(tnum);
         },
         0},
    };
    ASSERT_EQ(VokTimerInit(0, VTR_25ms), 32);
    StdoutCapture capture;
    // Ticks never write a flag, so these need no probe.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tf_clear(3);
        c.apply(3);
        EXPECT_EQ(tf_test(3), c.flag);
        EXPECT_EQ(tf_test(2), 0);
        EXPECT_EQ(tf_test(4), 0);
    }
    ExpectEngineLines(capture, {});
}

// Whatever its arguments: a negative count or a rejected resolution, which
// fail on an engine not initialised, also return the count in force.
TEST_F(CApi, SecondInitReturnsTheCountAndChangesNothing)
{
    StdoutCapture capture;
    ASSERT_EQ(VokTimerInit(0, VTR_25ms), 32);
    EXPECT_EQ(VokTimerInit(8, VTR_50ms), 32);
    EXPECT_EQ(VokTimerInit(-1, VTR_10ms), 32);
    EXPECT_EQ(VokTimerInit(8, VTR_Invalid), 32);
    ExpectEngineLines(capture, {text::kSuccess, voktest::text::kAlreadyInitialized, voktest::text::kAlreadyInitialized,
                                voktest::text::kAlreadyInitialized});

    // Still 32 timers.
    EXPECT_EQ(tf_test(31), 0);
    EXPECT_EQ(tf_test(32), 0);
    ExpectEngineLines(capture, {voktest::text::InvalidTimer("tf_test", 32)});

    // Still 25 ms per tick.
    unsigned long word_after_one_tick = 0;
    TickProbe probe(31, VTR_25ms, [&](int tick) {
        if (tick == 1) {
            tf_set(0);
            tw_set(0, 1000);
            return true;
        }
        word_after_one_tick = tw_read(0);
        return false;
    });
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(word_after_one_tick, 975UL);
}

struct RejectedInit : voktest::Named
{
    int count;
    VokTimerResolution res;
    std::string line;
};

class CApiRejectedInit : public CApi, public testing::WithParamInterface<RejectedInit>
{
};

TEST_P(CApiRejectedInit, LeavesNoEngine)
{
    StdoutCapture capture;
    EXPECT_EQ(VokTimerInit(GetParam().count, GetParam().res), 0);
    EXPECT_EQ(tf_test(0), 0);
    ExpectEngineLines(capture, {GetParam().line, voktest::text::NotInitialized("tf_test")});
    // Nothing was left half done: a valid call still initialises.
    EXPECT_EQ(VokTimerInit(8, VTR_10ms), 8);
    EXPECT_EQ(tf_test(8), 0);
    ExpectEngineLines(capture, {text::kSuccess, voktest::text::InvalidTimer("tf_test", 8)});
}

INSTANTIATE_TEST_SUITE_P(
    , CApiRejectedInit,
    testing::Values(RejectedInit{{"NegativeCount"}, -1, VTR_25ms, voktest::text::InvalidCount(-1)},
                    RejectedInit{{"InvalidResolution"}, 8, VTR_Invalid, voktest::text::InvalidResolution(0)}),
    voktest::CaseName());

TEST_F(CApi, ReleaseIsSilentUnlessInitialised)
{
    StdoutCapture capture;
    VokTimerRelease();
    ExpectEngineLines(capture, {});

    ASSERT_EQ(VokTimerInit(0, VTR_10ms), 32);
    VokTimerRelease();
    ExpectEngineLines(capture, {text::kSuccess, text::kThreadExit, text::kTimerReleased});

    VokTimerRelease();
    ExpectEngineLines(capture, {});
    EXPECT_EQ(tf_test(0), 0);
    ExpectEngineLines(capture, {voktest::text::NotInitialized("tf_test")});
}

// An engine built from the class has its own lock, table and thread: the C
// functions neither see its timers nor stop it.
TEST_F(CApi, ClassEngineIsIndependentOfTheCFunctions)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectEngineLines(capture, {voktest::text::kMutexCreated});
        ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
        EXPECT_EQ(VokTimerInit(0, VTR_25ms), 32);
        ExpectEngineLines(capture, {text::kSuccess, text::kSuccess});

        engine.tf_set(1);
        tf_set(2);
        EXPECT_EQ(tf_test(1), 0);
        EXPECT_EQ(engine.tf_test(2), 0);
        EXPECT_EQ(tf_test(10), 0); // one of the 32, not of the 4
        EXPECT_EQ(engine.tf_test(10), 0);
        ExpectEngineLines(capture, {voktest::text::InvalidTimer("tf_test", 10)});

        VokTimerRelease();
        ExpectEngineLines(capture, {text::kThreadExit, text::kTimerReleased});
        EXPECT_EQ(tf_test(1), 0);
        EXPECT_EQ(engine.tf_test(1), 1);
        ExpectEngineLines(capture, {voktest::text::NotInitialized("tf_test")});

        // The class engine still ticks.
        voktest::TickProbe probe(engine, 0, VTR_10ms, [](int tick) { return tick < 3; });
        ASSERT_TRUE(probe.WaitDone());
        EXPECT_EQ(probe.ticks(), 3);
        const std::vector<std::string> lines = capture.Take();
        if (kDiagnostic) {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(lines[0].rfind("CVokTimer::RegisterTimerCallback: Timer 0 - callback: ", 0), 0U) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        engine.Release();
        ExpectEngineLines(capture, {text::kThreadExit, text::kTimerReleased});
    }
    ExpectEngineLines(capture, {voktest::text::kMutexReleased});
}

} // namespace
