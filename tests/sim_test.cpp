// The virtual-time library: the tick, the pulses, the callbacks and the
// catch-up on a clock that the test moves with VokTimerAdvance, and the
// clock's own rules (several engines, several advancing threads, Release and
// Initialize between advances, an advance from a callback, a fork).
//
// The expectations come from the support library's oracles and the tables
// here, never from the engine's own tables. The virtual clock belongs to the
// process and CTest runs each case in a process of its own; still, every
// case measures from the virtual time at which it started its engines.
// Whatever the callbacks record is read between advances: an advance
// returns only once the tick threads wait again.
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <voktimer/iec.h>
#include <voktimer/voktimersim.h>

#include "forked.h"
#include "voktest.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::Event;
using voktest::IncrementOf;
using voktest::kPulseHalfPeriodMs;
using voktest::Periodic;
using voktest::PulseBitAt;
using voktest::RecordPulse;
using voktest::RecordTimer;
using voktest::Rig;
using voktest::Tag;
using voktest::TicksFor;
namespace text = voktest::text;

constexpr VokTimerResolution kResolutions[] = {VTR_10ms, VTR_25ms, VTR_50ms};

// Starts the rig's engine and its recorder without a probe: the test moves
// the clock itself, and nothing ticks until it does.
bool Start(Rig& rig, int count, VokTimerResolution res)
{
    rig.recorder.Attach(rig.engine, res);
    return rig.engine.Initialize(count, res) == count;
}

// Registers the callback and starts the timer: flag first, then the word.
void StartTimer(CVokTimer& engine, int tnum, pfnTIMERCALLBACK callback, void* context, unsigned long word)
{
    engine.RegisterTimerCallback(tnum, callback, context);
    engine.tf_set(tnum);
    engine.tw_set(tnum, word);
}

// A timer of the rig that records its calls and runs `action` after each.
Tag* StartRecorded(Rig& rig, int tnum, unsigned long word, std::function<void(int, int)> action = nullptr)
{
    Tag* tag = rig.NewTag(std::move(action));
    StartTimer(rig.engine, tnum, RecordTimer, tag, word);
    return tag;
}

// A timer that re-arms itself with one increment counts the ticks.
Periodic* CountTicks(std::deque<Periodic>& counters, CVokTimer& engine, VokTimerResolution res, int tnum)
{
    Periodic& counter = counters.emplace_back();
    counter.engine = &engine;
    counter.word = IncrementOf(res);
    counter.Start(tnum);
    return &counter;
}

// The engine's clock count, read under its lock between advances.
unsigned long long ClockOf(CVokTimer& engine)
{
    Peer::Lock(engine);
    const unsigned long long clock = Peer::ClockCount(engine);
    Peer::Unlock(engine);
    return clock;
}

unsigned long PulseWordOf(CVokTimer& engine)
{
    unsigned long word = 0;
    for (int k = 0; k < VTCP_Last; ++k)
        word |= static_cast<unsigned long>(engine.cp_test(static_cast<VokTimerClockPulse>(k))) << k;
    return word;
}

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
            Rig rig;
            ASSERT_TRUE(Start(rig, 2, res));
            const Tag* tag = StartRecorded(rig, 1, word);
            const unsigned long ticks = TicksFor(word, inc);
            for (unsigned long tick = 1; tick < ticks; ++tick) {
                ASSERT_EQ(VokTimerAdvance(inc), 1);
                ASSERT_EQ(rig.engine.tw_read(1), word - tick * inc) << "after tick " << tick;
                ASSERT_TRUE(rig.recorder.events().empty()) << "called on tick " << tick;
            }
            ASSERT_EQ(VokTimerAdvance(inc), 1);
            EXPECT_EQ(rig.engine.tw_read(1), 0UL);
            ASSERT_EQ(VokTimerAdvance(inc), 1); // an expired timer stays quiet
            rig.engine.Release();
            EXPECT_EQ(rig.recorder.events(), (std::vector<Event>{rig.recorder.Timer(static_cast<int>(ticks), 1, tag)}));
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
            EXPECT_EQ(PulseWordOf(engine), row.word) << "at " << row.clock << " ms";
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
    constexpr unsigned long long kIncrement = 50;
    Rig rig;
    const std::vector<Tag*> pulses = rig.RecordAllPulses();
    ASSERT_TRUE(Start(rig, 1, VTR_50ms));
    ASSERT_EQ(VokTimerAdvance(kHourMs), 1);
    EXPECT_EQ(ClockOf(rig.engine), kHourMs);
    rig.engine.Release();

    std::vector<Event> expected;
    for (unsigned long long clock = 250; clock <= kHourMs; clock += 250) {
        for (int k = 0; k < VTCP_Last; ++k) {
            if (clock % static_cast<unsigned long long>(kPulseHalfPeriodMs[k]) == 0)
                expected.push_back(
                    rig.recorder.Pulse(static_cast<int>(clock / kIncrement), k, PulseBitAt(k, clock), pulses[k]));
        }
    }
    const std::vector<Event>& events = rig.recorder.events();
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(events[i], expected[i]) << "call " << i;
}

