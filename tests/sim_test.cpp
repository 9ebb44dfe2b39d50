// The virtual-time library: the tick, the pulses, the callbacks and the
// catch-up on a clock that the test moves with VokTimerAdvance, and the
// clock's own rules (several engines, several advancing threads, Release and
// Initialize between advances, an advance from a callback).
//
// Every expectation is worked out here from the millisecond arithmetic of
// the model, not from the engine's tables. The virtual clock belongs to the
// process and CTest runs each case in a process of its own; still, every
// case measures from the virtual time at which it started its engines.
#include <algorithm>
#include <array>
#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include <voktimer/voktimersim.h>

#include "forked.h"
#include "support.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::IncrementOf;

constexpr VokTimerResolution kResolutions[] = {VTR_10ms, VTR_25ms, VTR_50ms};

// The engine's clock count, read under its lock between advances.
unsigned long long ClockOf(CVokTimer& engine)
{
    Peer::Lock(engine);
    const unsigned long long clock = Peer::ClockCount(engine);
    Peer::Unlock(engine);
    return clock;
}

unsigned long Word(CVokTimer& engine)
{
    unsigned long word = 0;
    for (int k = 0; k < VTCP_Last; ++k)
        word |= static_cast<unsigned long>(engine.cp_test(static_cast<VokTimerClockPulse>(k))) << k;
    return word;
}

// Registers the callback and starts the timer: flag first, then the word.
void StartTimer(CVokTimer& engine, int tnum, pfnTIMERCALLBACK callback, void* context, unsigned long word)
{
    engine.RegisterTimerCallback(tnum, callback, context);
    engine.tf_set(tnum);
    engine.tw_set(tnum, word);
}

// Counts an engine's ticks from a timer that re-arms itself with one
// increment, on the class (engine set) or on the C functions.
struct TickCounter
{
    TickCounter(CVokTimer* counted, VokTimerResolution res) : engine(counted), increment(IncrementOf(res)) {}

    CVokTimer* const engine;
    const unsigned long increment;
    std::atomic<int> ticks{0};

    void Arm(int tnum)
    {
        if (engine != nullptr) {
            StartTimer(*engine, tnum, &TickCounter::OnTick, this, increment);
        } else {
            VokRegisterTimerCallback(tnum, &TickCounter::OnTick, this);
            tf_set(tnum);
            tw_set(tnum, increment);
        }
    }

    static void OnTick(int tnum, void* context)
    {
        auto* self = static_cast<TickCounter*>(context);
        ++self->ticks;
        if (self->engine != nullptr)
            self->engine->tw_set(tnum, self->increment);
        else
            tw_set(tnum, self->increment);
    }
};

// One callback call, with the clock count of its tick.
struct Call
{
    unsigned long long clock;
    bool pulse;
    int id;    // pulse bit or timer number
    int state; // new pulse state; -1 for timers

    bool operator==(const Call& other) const
    {
        return clock == other.clock && pulse == other.pulse && id == other.id && state == other.state;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& call)
{
    return out << "{clock " << call.clock << (call.pulse ? ", pulse " : ", timer ") << call.id << ", state "
               << call.state << "}";
}

// Written on the tick thread; read between advances, which wait for it.
struct Recorder
{
    CVokTimer* engine = nullptr;
    std::vector<Call> calls;
    std::vector<unsigned long long> timer_times; // VokTimerNow() in each timer call

    static void OnTimer(int tnum, void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        self->calls.push_back({Peer::ClockCount(*self->engine), false, tnum, -1});
        self->timer_times.push_back(VokTimerNow());
    }
    static void OnPulse(VokTimerClockPulse cp, int state, void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        self->calls.push_back({Peer::ClockCount(*self->engine), true, cp, state});
    }

    void RecordPulses()
    {
        for (int k = 0; k < VTCP_Last; ++k)
            engine->RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(k), &Recorder::OnPulse, this);
    }
};

// ---------------------------------------------------------------------------
// The tick, on the virtual clock

// A word w written between two ticks runs out on tick ceil(w / increment):
// advanced one interval at a time, the word falls by one increment per
// advance and the callback comes with the advance of that tick, once.
TEST(SimTick, EveryWordExpiresOnItsRoundedUpTick)
{
    for (const VokTimerResolution res : kResolutions) {
        const unsigned long inc = IncrementOf(res);
        for (const unsigned long word : {1UL, inc - 1, inc, inc + 1, 60UL, 999UL, 1000UL, 1001UL, 2500UL}) {
            SCOPED_TRACE(std::to_string(word) + " ms at " + std::to_string(inc) + " ms");
            CVokTimer engine;
            ASSERT_EQ(engine.Initialize(2, res), 2);
            Recorder recorder{&engine, {}};
            StartTimer(engine, 1, &Recorder::OnTimer, &recorder, word);
            const unsigned long ticks = (word + inc - 1) / inc;
            for (unsigned long tick = 1; tick < ticks; ++tick) {
                ASSERT_EQ(VokTimerAdvance(inc), 1);
                ASSERT_EQ(engine.tw_read(1), word - tick * inc) << "after tick " << tick;
                ASSERT_TRUE(recorder.calls.empty()) << "called on tick " << tick;
            }
            ASSERT_EQ(VokTimerAdvance(inc), 1);
            EXPECT_EQ(engine.tw_read(1), 0UL);
            ASSERT_EQ(VokTimerAdvance(inc), 1); // an expired timer stays quiet
            EXPECT_EQ(recorder.calls, (std::vector<Call>{{ticks * inc, false, 1, -1}}));
            engine.Release();
        }
    }
}

