// Callback registration: the messages, what a registration does to a call
// that the tick already owes, pulse slots across Initialize and Release,
// and which callbacks run with the engine lock held.
//
// The behavioural cases run a script from a probe on the last timer, whose
// callback comes after every other callback of its tick, and record every
// call with the tick it came in.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "voktest.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::ExpectLines;
using voktest::kPulseHalfPeriodMs;
using voktest::StdoutCapture;
using voktest::TickProbe;
using voktest::text::Pointer;

constexpr int kTimers = 32;
constexpr int kProbeTimer = kTimers - 1;

enum class Fn { kTimerA, kTimerB, kPulse, kMark };

struct Event
{
    int tick;
    Fn fn;
    int id;    // timer number or pulse bit
    int state; // new pulse state; -1 otherwise
    const void* context;

    bool operator==(const Event& other) const
    {
        return tick == other.tick && fn == other.fn && id == other.id && state == other.state &&
               context == other.context;
    }
};

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    static const char* const names[] = {"timer A", "timer B", "pulse", "mark"};
    return out << "{tick " << event.tick << ", " << names[static_cast<int>(event.fn)] << " " << event.id << ", state "
               << event.state << ", context " << event.context << "}";
}

// Written on the tick thread only and read after Release has joined it.
// The probe closes it on its last call.
struct Log
{
    CVokTimer* engine = nullptr;
    bool open = true;
    std::vector<Event> events;

    void Add(Fn fn, int id, int state, const void* context)
    {
        if (open)
            events.push_back({Peer::Tick(*engine), fn, id, state, context});
    }
};

// The context of every recording callback; the action, if any, runs after
// the call has been recorded, and only while the log is open, so that ticks
// that come between the probe's last call and Release change nothing.
struct Tag
{
    Log* log;
    std::function<void(int id, int state)> action;
};

void Record(Fn fn, int id, int state, void* context)
{
    auto* tag = static_cast<Tag*>(context);
    tag->log->Add(fn, id, state, tag);
    if (tag->action && tag->log->open)
        tag->action(id, state);
}

void OnTimerA(int tnum, void* context)
{
    Record(Fn::kTimerA, tnum, -1, context);
}
void OnTimerB(int tnum, void* context)
{
    Record(Fn::kTimerB, tnum, -1, context);
}
void OnPulse(VokTimerClockPulse cp, int state, void* context)
{
    Record(Fn::kPulse, cp, state, context);
}

std::string Text(const void* pointer)
{
    return Pointer(pointer);
}
std::string Text(pfnTIMERCALLBACK fn)
{
    return Pointer(reinterpret_cast<const void*>(fn));
}
std::string Text(pfnPULSECALLBACK fn)
{
    return Pointer(reinterpret_cast<const void*>(fn));
}

std::string TimerLine(int tnum, pfnTIMERCALLBACK fn, const void* context)
{
    return "CVokTimer::RegisterTimerCallback: Timer " + std::to_string(tnum) + " - callback: " + Text(fn) +
           ", context: " + Text(context) + ".";
}

std::string TimerUnregisterLine(int tnum)
{
    return "CVokTimer::RegisterTimerCallback: Timer " + std::to_string(tnum) + " - Unregister callback.";
}

std::string PulseLine(int cp, pfnPULSECALLBACK fn, const void* context)
{
    return "CVokTimer::RegisterClockPulseCallback:  Clock pulse " + std::to_string(kPulseHalfPeriodMs[cp]) +
           "ms: Register callback: " + Text(fn) + ", context: " + Text(context) + ".";
}

std::string PulseUnregisterLine(int cp)
{
    return "CVokTimer::RegisterClockPulseCallback: Clock pulse " + std::to_string(kPulseHalfPeriodMs[cp]) +
           "ms: Unregister callback.";
}

std::string InvalidPulseLine(int cp)
{
    return "CVokTimer::RegisterClockPulseCallback: invalid clock pulse " + std::to_string(cp) + "!";
}