// At 1 s bits 0, 1 and 3 change; their callbacks come first, in rising bit
// order, then the timers that ran out in the same tick, in table order
// whatever the order in which they were started.
TEST(SimCallbacks, PulsesInBitOrderThenTimersInTableOrderWithinATick)
{
    Rig rig;
    const std::vector<Tag*> pulses = rig.RecordAllPulses();
    ASSERT_TRUE(Start(rig, 4, VTR_25ms));
    ASSERT_EQ(VokTimerAdvance(750), 1);
    Tag* timers[4];
    for (const int tnum : {2, 0, 3, 1})
        timers[tnum] = StartRecorded(rig, tnum, 250);
    rig.recorder.Take();
    ASSERT_EQ(VokTimerAdvance(250), 1);
    rig.engine.Release();
    const voktest::Recorder& r = rig.recorder;
    const std::vector<Event> expected = {r.Pulse(40, 0, 0, pulses[0]), r.Pulse(40, 1, 0, pulses[1]),
                                         r.Pulse(40, 3, 1, pulses[3]), r.Timer(40, 0, timers[0]),
                                         r.Timer(40, 1, timers[1]),    r.Timer(40, 2, timers[2]),
                                         r.Timer(40, 3, timers[3])};
    EXPECT_EQ(rig.recorder.events(), expected);
}

// Timer 0's callback stops timer 1 in the tick in which both run out, before
// timer 1's turn: the call stays owed and comes at the first tick that finds
// the flag set and the word 0, unless the callback is registered anew.
TEST(SimCallbacks, ACallOwedByAStoppedTimerComesWhenItsFlagIsSetAgain)
{
    for (const bool register_anew : {false, true}) {
        SCOPED_TRACE(register_anew ? "callback registered anew" : "flag set again");
        Rig rig;
        ASSERT_TRUE(Start(rig, 2, VTR_10ms));
        const Tag* stopper = StartRecorded(rig, 0, 30, [&](int, int) { rig.engine.tf_clear(1); });
        Tag* stopped = StartRecorded(rig, 1, 30);
        ASSERT_EQ(VokTimerAdvance(100), 1);
        ASSERT_EQ(rig.recorder.events(), (std::vector<Event>{rig.recorder.Timer(3, 0, stopper)}));
        if (register_anew)
            rig.engine.RegisterTimerCallback(1, RecordTimer, stopped);
        rig.engine.tf_set(1);
        ASSERT_EQ(VokTimerAdvance(100), 1);
        rig.engine.Release();
        std::vector<Event> expected = {rig.recorder.Timer(3, 0, stopper)};
        if (!register_anew)
            expected.push_back(rig.recorder.Timer(11, 1, stopped));
        EXPECT_EQ(rig.recorder.events(), expected);
    }
}