// The pulse word after the pulse ticks of the first 20 s, the same at every
// resolution.
struct PulseRow
{
    unsigned long long clock;
    unsigned long word;
};

constexpr PulseRow kPulseRows[] = {
    {250, 0x01},  {500, 0x02},  {750, 0x07},  {1000, 0x0C}, {1250, 0x0D}, {1500, 0x1A},  {1750, 0x1B},  {2000, 0x30},
    {2250, 0x35}, {2500, 0x36}, {2750, 0x37}, {3000, 0x28}, {5000, 0x58}, {10000, 0xA4}, {15000, 0xE8}, {20000, 0x10},
};

TEST(SimPulses, TheWordAfterEachKnownPulseTick)
{
    for (const VokTimerResolution res : kResolutions) {
        SCOPED_TRACE("at " + std::to_string(IncrementOf(res)) + " ms");
        CVokTimer engine;
        ASSERT_EQ(engine.Initialize(1, res), 1);
        unsigned long long elapsed = 0;
        for (const PulseRow& row : kPulseRows) {
            ASSERT_EQ(VokTimerAdvance(static_cast<unsigned long>(row.clock - elapsed)), 1);
            elapsed = row.clock;
            EXPECT_EQ(ClockOf(engine), row.clock);
            EXPECT_EQ(Word(engine), row.word) << "at " << row.clock << " ms";
        }
        engine.Release();
    }
}