// Lets one tick pass, using a timer without a callback, so that the tick
// thread's start-up line is out before a test captures its own calls.
void WaitForTick(CVokTimer& engine, int tnum)
{
    engine.tf_set(tnum);
    engine.tw_set(tnum, 1);
    const auto deadline = std::chrono::steady_clock::now() + voktest::kWaitLimit;
    while (engine.tw_read(tnum) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.tf_clear(tnum);
}

// Releases the engine before the state that a test's callbacks use goes
// out of scope, also when an assertion ends the test early.
struct ReleaseOnExit
{
    CVokTimer& engine;
    ~ReleaseOnExit() { engine.Release(); }
};

class Callbacks : public ::testing::Test
{
protected:
    Callbacks() { log_.engine = &engine_; }

    Tag* NewTag(std::function<void(int, int)> action = nullptr)
    {
        tags_.push_back({&log_, std::move(action)});
        return &tags_.back();
    }

    // Initialises the engine with kTimers timers and runs script(tick) from
    // the probe on every tick up to last. The probe is armed under the
    // engine lock, which the first tick takes before it counts down, so the
    // probe's tick n is engine tick n.
    bool Start(VokTimerResolution res, int last, std::function<void(int)> script)
    {
        capture_.emplace();
        log_.open = true;
        Peer::Lock(engine_);
        const bool started = engine_.Initialize(kTimers, res) == kTimers;
        if (started) {
            probe_ = std::make_unique<TickProbe>(engine_, kProbeTimer, res, [this, last, script](int tick) {
                if (script)
                    script(tick);
                if (tick < last)
                    return true;
                log_.open = false;
                return false;
            });
        }
        Peer::Unlock(engine_);
        capture_->Take(); // the start-up lines; the thread's own may follow
        return started;
    }

    // Waits for the probe's last tick, releases the engine and keeps the
    // lines written meanwhile.
    bool Finish()
    {
        const bool done = probe_->WaitDone();
        engine_.Release();
        lines_ = capture_->Take();
        capture_.reset();
        return done;
    }

    std::vector<Event> TakeEvents() { return std::exchange(log_.events, {}); }

    // The lines of the last run without those of the thread and of Release:
    // what the registrations of the script wrote.
    void ExpectRegistrationLines(const std::vector<std::string>& expected)
    {
        std::vector<std::string> lines;
        for (const std::string& line : lines_) {
            if (!voktest::kDiagnostic ||
                (line.rfind("CVokTimer::LordOfTheTimers: ", 0) != 0 && line.rfind("CVokTimer::Release: ", 0) != 0))
                lines.push_back(line);
        }
        ExpectLines(lines, expected);
    }

    // Declared so that the engine goes first: it joins its thread before
    // the probe, the tags and the log go away.
    std::optional<StdoutCapture> capture_;
    std::vector<std::string> lines_;
    Log log_;
    std::deque<Tag> tags_;
    std::unique_ptr<TickProbe> probe_;
    CVokTimer engine_;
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
        {[&] { engine_.RegisterTimerCallback(3, OnTimerA, a); }, TimerLine(3, OnTimerA, a), 3, {OnTimerA, a}},
        {[&] { engine_.RegisterTimerCallback(3, OnTimerB, b); }, TimerLine(3, OnTimerB, b), 3, {OnTimerB, b}},
        {[&] { engine_.RegisterTimerCallback(31, OnTimerA, nullptr); },
         TimerLine(31, OnTimerA, nullptr),
         31,
         {OnTimerA, nullptr}},
        {[&] { engine_.RegisterTimerCallback(0, OnTimerA, a); }, TimerLine(0, OnTimerA, a), 0, {OnTimerA, a}},
        // A null callback empties the slot whatever the context.
        {[&] { engine_.RegisterTimerCallback(3, nullptr, b); }, TimerUnregisterLine(3), 3, {nullptr, nullptr}},
        {[&] { engine_.RegisterTimerCallback(3, nullptr, nullptr); }, TimerUnregisterLine(3), 3, {nullptr, nullptr}},
        {[&] { engine_.RegisterTimerCallback(32, OnTimerB, b); },
         "RegisterTimerCallback: Invalid Timer number: 32",
         31,
         {OnTimerA, nullptr}},
        {[&] { engine_.RegisterTimerCallback(-1, OnTimerB, b); },
         "RegisterTimerCallback: Invalid Timer number: -1",
         0,
         {OnTimerA, a}},
        {[&] { engine_.RegisterTimerCallback(INT_MIN, nullptr, nullptr); },
         "RegisterTimerCallback: Invalid Timer number: " + std::to_string(INT_MIN),
         0,
         {OnTimerA, a}},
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
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), OnPulse, context);
            expected_lines.push_back(PulseLine(cp, OnPulse, context));
            slots.push_back(Peer::PulseSlot(engine_, cp));
            expected_slots.push_back({OnPulse, context});
        }
        for (int cp : {VTCP_250ms, VTCP_10000ms, VTCP_10000ms}) { // the last one is empty already
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), nullptr, a);
            expected_lines.push_back(PulseUnregisterLine(cp));
            slots.push_back(Peer::PulseSlot(engine_, cp));
            expected_slots.push_back({nullptr, nullptr});
        }
        for (int cp = 0; cp < VTCP_Last; ++cp)
            before_rejections[cp] = Peer::PulseSlot(engine_, cp);
        for (int cp : {-1, 8, 100, INT_MIN}) {
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), OnPulse, a);
            engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), nullptr, nullptr);
            expected_lines.push_back(InvalidPulseLine(cp));
            expected_lines.push_back(InvalidPulseLine(cp));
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
        engine_.RegisterTimerCallback(0, OnTimerA, a);
        engine_.RegisterTimerCallback(-1, OnTimerA, a);
        engine_.RegisterClockPulseCallback(VTCP_500ms, OnPulse, a);
        lines = capture.Take();
    }
    ExpectLines(lines, {"RegisterTimerCallback: Timer not initialized!",
                        "RegisterTimerCallback: Timer not initialized!", PulseLine(VTCP_500ms, OnPulse, a)});

    ASSERT_EQ(engine_.Initialize(kTimers, VTR_50ms), kTimers);
    EXPECT_EQ(Peer::TimerSlot(engine_, 0), (std::pair<pfnTIMERCALLBACK, void*>{nullptr, nullptr}));
    EXPECT_EQ(Peer::PulseSlot(engine_, VTCP_500ms), (std::pair<pfnPULSECALLBACK, void*>{OnPulse, a}));
    engine_.RegisterTimerCallback(0, OnTimerA, a);
    engine_.Release();

    {
        StdoutCapture capture;
        engine_.RegisterTimerCallback(0, OnTimerA, a);
        engine_.RegisterClockPulseCallback(VTCP_500ms, nullptr, nullptr);
        lines = capture.Take();
    }
    ExpectLines(lines, {"RegisterTimerCallback: Timer not initialized!", PulseUnregisterLine(VTCP_500ms)});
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
            engine_.RegisterTimerCallback(0, OnTimerA, tag);
        if (tick == 5)
            engine_.tw_set(0, 2 * kOneTick);
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{7, Fn::kTimerA, 0, -1, tag}}));
    ExpectRegistrationLines({TimerLine(0, OnTimerA, tag)});
}