// One advance of 1000 ms at 10 ms is exactly 100 ticks, and a timer that
// re-arms itself with 70 ms is called on every 7th of them, as a punctual
// thread would have done, each call seeing its own tick's virtual time; the
// clock and the pulses end where it would have left them.
TEST(SimCatchUp, OneAdvanceMakesEveryTickDueBackToBack)
{
    Rig rig;
    ASSERT_TRUE(Start(rig, 2, VTR_10ms));
    std::deque<Periodic> counters;
    const Periodic* ticks = CountTicks(counters, rig.engine, VTR_10ms, 0);
    std::vector<unsigned long long> times;
    const Tag* periodic = StartRecorded(rig, 1, 70, [&](int, int) {
        times.push_back(VokTimerNow());
        rig.engine.tw_set(1, 70);
    });
    const unsigned long long start = VokTimerNow();
    ASSERT_EQ(VokTimerAdvance(1000), 1);
    EXPECT_EQ(VokTimerNow(), start + 1000);
    EXPECT_EQ(ticks->calls.load(), 100);
    EXPECT_EQ(ClockOf(rig.engine), 1000U);
    EXPECT_EQ(PulseWordOf(rig.engine), 0x0CUL);
    EXPECT_EQ(rig.engine.tw_read(1), 70UL - 20UL);
    rig.engine.Release();
    std::vector<Event> expected;
    std::vector<unsigned long long> expected_times;
    for (int tick = 7; tick <= 100; tick += 7) {
        expected.push_back(rig.recorder.Timer(tick, 1, periodic));
        expected_times.push_back(start + 10ULL * static_cast<unsigned long long>(tick));
    }
    EXPECT_EQ(rig.recorder.events(), expected);
    EXPECT_EQ(times, expected_times);
}

// ---------------------------------------------------------------------------
// The virtual clock's own rules

void CountAndRearm50(int tnum, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
    tw_set(tnum, 50);
}

// Engines started at different virtual times, the process-wide one among
// them, each tick from their own start on, in one advance.
TEST(SimClock, SeveralEnginesTickFromTheirOwnStart)
{
    CVokTimer engine10;
    CVokTimer engine25;
    std::deque<Periodic> counters;
    std::atomic<int> ticks50{0}; // the process-wide engine's
    ASSERT_EQ(engine10.Initialize(1, VTR_10ms), 1);
    const Periodic* ticks10 = CountTicks(counters, engine10, VTR_10ms, 0);
    ASSERT_EQ(VokTimerAdvance(30), 1);
    ASSERT_EQ(engine25.Initialize(1, VTR_25ms), 1);
    const Periodic* ticks25 = CountTicks(counters, engine25, VTR_25ms, 0);
    ASSERT_EQ(VokTimerAdvance(7), 1);
    ASSERT_EQ(VokTimerInit(1, VTR_50ms), 1);
    VokRegisterTimerCallback(0, CountAndRearm50, &ticks50);
    tf_set(0);
    tw_set(0, 50);
    ASSERT_EQ(VokTimerAdvance(1000), 1);

    EXPECT_EQ(ticks10->calls.load(), 1037 / 10);
    EXPECT_EQ(ticks25->calls.load(), 1007 / 25);
    EXPECT_EQ(ticks50.load(), 1000 / 50);
    EXPECT_EQ(ClockOf(engine10), 1030U);
    EXPECT_EQ(ClockOf(engine25), 1000U);
    VokTimerRelease();
    engine25.Release();
    engine10.Release();
}

// Two engines: a 75 ms timer at 10 ms that re-arms itself, and a 1 s timer
// at 50 ms whose callback reads that word. Their ticks run one at a time,
// by deadline and then in the order the engines were initialised, so each
// reading follows from the rules alone: at 1000 ms the 10 ms engine has
// ticked up to 990 ms (word 45) when it was initialised second, up to
// 1000 ms (word 35) when first; at 2000 ms up to 1990 ms (5) or through its
// own expiry and re-arm at 2000 ms (75). The readings must be the same on
// every run, in one advance or in steps of one tick.
struct TwoEngines
{
    CVokTimer slow; // 50 ms
    CVokTimer fast; // 10 ms
    unsigned long long start = 0;
    std::string readings;
};