// One advance of a virtual hour: 72,000 ticks back to back, and every edge
// of every bit in them, the slow 5 s and 10 s bits included, on its tick
// with its new state, the bits of one tick in rising order.
TEST(SimPulses, EveryEdgeOfAVirtualHourInOneAdvance)
{
    constexpr unsigned long kHourMs = 3600000;
    constexpr unsigned long long kHalfPeriods[VTCP_Last] = {250, 500, 750, 1000, 1500, 2000, 5000, 10000};
    CVokTimer engine;
    Recorder recorder{&engine, {}};
    recorder.RecordPulses();
    ASSERT_EQ(engine.Initialize(1, VTR_50ms), 1);
    ASSERT_EQ(VokTimerAdvance(kHourMs), 1);
    EXPECT_EQ(ClockOf(engine), kHourMs);
    engine.Release();

    std::vector<Call> expected;
    for (unsigned long long clock = 250; clock <= kHourMs; clock += 250) {
        for (int k = 0; k < VTCP_Last; ++k) {
            if (clock % kHalfPeriods[k] == 0)
                expected.push_back({clock, true, k, static_cast<int>((clock / kHalfPeriods[k]) % 2)});
        }
    }
    ASSERT_EQ(recorder.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(recorder.calls[i], expected[i]) << "call " << i;
}

// At 1 s bits 0, 1 and 3 change; their callbacks come first, in rising bit
// order, then the timers that ran out in the same tick, in table order
// whatever the order of their registration.
TEST(SimCallbacks, PulsesInBitOrderThenTimersInTableOrderWithinATick)
{
    CVokTimer engine;
    Recorder recorder{&engine, {}};
    recorder.RecordPulses();
    ASSERT_EQ(engine.Initialize(4, VTR_25ms), 4);
    for (const int tnum : {3, 1, 2, 0}) {
        engine.RegisterTimerCallback(tnum, &Recorder::OnTimer, &recorder);
        engine.tf_set(tnum);
    }
    ASSERT_EQ(VokTimerAdvance(750), 1);
    for (const int tnum : {2, 0, 3, 1})
        engine.tw_set(tnum, 250);
    recorder.calls.clear();
    ASSERT_EQ(VokTimerAdvance(250), 1);
    engine.Release();
    const std::vector<Call> expected = {{1000, true, 0, 0},   {1000, true, 1, 0},   {1000, true, 3, 1},
                                        {1000, false, 0, -1}, {1000, false, 1, -1}, {1000, false, 2, -1},
                                        {1000, false, 3, -1}};
    EXPECT_EQ(recorder.calls, expected);
}

// Timer 0's callback stops timer 1 in the tick in which both run out, before
// timer 1's turn: the call stays owed and comes at the first tick that finds
// the flag set and the word 0, unless the callback is registered anew.
struct OwedCase
{
    const char* name;
    bool register_anew;
    size_t calls_of_timer_1;
};

void StopTimer1(int, void* context)
{
    auto* recorder = static_cast<Recorder*>(context);
    recorder->engine->tf_clear(1);
    Recorder::OnTimer(0, context);
}

TEST(SimCallbacks, ACallOwedByAStoppedTimerComesWhenItsFlagIsSetAgain)
{
    const OwedCase cases[] = {{"flag set again", false, 1}, {"callback registered anew", true, 0}};
    for (const OwedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CVokTimer engine;
        ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
        Recorder recorder{&engine, {}};
        StartTimer(engine, 0, StopTimer1, &recorder, 30);
        StartTimer(engine, 1, &Recorder::OnTimer, &recorder, 30);
        ASSERT_EQ(VokTimerAdvance(100), 1);
        ASSERT_EQ(recorder.calls, (std::vector<Call>{{30, false, 0, -1}}));
        if (c.register_anew)
            engine.RegisterTimerCallback(1, &Recorder::OnTimer, &recorder);
        engine.tf_set(1);
        ASSERT_EQ(VokTimerAdvance(100), 1);
        engine.Release();
        std::vector<Call> expected = {{30, false, 0, -1}};
        if (c.calls_of_timer_1 != 0)
            expected.push_back({110, false, 1, -1});
        EXPECT_EQ(recorder.calls, expected);
    }
}

// One advance of 1000 ms at 10 ms is exactly 100 ticks, and a timer that
// re-arms itself with 70 ms is called on every 7th of them, as a punctual
// thread would have done, each call seeing its own tick's virtual time; the
// clock and the pulses end where it would have left them.
void Rearm70(int tnum, void* context)
{
    auto* recorder = static_cast<Recorder*>(context);
    Recorder::OnTimer(tnum, context);
    recorder->engine->tw_set(tnum, 70);
}

TEST(SimCatchUp, OneAdvanceMakesEveryTickDueBackToBack)
{
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    TickCounter counter(&engine, VTR_10ms);
    counter.Arm(0);
    Recorder recorder{&engine, {}};
    StartTimer(engine, 1, Rearm70, &recorder, 70);
    const unsigned long long start = VokTimerNow();
    ASSERT_EQ(VokTimerAdvance(1000), 1);
    EXPECT_EQ(VokTimerNow(), start + 1000);
    EXPECT_EQ(counter.ticks.load(), 100);
    EXPECT_EQ(ClockOf(engine), 1000U);
    EXPECT_EQ(Word(engine), 0x0CUL);
    EXPECT_EQ(engine.tw_read(1), 70UL - 20UL);
    engine.Release();
    std::vector<Call> expected;
    std::vector<unsigned long long> times;
    for (unsigned long long clock = 70; clock <= 1000; clock += 70) {
        expected.push_back({clock, false, 1, -1});
        times.push_back(start + clock);
    }
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(recorder.timer_times, times);
}

// ---------------------------------------------------------------------------
// The virtual clock's own rules

// Engines started at different virtual times, the process-wide one among
// them, each tick from their own start on, in one advance.
TEST(SimClock, SeveralEnginesTickFromTheirOwnStart)
{
    CVokTimer engine10;
    CVokTimer engine25;
    TickCounter counter10(&engine10, VTR_10ms);
    TickCounter counter25(&engine25, VTR_25ms);
    TickCounter counter50(nullptr, VTR_50ms); // the process-wide engine's

    ASSERT_EQ(engine10.Initialize(1, VTR_10ms), 1);
    counter10.Arm(0);
    ASSERT_EQ(VokTimerAdvance(30), 1);
    ASSERT_EQ(engine25.Initialize(1, VTR_25ms), 1);
    counter25.Arm(0);
    ASSERT_EQ(VokTimerAdvance(7), 1);
    ASSERT_EQ(VokTimerInit(1, VTR_50ms), 1);
    counter50.Arm(0);
    ASSERT_EQ(VokTimerAdvance(1000), 1);

    EXPECT_EQ(counter10.ticks.load(), 1037 / 10);
    EXPECT_EQ(counter25.ticks.load(), 1007 / 25);
    EXPECT_EQ(counter50.ticks.load(), 1000 / 50);
    EXPECT_EQ(ClockOf(engine10), 1030U);
    EXPECT_EQ(ClockOf(engine25), 1000U);
    VokTimerRelease();
    engine25.Release();
    engine10.Release();
}

// Two threads advance at once: the advances take turns, so the time and the
// ticks add up exactly.
TEST(SimClock, AdvancesFromTwoThreadsAddUp)
{
    constexpr int kAdvancesPerThread = 200;
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    TickCounter counter(&engine, VTR_10ms);
    counter.Arm(0);
    const unsigned long long start = VokTimerNow();
    std::atomic<int> refused{0};
    auto advance = [&] {
        for (int i = 0; i < kAdvancesPerThread; ++i)
            refused += VokTimerAdvance(10) == 1 ? 0 : 1;
    };
    std::thread first(advance);
    std::thread second(advance);
    first.join();
    second.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(VokTimerNow(), start + 2 * kAdvancesPerThread * 10);
    EXPECT_EQ(counter.ticks.load(), 2 * kAdvancesPerThread);
    EXPECT_EQ(ClockOf(engine), 2U * kAdvancesPerThread * 10);
    engine.Release();
}

// Release ends a sleeping tick thread without another tick, and Initialize
// starts a fresh clock at the current virtual time; an advance right after
// Initialize never runs ahead of the new thread.
TEST(SimClock, ReleaseAndInitializeBetweenAdvances)
{
    CVokTimer engine;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
        ASSERT_EQ(VokTimerAdvance(100), 1);
        ASSERT_EQ(ClockOf(engine), 100U) << "the advance ran ahead of the new thread";
        TickCounter counter(&engine, VTR_10ms);
        counter.Arm(0);
        ASSERT_EQ(VokTimerAdvance(55), 1);
        EXPECT_EQ(Word(engine), 0UL);
        engine.Release();
        EXPECT_EQ(counter.ticks.load(), 5) << "a tick after Release";
        ASSERT_EQ(VokTimerAdvance(3), 1); // the next start falls between ticks
    }
    // With no tick thread at all an advance only moves the time.
    const unsigned long long before = VokTimerNow();
    EXPECT_EQ(VokTimerAdvance(1000), 1);
    EXPECT_EQ(VokTimerNow(), before + 1000);
}