TEST_F(Callbacks, AReplacementCallsOnlyTheNewCallbackWithTheNewContext)
{
    Tag* const first = NewTag();
    Tag* const second = NewTag();
    ASSERT_TRUE(Start(VTR_10ms, 5, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, OnTimerA, first);
            Arm(engine_, 0, kOneTick);
        }
        if (tick == 3) {
            engine_.RegisterTimerCallback(0, OnTimerB, second);
            engine_.tw_set(0, kOneTick);
        }
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{2, Fn::kTimerA, 0, -1, first}, {4, Fn::kTimerB, 0, -1, second}}));
    ExpectRegistrationLines({TimerLine(0, OnTimerA, first), TimerLine(0, OnTimerB, second)});
}

// Timers 0 and 1 expire in tick 2; timer 0's callback registers timer 1's
// own callback again, which drops the call timer 1 was owed.
TEST_F(Callbacks, RegisteringAgainFromALowerTimerDropsTheCallOfThatTick)
{
    Tag* const second = NewTag();
    Tag* const first = NewTag([&](int, int) { engine_.RegisterTimerCallback(1, OnTimerA, second); });
    ASSERT_TRUE(Start(VTR_10ms, 5, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, OnTimerA, first);
            engine_.RegisterTimerCallback(1, OnTimerA, second);
            Arm(engine_, 0, kOneTick);
            Arm(engine_, 1, kOneTick);
        }
        if (tick == 3)
            engine_.tw_set(1, kOneTick); // the registration itself still stands
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{2, Fn::kTimerA, 0, -1, first}, {4, Fn::kTimerA, 1, -1, second}}));
    ExpectRegistrationLines(
        {TimerLine(0, OnTimerA, first), TimerLine(1, OnTimerA, second), TimerLine(1, OnTimerA, second)});
}