void ReadTheFastWord(int tnum, void* context)
{
    TwoEngines& run = *static_cast<TwoEngines*>(context);
    run.readings += std::to_string(VokTimerNow() - run.start) + ":" + std::to_string(run.fast.tw_read(0)) + " ";
    run.slow.tw_set(tnum, 1000);
}

void Rearm75(int tnum, void* context)
{
    static_cast<CVokTimer*>(context)->tw_set(tnum, 75);
}

std::string RunTwoEngines(bool slow_first, unsigned long step)
{
    TwoEngines run;
    run.start = VokTimerNow();
    for (const bool slow : {slow_first, !slow_first}) {
        if (slow) {
            EXPECT_EQ(run.slow.Initialize(1, VTR_50ms), 1);
            StartTimer(run.slow, 0, ReadTheFastWord, &run, 1000);
        } else {
            EXPECT_EQ(run.fast.Initialize(1, VTR_10ms), 1);
            StartTimer(run.fast, 0, Rearm75, &run.fast, 75);
        }
    }
    for (unsigned long elapsed = 0; elapsed < 2000; elapsed += step)
        EXPECT_EQ(VokTimerAdvance(step), 1);
    run.slow.Release();
    run.fast.Release();
    return run.readings;
}

TEST(SimClock, TicksOfSeveralEnginesRunOneAtATimeInAFixedOrder)
{
    struct Row
    {
        bool slow_first;
        unsigned long step;
        int runs;
        const char* readings;
    };
    constexpr Row kRows[] = {
        {true, 2000, 100, "1000:45 2000:5 "},
        {true, 10, 30, "1000:45 2000:5 "},
        {false, 2000, 100, "1000:35 2000:75 "},
        {false, 10, 30, "1000:35 2000:75 "},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.slow_first ? "50 ms engine" : "10 ms engine") + " initialised first, steps of " +
                     std::to_string(row.step) + " ms");
        std::map<std::string, int> seen;
        for (int run = 0; run < row.runs; ++run)
            ++seen[RunTwoEngines(row.slow_first, row.step)];
        EXPECT_EQ(seen, (std::map<std::string, int>{{row.readings, row.runs}}));
    }
}

// A callback of one engine starts a second engine in the middle of an
// advance, and a later one releases it: the new thread ticks from the time
// of that tick on, within the same advance; at the release's deadline the
// releasing engine, initialised first, ticks first, so the released one's
// tick due then never runs.
struct StartedAndReleased
{
    CVokTimer first;  // 10 ms: timer 0 starts the second engine at 100 ms, timer 1 releases it at 500 ms
    CVokTimer second; // 25 ms: its timer runs out on every tick
    unsigned long long start = 0;
    std::vector<unsigned long long> second_ticks; // after the start
};

void RecordSecondTick(int tnum, void* context)
{
    StartedAndReleased& run = *static_cast<StartedAndReleased*>(context);
    run.second_ticks.push_back(VokTimerNow() - run.start);
    run.second.tw_set(tnum, 25);
}

void StartSecond(int, void* context)
{
    StartedAndReleased& run = *static_cast<StartedAndReleased*>(context);
    EXPECT_EQ(run.second.Initialize(1, VTR_25ms), 1);
    StartTimer(run.second, 0, RecordSecondTick, &run, 25);
}

void ReleaseSecond(int, void* context)
{
    static_cast<StartedAndReleased*>(context)->second.Release();
}

TEST(SimClock, AnEngineStartedAndReleasedByCallbacksWithinOneAdvance)
{
    StartedAndReleased run;
    ASSERT_EQ(run.first.Initialize(2, VTR_10ms), 2);
    run.start = VokTimerNow();
    StartTimer(run.first, 0, StartSecond, &run, 100);
    StartTimer(run.first, 1, ReleaseSecond, &run, 500);
    ASSERT_EQ(VokTimerAdvance(1000), 1);
    run.first.Release();
    std::vector<unsigned long long> expected;
    for (unsigned long long ms = 125; ms < 500; ms += 25)
        expected.push_back(ms);
    EXPECT_EQ(run.second_ticks, expected);
}