// On a tick thread an advance would wait for itself: it is refused at once,
// from a timer callback (lock held) and from a pulse callback (no lock), and
// the advance in progress goes on to its end.
struct Nested
{
    std::atomic<int> calls{0};
    std::atomic<int> advanced{0};
    std::atomic<int> time_moved{0};

    void Try()
    {
        const unsigned long long before = VokTimerNow();
        ++calls;
        advanced += VokTimerAdvance(1000);
        time_moved += VokTimerNow() != before ? 1 : 0;
    }
};

void NestedFromTimer(int tnum, void* context)
{
    static_cast<Nested*>(context)->Try();
    (void)tnum;
}

void NestedFromPulse(VokTimerClockPulse, int, void* context)
{
    static_cast<Nested*>(context)->Try();
}

TEST(SimClock, AnAdvanceFromACallbackIsRefused)
{
    CVokTimer engine;
    Nested nested;
    engine.RegisterClockPulseCallback(VTCP_250ms, NestedFromPulse, &nested);
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    StartTimer(engine, 0, NestedFromTimer, &nested, 100);
    const unsigned long long start = VokTimerNow();
    ASSERT_EQ(VokTimerAdvance(1000), 1);
    EXPECT_EQ(VokTimerNow(), start + 1000);
    EXPECT_EQ(ClockOf(engine), 1000U);
    engine.Release();
    EXPECT_EQ(nested.calls.load(), 1 + 4); // the timer once, bit 0 at 250, 500, 750 and 1000 ms
    EXPECT_EQ(nested.advanced.load(), 0);
    EXPECT_EQ(nested.time_moved.load(), 0);
}

// A forked child has none of the parent's tick threads: its advances do
// not wait for them, and the parent's engine ticks on unharmed. (The child
// starts no thread: ThreadSanitizer would take a reused thread id for a
// parent's thread.)
TEST(SimClock, AForkedChildAdvancesWithoutTheParentsTickThreads)
{
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    TickCounter counter(&engine, VTR_10ms);
    counter.Arm(0);
    ASSERT_EQ(VokTimerAdvance(100), 1);
    const unsigned long long now = VokTimerNow();
    const voktest::Forked child =
        voktest::RunForked([now] { return VokTimerAdvance(100) == 1 && VokTimerNow() == now + 100 ? 0 : 1; });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
    ASSERT_EQ(VokTimerAdvance(100), 1);
    EXPECT_EQ(counter.ticks.load(), 20);
    engine.Release();
}

// The virtual-time file is the quiet one: a run with rejected calls writes
// nothing.
TEST(SimClock, WritesNothing)
{
    voktest::StdoutCapture capture;
    {
        CVokTimer engine;
        ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
        engine.tf_set(5);
        engine.RegisterClockPulseCallback(VTCP_Invalid, nullptr, nullptr);
        ASSERT_EQ(VokTimerAdvance(500), 1);
        engine.Release();
    }
    EXPECT_TRUE(capture.Take().empty());
}

} // namespace