// At 10 ms the first pulse tick is tick 25; timers 0 and 1 expire in it, and
// the pulse callback, which comes before the timer dispatch, registers timer
// 0's callback again.
TEST_F(Callbacks, RegisteringAgainFromAPulseCallbackDropsTheCallOfThatTick)
{
    Tag* const timer0 = NewTag();
    Tag* const timer1 = NewTag();
    Tag* const pulse = NewTag([&](int, int) { engine_.RegisterTimerCallback(0, OnTimerA, timer0); });
    ASSERT_TRUE(Start(VTR_10ms, 26, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterClockPulseCallback(VTCP_250ms, OnPulse, pulse);
            engine_.RegisterTimerCallback(0, OnTimerA, timer0);
            engine_.RegisterTimerCallback(1, OnTimerA, timer1);
        }
        if (tick == 24) {
            Arm(engine_, 0, kOneTick);
            Arm(engine_, 1, kOneTick);
        }
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(),
              (std::vector<Event>{{25, Fn::kPulse, VTCP_250ms, 1, pulse}, {25, Fn::kTimerA, 1, -1, timer1}}));
    ExpectRegistrationLines({PulseLine(VTCP_250ms, OnPulse, pulse), TimerLine(0, OnTimerA, timer0),
                             TimerLine(1, OnTimerA, timer1), TimerLine(0, OnTimerA, timer0)});
}

// Timers 0, 1 and 2 expire in tick 2, and timer 0's callback clears the
// flags of 1 and 2 before their calls. Timer 1 keeps its call until its flag
// is set again; timer 2 loses it to a registration in between.
TEST_F(Callbacks, AFlagClearedBeforeTheCallLeavesTheCallPending)
{
    Tag* const pending = NewTag();
    Tag* const dropped = NewTag();
    Tag* const clearing = NewTag([&](int, int) {
        engine_.tf_clear(1);
        engine_.tf_clear(2);
    });
    ASSERT_TRUE(Start(VTR_10ms, 8, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, OnTimerA, clearing);
            engine_.RegisterTimerCallback(1, OnTimerA, pending);
            engine_.RegisterTimerCallback(2, OnTimerA, dropped);
            for (int t = 0; t < 3; ++t)
                Arm(engine_, t, kOneTick);
        }
        if (tick == 3)
            engine_.RegisterTimerCallback(2, OnTimerA, dropped);
        if (tick == 5) { // the words are still 0
            engine_.tf_set(1);
            engine_.tf_set(2);
        }
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{2, Fn::kTimerA, 0, -1, clearing}, {6, Fn::kTimerA, 1, -1, pending}}));
    ExpectRegistrationLines({TimerLine(0, OnTimerA, clearing), TimerLine(1, OnTimerA, pending),
                             TimerLine(2, OnTimerA, dropped), TimerLine(2, OnTimerA, dropped)});
}

TEST_F(Callbacks, ACallbackThatUnregistersItselfCompletesAndIsNotCalledAgain)
{
    Log& log = log_;
    Tag* const tag = NewTag([&](int tnum, int) {
        engine_.RegisterTimerCallback(tnum, nullptr, nullptr);
        log.Add(Fn::kMark, tnum, -1, nullptr);
    });
    ASSERT_TRUE(Start(VTR_10ms, 5, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, OnTimerA, tag);
            Arm(engine_, 0, kOneTick);
        }
        if (tick == 3)
            engine_.tw_set(0, kOneTick);
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{2, Fn::kTimerA, 0, -1, tag}, {2, Fn::kMark, 0, -1, nullptr}}));
    ExpectRegistrationLines({TimerLine(0, OnTimerA, tag), TimerUnregisterLine(0)});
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
            engine_.RegisterTimerCallback(timers[i], OnTimerA, tags[i]);
            Arm(engine_, timers[i], kOneTick);
        }
    }));
    ASSERT_TRUE(Finish());
    // In timer order, whatever the order of registration.
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{2, Fn::kTimerA, 0, -1, tags[1]},
                                                {2, Fn::kTimerA, 5, -1, tags[2]},
                                                {2, Fn::kTimerA, 9, -1, tags[0]}}));
}

// ---------------------------------------------------------------------------
// Pulse slots across the lifecycle and within a tick