// An advance longer than LONG_MAX ms, which every negative long converts
// to, or one that would take the clock past its bound (the last whole ms
// whose time in ns fits in 64 bits) is refused and moves nothing, also an
// advance until a condition. With a 64-bit long the second bound holds the
// first; with a 32-bit one (-25 is 2^32 - 25 ms) only the first catches a
// negative count.
// The longest advance that is accepted moves the clock by exactly that (in a
// child, whose clock goes no further); with a 64-bit long it reaches the
// clock's bound, where even 1 ms more is refused.
constexpr unsigned long long kClockBoundMs = ULLONG_MAX / 1000000;

TEST(SimClock, AnAdvancePastTheClocksBoundIsRefused)
{
    constexpr bool kLongReachesTheBound = sizeof(long) == sizeof(long long);
    std::optional<voktest::StdoutCapture> capture(std::in_place);
    CVokTimer engine;
    capture->Take(); // the lock's line
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    voktest::ExpectEngineStarted(*capture);
    ASSERT_EQ(VokTimerAdvance(100), 1);
    const unsigned long long now = VokTimerNow();
    const long negative = -25;
    std::vector<unsigned long> refused = {static_cast<unsigned long>(negative),
                                          static_cast<unsigned long>(LONG_MAX) + 1, ULONG_MAX};
    if (kLongReachesTheBound)
        refused.push_back(static_cast<unsigned long>(kClockBoundMs - now + 1));
    const auto never = [](void*) { return 0; };
    for (const unsigned long ms : refused) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        EXPECT_EQ(VokTimerAdvance(ms), 0);
        EXPECT_EQ(VokTimerAdvanceUntil(never, nullptr, ms), 0);
        EXPECT_EQ(VokTimerNow(), now);
        EXPECT_EQ(ClockOf(engine), 100U);
        voktest::ExpectLines(
            *capture, {text::InvalidAdvance("VokTimerAdvance", ms), text::InvalidAdvance("VokTimerAdvanceUntil", ms)});
    }
    ASSERT_EQ(VokTimerAdvance(10), 1);
    EXPECT_EQ(ClockOf(engine), 110U);
    engine.Release();
    voktest::ExpectEngineReleased(*capture);
    capture.reset(); // the child's refusal writes a line of its own

    const voktest::Forked child = voktest::RunForked([] {
        const unsigned long long bound = kClockBoundMs;
        const unsigned long long start = VokTimerNow();
        const unsigned long longest =
            static_cast<unsigned long>(std::min(static_cast<unsigned long long>(LONG_MAX), bound - start));
        const bool moved = VokTimerAdvance(longest) == 1 && VokTimerNow() == start + longest;
        const bool reached = !kLongReachesTheBound || (VokTimerNow() == bound && VokTimerAdvance(1) == 0);
        return moved && reached && VokTimerAdvance(0) == 1 ? 0 : 1;
    });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
}

// Moves the clock to `target` ms in advances that each bound accepts.
bool AdvanceTo(unsigned long long target)
{
    constexpr unsigned long long kLongest = static_cast<unsigned long long>(LONG_MAX);
    while (VokTimerNow() < target)
        if (VokTimerAdvance(static_cast<unsigned long>(std::min(kLongest, target - VokTimerNow()))) != 1)
            return false;
    return VokTimerNow() == target;
}

// What a scan on every tick sees of a TON with PT = 500 held on, and of the
// engine's time in ns.
struct NearTheBound
{
    VOK_TON ton = {};
    unsigned long long ns = 0;
    bool ns_matches = true; // the time in ns is the time in ms, unwrapped
    static void OnScan(void* context)
    {
        NearTheBound& self = *static_cast<NearTheBound*>(context);
        (void)VokTON(&self.ton, 1, 500);
        self.ns_matches = self.ns_matches && VokTimerGetTime(&self.ns) == 1 && self.ns == VokTimerNow() * 1000000;
    }
};

// At the top of the clock's range the time in ns has not wrapped, so the
// blocks time there as anywhere: a TON started 1000 ms before the bound ends
// 500 ms later, and the clock stops at the bound, the last ms whose time in
// ns fits (in a child, whose clock goes no further).
TEST(SimClock, TheBlocksKeepTimingUpToTheClocksBound)
{
    const voktest::Forked child = voktest::RunForked([] {
        if (!AdvanceTo(kClockBoundMs - 1000) || VokTimerInit(1, VTR_10ms) != 1)
            return 2;
        static NearTheBound seen;
        if (VokRegisterScanCallback(NearTheBound::OnScan, &seen, 1) != 1)
            return 3;
        const bool timing = VokTimerAdvance(490) == 1 && seen.ton.Q == 0 && seen.ton.ET == 480;
        const bool ended = VokTimerAdvance(20) == 1 && seen.ton.Q == 1 && seen.ton.ET == 500;
        const bool at_bound = VokTimerAdvance(490) == 1 && VokTimerNow() == kClockBoundMs && VokTimerAdvance(1) == 0;
        const bool ns_top = seen.ns == kClockBoundMs * 1000000 && seen.ns > ULLONG_MAX - 1000000;
        VokTimerRelease();
        return timing && ended && at_bound && seen.ns_matches && ns_top ? 0 : 1;
    });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
}

// A condition that counts how often it is asked and holds from `holds_at`
// asks on (never, for 0).
struct Asked
{
    int asks = 0;
    int holds_at = 0;
    static int Ask(void* context)
    {
        Asked& self = *static_cast<Asked*>(context);
        ++self.asks;
        return self.holds_at != 0 && self.asks >= self.holds_at ? 1 : 0;
    }
};

// The condition is asked before the first tick and once per deadline, not
// per tick: at 10 ms and 25 ms, 100 ms hold 10 + 4 = 14 ticks at 12
// distinct deadlines (50 and 100 are shared), so 13 asks.
TEST(SimClock, AdvanceUntilAsksOncePerDeadline)
{
    CVokTimer fast, slow;
    ASSERT_EQ(fast.Initialize(1, VTR_10ms), 1);
    ASSERT_EQ(slow.Initialize(1, VTR_25ms), 1);
    std::deque<Periodic> counters;
    const Periodic* fast_ticks = CountTicks(counters, fast, VTR_10ms, 0);
    const Periodic* slow_ticks = CountTicks(counters, slow, VTR_25ms, 0);
    Asked never;
    const unsigned long long start = VokTimerNow();
    EXPECT_EQ(VokTimerAdvanceUntil(Asked::Ask, &never, 100), 0);
    EXPECT_EQ(VokTimerNow(), start + 100);
    EXPECT_EQ(fast_ticks->calls.load() + slow_ticks->calls.load(), 14);
    EXPECT_EQ(never.asks, 13);
    fast.Release();
    slow.Release();
}

// A bound that VokTimerAdvance would refuse is refused before the first
// ask, even of a condition that holds at once; ULONG_MAX is no "no limit",
// and 3000000000 ms is within bounds only where long has 64 bits.
TEST(SimClock, AdvanceUntilRefusesABoundBeforeAsking)
{
    constexpr bool kLong64 = sizeof(long) == sizeof(long long);
    const unsigned long long now = VokTimerNow();
    for (const unsigned long ms : {ULONG_MAX, static_cast<unsigned long>(LONG_MAX) + 1}) {
        Asked holds{0, 1};
        EXPECT_EQ(VokTimerAdvanceUntil(Asked::Ask, &holds, ms), 0) << ms;
        EXPECT_EQ(holds.asks, 0) << ms;
    }
    Asked holds{0, 1};
    const unsigned long three_billion = static_cast<unsigned long>(3000000000ULL);
    EXPECT_EQ(VokTimerAdvanceUntil(Asked::Ask, &holds, three_billion), kLong64 ? 1 : 0);
    EXPECT_EQ(holds.asks, kLong64 ? 1 : 0);
    EXPECT_EQ(VokTimerNow(), now);
}