TEST_F(Callbacks, APulseCallbackRegisteredBeforeInitializeServesFromTheFirstEdge)
{
    Tag* const tag = NewTag();
    engine_.RegisterClockPulseCallback(VTCP_250ms, OnPulse, tag);
    ASSERT_TRUE(Start(VTR_25ms, 41, nullptr));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{10, Fn::kPulse, VTCP_250ms, 1, tag},
                                                {20, Fn::kPulse, VTCP_250ms, 0, tag},
                                                {30, Fn::kPulse, VTCP_250ms, 1, tag},
                                                {40, Fn::kPulse, VTCP_250ms, 0, tag}}));
    ExpectRegistrationLines({});
}

TEST_F(Callbacks, PulseCallbacksSurviveReleaseAndTimerCallbacksDoNot)
{
    Tag* const pulse = NewTag();
    Tag* const timer = NewTag();
    engine_.RegisterClockPulseCallback(VTCP_250ms, OnPulse, pulse);
    ASSERT_TRUE(Start(VTR_10ms, 26, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(1, OnTimerA, timer);
            Arm(engine_, 1, 1);
        }
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(),
              (std::vector<Event>{{2, Fn::kTimerA, 1, -1, timer}, {25, Fn::kPulse, VTCP_250ms, 1, pulse}}));
    ExpectRegistrationLines({TimerLine(1, OnTimerA, timer)});

    // The clock starts again from 0, at another resolution.
    ASSERT_TRUE(Start(VTR_50ms, 6, [&](int tick) {
        if (tick == 1)
            Arm(engine_, 1, 1);
    }));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{5, Fn::kPulse, VTCP_250ms, 1, pulse}}));
    ExpectRegistrationLines({});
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
        engine_.RegisterClockPulseCallback(VTCP_250ms, OnPulse, pulse0);
        engine_.RegisterClockPulseCallback(VTCP_1000ms, OnPulse, pulse3);
    });
    engine_.RegisterClockPulseCallback(VTCP_500ms, OnPulse, pulse1);
    ASSERT_TRUE(Start(VTR_25ms, 51, nullptr));
    ASSERT_TRUE(Finish());
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{20, Fn::kPulse, VTCP_500ms, 1, pulse1},
                                                {40, Fn::kPulse, VTCP_500ms, 0, pulse1},
                                                {40, Fn::kPulse, VTCP_1000ms, 1, pulse3},
                                                {50, Fn::kPulse, VTCP_250ms, 1, pulse0}}));
    ExpectRegistrationLines({PulseLine(VTCP_250ms, OnPulse, pulse0), PulseLine(VTCP_1000ms, OnPulse, pulse3)});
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
    ReleaseOnExit release{engine_};
    Tag* const tag = NewTag([&](int, int) {
        hs.Set(&Handshake::callback_running);
        std::unique_lock<std::mutex> lock(hs.mutex);
        hs.WaitFor(lock, kLimit, [&] { return hs.other_calling; });
        returned_during_callback = hs.WaitFor(lock, std::chrono::milliseconds(200), [&] { return hs.other_returned; });
        hs.callback_finishing = true;
    });
    const bool started = Start(VTR_10ms, 3, [&](int tick) {
        if (tick == 1) {
            engine_.RegisterTimerCallback(0, OnTimerA, tag);
            Arm(engine_, 0, kOneTick);
        }
    });
    // Release must not overlap with the other thread's call.
    other.join();
    const bool finished = started && Finish();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(returned_during_callback);
    EXPECT_TRUE(saw_callback_finishing);
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{2, Fn::kTimerA, 0, -1, tag}}));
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
    ReleaseOnExit release{engine_};
    bool first = true;
    Tag* const tag = NewTag([&](int, int) {
        if (!std::exchange(first, false))
            return;
        hs.Set(&Handshake::callback_running);
        std::unique_lock<std::mutex> lock(hs.mutex);
        returned_during_callback = hs.WaitFor(lock, kLimit, [&] { return hs.other_returned; });
    });
    engine_.RegisterClockPulseCallback(VTCP_250ms, OnPulse, tag);
    const bool started = Start(VTR_10ms, 26, nullptr);
    other.join();
    const bool finished = started && Finish();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(returned_during_callback);
    EXPECT_EQ(TakeEvents(), (std::vector<Event>{{25, Fn::kPulse, VTCP_250ms, 1, tag}}));
}

} // namespace