// Two threads advance at once: the advances take turns, so the time and the
// ticks add up exactly.
TEST(SimClock, AdvancesFromTwoThreadsAddUp)
{
    constexpr int kAdvancesPerThread = 200;
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    std::deque<Periodic> counters;
    const Periodic* ticks = CountTicks(counters, engine, VTR_10ms, 0);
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
    EXPECT_EQ(ticks->calls.load(), 2 * kAdvancesPerThread);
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
        std::deque<Periodic> counters;
        const Periodic* ticks = CountTicks(counters, engine, VTR_10ms, 0);
        ASSERT_EQ(VokTimerAdvance(55), 1);
        EXPECT_EQ(PulseWordOf(engine), 0UL);
        engine.Release();
        EXPECT_EQ(ticks->calls.load(), 5) << "a tick after Release";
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
TEST(SimClock, AnAdvanceFromACallbackIsRefused)
{
    std::atomic<int> calls{0};
    std::atomic<int> advanced{0};
    std::atomic<int> time_moved{0};
    auto nested = [&](int, int) {
        const unsigned long long before = VokTimerNow();
        ++calls;
        advanced += VokTimerAdvance(1000);
        time_moved += VokTimerNow() != before ? 1 : 0;
    };
    Rig rig;
    voktest::StdoutCapture capture; // within the rig's, until the rig ends
    rig.engine.RegisterClockPulseCallback(VTCP_250ms, RecordPulse, rig.NewTag(nested));
    ASSERT_TRUE(Start(rig, 1, VTR_10ms));
    StartRecorded(rig, 0, 100, nested);
    const unsigned long long start = VokTimerNow();
    ASSERT_EQ(VokTimerAdvance(1000), 1);
    EXPECT_EQ(VokTimerNow(), start + 1000);
    EXPECT_EQ(ClockOf(rig.engine), 1000U);
    rig.engine.Release();
    EXPECT_EQ(calls.load(), 1 + 4); // the timer once, bit 0 at 250, 500, 750 and 1000 ms
    EXPECT_EQ(advanced.load(), 0);
    EXPECT_EQ(time_moved.load(), 0);
    const std::vector<std::string> refusals = voktest::WithoutRoutineLines(capture.Take());
    voktest::ExpectLines(refusals, std::vector<std::string>(5, text::AdvanceOnTickThread("VokTimerAdvance")));
}

// A forked child has none of the parent's tick threads: its advances do
// not wait for them, and the parent's engine ticks on unharmed. (The child
// starts no thread: ThreadSanitizer would take a reused thread id for a
// parent's thread.)
TEST(SimClock, AForkedChildAdvancesWithoutTheParentsTickThreads)
{
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    std::deque<Periodic> counters;
    const Periodic* ticks = CountTicks(counters, engine, VTR_10ms, 0);
    ASSERT_EQ(VokTimerAdvance(100), 1);
    const unsigned long long now = VokTimerNow();
    const voktest::Forked child =
        voktest::RunForked([now] { return VokTimerAdvance(100) == 1 && VokTimerNow() == now + 100 ? 0 : 1; });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
    ASSERT_EQ(VokTimerAdvance(100), 1);
    EXPECT_EQ(ticks->calls.load(), 20);
    engine.Release();
}

// libvoktimersim is the quiet file, libvoktimersimd the diagnostic one on
// the same clock: a run with rejected calls writes nothing in the first and
// the diagnostic file's lines, in their order, in the second.
TEST(SimClock, WritesTheLinesOfItsVariant)
{
    voktest::StdoutCapture capture;
    {
        CVokTimer engine;
        voktest::ExpectLines(capture, {text::kMutexCreated});
        ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
        voktest::ExpectEngineStarted(capture);
        engine.tf_set(5);
        engine.RegisterClockPulseCallback(VTCP_Invalid, nullptr, nullptr);
        ASSERT_EQ(VokTimerAdvance(500), 1);
        voktest::ExpectLines(capture, {text::InvalidTimer("tf_set", 5), text::InvalidPulseRegistration(-1)});
        engine.Release();
        voktest::ExpectEngineReleased(capture);
    }
    voktest::ExpectLines(capture, {text::kMutexReleased});
}

} // namespace
