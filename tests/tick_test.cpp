// The tick thread: countdown, expiry, the clock-pulse bits and their
// callbacks, catch-up after a slow callback, the last tick before Release,
// and the deadline arithmetic.
//
// Every observation is made from callbacks on the tick thread and read after
// Release has joined that thread, so the tests count ticks, not
// milliseconds.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "voktest.h"

namespace {

using Peer = CVokTimerTestPeer;
using voktest::IncrementOf;
using voktest::kPulseHalfPeriodMs;
using voktest::TickProbe;
using Clock = std::chrono::steady_clock;

// Bit k is set while an odd number of half-periods of pulse k has passed.
unsigned long PulseWordAt(unsigned long long clock)
{
    unsigned long word = 0;
    for (int k = 0; k < VTCP_Last; ++k) {
        if ((clock / static_cast<unsigned long long>(kPulseHalfPeriodMs[k])) % 2 != 0)
            word |= 1UL << k;
    }
    return word;
}

unsigned long TicksFor(unsigned long word, unsigned long increment)
{
    return (word + increment - 1) / increment;
}

std::chrono::milliseconds IntervalOf(VokTimerResolution res)
{
    return std::chrono::milliseconds(IncrementOf(res));
}

std::string ResolutionName(VokTimerResolution res)
{
    return "at" + std::to_string(IncrementOf(res)) + "ms";
}

enum class Source { kPulse, kTimer };

// One callback call: the clock of its tick, who was called, with what.
struct Event
{
    unsigned long long clock;
    Source source;
    int id;    // pulse bit or timer number
    int state; // new pulse state; -1 for timers
    const void* context;

    bool operator==(const Event& other) const
    {
        return clock == other.clock && source == other.source && id == other.id && state == other.state &&
               context == other.context;
    }
    bool operator<(const Event& other) const { return clock != other.clock ? clock < other.clock : id < other.id; }
};

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    return out << "{clock " << event.clock << (event.source == Source::kPulse ? ", pulse " : ", timer ") << event.id
               << ", state " << event.state << ", context " << event.context << "}";
}

// What the callbacks record. Written on the tick thread only and read after
// Release; a probe closes it on its last call, so that the ticks that run
// before Release add nothing.
struct EventLog
{
    CVokTimer* engine = nullptr;
    bool open = true;
    std::vector<Event> events;

    void Add(Source source, int id, int state, const void* context)
    {
        if (open)
            events.push_back({Peer::ClockCount(*engine), source, id, state, context});
    }

    // For a probe's body: goes on until tick `last`, then closes the log, so
    // that nothing between the last tick and Release is recorded.
    bool KeepUntil(int tick, int last)
    {
        if (tick < last)
            return true;
        open = false;
        return false;
    }
};

void RecordTimer(int tnum, void* context)
{
    static_cast<EventLog*>(context)->Add(Source::kTimer, tnum, -1, context);
}

struct PulseTag
{
    EventLog* log;
};

void RecordPulse(VokTimerClockPulse cp, int state, void* context)
{
    static_cast<PulseTag*>(context)->log->Add(Source::kPulse, cp, state, context);
}

// A tag per pulse bit, registered before Initialize, so that every edge
// from the first tick on is recorded with its own context.
struct PulseTags
{
    std::array<PulseTag, VTCP_Last> tags;

    void Register(CVokTimer& engine, EventLog& log)
    {
        for (int k = 0; k < VTCP_Last; ++k) {
            tags[k].log = &log;
            engine.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(k), RecordPulse, &tags[k]);
        }
    }
};

// The calls the pulse dispatch must make at the tick that brings the clock
// from previous to clock: the changed bits in rising order, each with its
// new state.
std::vector<Event> PulseEventsAt(unsigned long long previous, unsigned long long clock, const PulseTags& pulses)
{
    std::vector<Event> events;
    const unsigned long word = PulseWordAt(clock);
    const unsigned long changed = word ^ PulseWordAt(previous);
    for (int k = 0; k < VTCP_Last; ++k) {
        if ((changed >> k) & 1UL)
            events.push_back({clock, Source::kPulse, k, static_cast<int>((word >> k) & 1UL), &pulses.tags[k]});
    }
    return events;
}

// Lines of a run: only start-up, registration and shutdown lines in the
// diagnostic build, none at all in the quiet one.
void ExpectRoutineLines(const std::vector<std::string>& lines)
{
    if (!voktest::kDiagnostic) {
        EXPECT_TRUE(lines.empty()) << "the quiet library wrote: " << lines.front();
        return;
    }
    const char* const routine[] = {
        "CVokTimer::Initialize: Success!",          "CVokTimer::LordOfTheTimers: thread ",
        "CVokTimer::RegisterTimerCallback: Timer ", "CVokTimer::RegisterClockPulseCallback:  Clock pulse ",
        "CVokTimer::Release: Timer released.",
    };
    for (const std::string& line : lines) {
        const bool known = std::any_of(std::begin(routine), std::end(routine),
                                       [&](const char* prefix) { return line.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(known) << "unexpected line: " << line;
    }
}

// An engine with a probe. The members are declared so that the engine is
// destroyed, and its thread joined, before the probe; whatever the
// callbacks write must be declared before the rig.
struct Rig
{
    std::optional<voktest::StdoutCapture> capture;
    std::unique_ptr<TickProbe> probe;
    CVokTimer engine;

    // The probe is armed while the engine lock is held, and the first tick
    // takes that lock before it counts down: probe tick n is engine tick n.
    bool Start(int count, VokTimerResolution res, int tnum, TickProbe::Body body)
    {
        capture.emplace();
        Peer::Lock(engine);
        const bool started = engine.Initialize(count, res) == count;
        if (started)
            probe = std::make_unique<TickProbe>(engine, tnum, res, std::move(body));
        Peer::Unlock(engine);
        return started;
    }

    // Waits for the probe's last call, releases the engine, ends the
    // capture and checks what was written.
    bool Finish()
    {
        const bool done = probe->WaitDone();
        engine.Release();
        const std::vector<std::string> lines = capture->Take();
        capture.reset();
        ExpectRoutineLines(lines);
        return done;
    }
};

// ---------------------------------------------------------------------------
// Countdown rules

using Word = unsigned long (*)(unsigned long increment);

struct Rule
{
    const char* name;
    int tf;
    Word before;
    bool callback; // a callback is registered
    bool pending;  // the timer owes a call from an earlier expiry
    Word after;
    bool scheduled; // the mark after the tick
    bool called;    // called in that tick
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
    {"pending, counting down keeps the mark", 1, [](unsigned long i) { return i + 1; }, true, true,
     [](unsigned long) { return 1UL; }, true, false},
    {"pending, stopped with a word keeps the mark", 0, [](unsigned long i) { return i + 1; }, true, true,
     [](unsigned long) { return 0UL; }, true, false},
    {"pending, stopped at 0 keeps the mark", 0, [](unsigned long) { return 0UL; }, true, true,
     [](unsigned long) { return 0UL; }, true, false},
    {"pending, expiring again gives one call", 1, [](unsigned long i) { return i; }, true, true,
     [](unsigned long) { return 0UL; }, true, true},
};

class Countdown : public ::testing::TestWithParam<VokTimerResolution>
{
};

// Timer 0 is the probe; row r of the table runs on timer r + 1. The probe
// runs after the countdown of its tick and before the dispatch of the other
// timers, so it reads each row's word and mark as the tick left them.
TEST_P(Countdown, EachTickAppliesTheRuleOfFlagAndWord)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    const int rows = static_cast<int>(std::size(kRules));
    EventLog log;
    std::vector<bool> marked(rows + 1, false);
    std::vector<unsigned long> words(rows + 1, 0);
    std::vector<bool> marks(rows + 1, false);
    Rig rig;
    log.engine = &rig.engine;
    CVokTimer& engine = rig.engine;

    ASSERT_TRUE(rig.Start(rows + 1, res, 0, [&](int tick) {
        for (int t = 1; t <= rows; ++t) {
            const Rule& rule = kRules[t - 1];
            if (tick == 1 && rule.pending) { // expires, marked, in tick 2
                engine.RegisterTimerCallback(t, RecordTimer, &log);
                engine.tf_set(t);
                engine.tw_set(t, 1);
            } else if (tick == 2) { // sets up the state before tick 3
                if (rule.pending)
                    marked[t] = Peer::CallScheduled(engine, t);
                else if (rule.callback)
                    engine.RegisterTimerCallback(t, RecordTimer, &log);
                engine.tf_store(t, rule.tf);
                engine.tw_set(t, rule.before(inc));
            } else if (tick == 3) {
                words[t] = engine.tw_read(t);
                marks[t] = Peer::CallScheduled(engine, t);
            }
        }
        return log.KeepUntil(tick, 4);
    }));
    ASSERT_TRUE(rig.Finish());

    std::vector<Event> calls;
    for (int t = 1; t <= rows; ++t) {
        const Rule& rule = kRules[t - 1];
        SCOPED_TRACE(rule.name);
        if (rule.pending) {
            EXPECT_TRUE(marked[t]) << "the set-up left no call pending";
        }
        EXPECT_EQ(words[t], rule.after(inc));
        EXPECT_EQ(marks[t], rule.scheduled);
        if (rule.called)
            calls.push_back({3 * inc, Source::kTimer, t, -1, &log});
    }
    EXPECT_EQ(log.events, calls);
}

INSTANTIATE_TEST_SUITE_P(AllResolutions, Countdown, ::testing::Values(VTR_10ms, VTR_25ms, VTR_50ms),
                         [](const auto& info) { return ResolutionName(info.param); });

// ---------------------------------------------------------------------------
// Expiry tick

struct ExpiryCase
{
    VokTimerResolution res;
    unsigned long ticks_for_1000;
};

std::ostream& operator<<(std::ostream& out, const ExpiryCase& c)
{
    return out << IncrementOf(c.res) << " ms, 1000 ms in " << c.ticks_for_1000 << " ticks";
}

class Expiry : public ::testing::TestWithParam<ExpiryCase>
{
};

// The words are written at tick 1, from the probe on timer 0, so no tick
// falls between flag and word.
TEST_P(Expiry, ExpiresOnTheRoundedUpTickAfterTheWrite)
{
    const VokTimerResolution res = GetParam().res;
    const unsigned long inc = IncrementOf(res);
    const std::vector<unsigned long> written = {1, inc - 1, inc, inc + 1, 60, 999, 1000, 1001};
    const int timers = static_cast<int>(written.size());
    const int last = 2 + static_cast<int>(TicksFor(1001, inc));
    EventLog log;
    std::vector<std::vector<unsigned long>> words; // after ticks 2 to last
    Rig rig;
    log.engine = &rig.engine;
    CVokTimer& engine = rig.engine;

    ASSERT_TRUE(rig.Start(timers + 1, res, 0, [&](int tick) {
        if (tick == 1) {
            for (int t = 1; t <= timers; ++t) {
                engine.RegisterTimerCallback(t, RecordTimer, &log);
                engine.tf_set(t);
                engine.tw_set(t, written[t - 1]);
            }
            return true;
        }
        words.emplace_back();
        for (int t = 1; t <= timers; ++t)
            words.back().push_back(engine.tw_read(t));
        return log.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());

    std::vector<Event> expected;
    for (int t = 1; t <= timers; ++t)
        expected.push_back({(1 + TicksFor(written[t - 1], inc)) * inc, Source::kTimer, t, -1, &log});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log.events, expected);

    const int timer_of_1000 = 7;
    const auto expiry =
        std::find_if(log.events.begin(), log.events.end(), [&](const Event& e) { return e.id == timer_of_1000; });
    ASSERT_NE(expiry, log.events.end());
    EXPECT_EQ(expiry->clock / inc, 1 + GetParam().ticks_for_1000);

    ASSERT_EQ(words.size(), static_cast<size_t>(last - 1));
    for (int tick = 2; tick <= last; ++tick) {
        std::vector<unsigned long> remaining;
        for (unsigned long w : written) {
            const unsigned long counted = static_cast<unsigned long>(tick - 1) * inc;
            remaining.push_back(w > counted ? w - counted : 0);
        }
        EXPECT_EQ(words[tick - 2], remaining) << "after tick " << tick;
    }
}

INSTANTIATE_TEST_SUITE_P(AllResolutions, Expiry,
                         ::testing::Values(ExpiryCase{VTR_10ms, 100}, ExpiryCase{VTR_25ms, 40},
                                           ExpiryCase{VTR_50ms, 20}),
                         [](const auto& info) { return ResolutionName(info.param.res); });

// ---------------------------------------------------------------------------
// Periodic timers

struct PeriodicTag
{
    EventLog* log;
    unsigned long word;
};

void RecordAndRearm(int tnum, void* context)
{
    auto* tag = static_cast<PeriodicTag*>(context);
    tag->log->Add(Source::kTimer, tnum, -1, context);
    tag->log->engine->tw_set(tnum, tag->word);
}

class Periodic : public ::testing::TestWithParam<VokTimerResolution>
{
};

TEST_P(Periodic, ACallbackThatRewritesItsWordIsCalledEveryRoundedUpTicks)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    EventLog log;
    std::vector<PeriodicTag> tags;
    for (unsigned long word : {1UL, inc, inc + 1, 60UL, 130UL})
        tags.push_back({&log, word});
    const int timers = static_cast<int>(tags.size());
    const int last = 2 + 4 * static_cast<int>(TicksFor(130, inc));
    Rig rig;
    log.engine = &rig.engine;
    CVokTimer& engine = rig.engine;

    ASSERT_TRUE(rig.Start(timers + 1, res, 0, [&](int tick) {
        if (tick == 1) {
            for (int t = 1; t <= timers; ++t) {
                engine.RegisterTimerCallback(t, RecordAndRearm, &tags[t - 1]);
                engine.tf_set(t);
                engine.tw_set(t, tags[t - 1].word);
            }
        }
        return log.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());

    std::vector<Event> expected;
    for (int t = 1; t <= timers; ++t) {
        const unsigned long period = TicksFor(tags[t - 1].word, inc);
        for (unsigned long tick = 1 + period; tick < static_cast<unsigned long>(last); tick += period)
            expected.push_back({tick * inc, Source::kTimer, t, -1, &tags[t - 1]});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log.events, expected);
}

INSTANTIATE_TEST_SUITE_P(AllResolutions, Periodic, ::testing::Values(VTR_10ms, VTR_25ms, VTR_50ms),
                         [](const auto& info) { return ResolutionName(info.param); });

// ---------------------------------------------------------------------------
// Clock-pulse bits

// The pulse word after the pulse ticks of the first three seconds, the same
// at every resolution.
const unsigned long kFirstPulseWords[] = {0x01, 0x02, 0x07, 0x0C, 0x0D, 0x1A, 0x1B, 0x30, 0x35, 0x36, 0x37, 0x28};

TEST(PulseWordFormula, MatchesTheKnownWords)
{
    for (size_t i = 0; i < std::size(kFirstPulseWords); ++i)
        EXPECT_EQ(PulseWordAt(250 * (i + 1)), kFirstPulseWords[i]) << "at " << 250 * (i + 1) << " ms";
    EXPECT_EQ(PulseWordAt(5000), 0x58UL);
    EXPECT_EQ(PulseWordAt(10000), 0xA4UL);
    EXPECT_EQ(PulseWordAt(15000), 0xE8UL);
    EXPECT_EQ(PulseWordAt(20000), 0x10UL);
}

struct PulseSample
{
    unsigned long long clock;
    unsigned long word;
    unsigned long polled; // the eight bits as cp_test reads them
};

class PulseWord : public ::testing::TestWithParam<VokTimerResolution>
{
};

TEST_P(PulseWord, FollowsTheClockTickByTickForThreeSeconds)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = IncrementOf(res);
    const int last = static_cast<int>(3000 / inc);
    std::vector<PulseSample> samples;
    Rig rig;
    CVokTimer& engine = rig.engine;

    ASSERT_TRUE(rig.Start(1, res, 0, [&](int tick) {
        unsigned long polled = 0;
        for (int k = 0; k < VTCP_Last; ++k)
            polled |= static_cast<unsigned long>(engine.cp_test(static_cast<VokTimerClockPulse>(k))) << k;
        samples.push_back({Peer::ClockCount(engine), Peer::PulseWord(engine), polled});
        return tick < last;
    }));
    ASSERT_TRUE(rig.Finish());

    ASSERT_EQ(samples.size(), static_cast<size_t>(last));
    std::vector<unsigned long> pulse_tick_words;
    for (int tick = 1; tick <= last; ++tick) {
        const PulseSample& sample = samples[tick - 1];
        SCOPED_TRACE("tick " + std::to_string(tick));
        ASSERT_EQ(sample.clock, tick * inc);
        EXPECT_EQ(sample.word, PulseWordAt(sample.clock));
        EXPECT_EQ(sample.polled, sample.word);
        if (sample.clock % 250 == 0)
            pulse_tick_words.push_back(sample.word);
    }
    EXPECT_EQ(pulse_tick_words, std::vector<unsigned long>(std::begin(kFirstPulseWords), std::end(kFirstPulseWords)));
}

INSTANTIATE_TEST_SUITE_P(TwoResolutions, PulseWord, ::testing::Values(VTR_50ms, VTR_10ms),
                         [](const auto& info) { return ResolutionName(info.param); });

// The probe on timer 0 records itself on every tick, so the log shows where
// the pulse callbacks fall relative to the first timer callback.
TEST(PulseCallbacks, ComeOnEveryEdgeInRisingBitOrderBeforeTheTimerCallbacks)
{
    const VokTimerResolution res = VTR_25ms;
    const unsigned long inc = IncrementOf(res);
    const int last = static_cast<int>(2000 / inc);
    EventLog log;
    PulseTags pulses;
    Rig rig;
    log.engine = &rig.engine;
    pulses.Register(rig.engine, log);

    ASSERT_TRUE(rig.Start(1, res, 0, [&](int tick) {
        log.Add(Source::kTimer, 0, -1, nullptr);
        return log.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());

    std::vector<Event> expected;
    for (int tick = 1; tick <= last; ++tick) {
        const unsigned long long clock = tick * inc;
        for (const Event& event : PulseEventsAt(clock - inc, clock, pulses))
            expected.push_back(event);
        expected.push_back({clock, Source::kTimer, 0, -1, nullptr});
    }
    EXPECT_EQ(log.events, expected);

    std::vector<Event> at_one_second;
    std::copy_if(log.events.begin(), log.events.end(), std::back_inserter(at_one_second),
                 [](const Event& e) { return e.clock == 1000; });
    const std::vector<Event> one_second = {
        {1000, Source::kPulse, VTCP_250ms, 0, &pulses.tags[VTCP_250ms]},
        {1000, Source::kPulse, VTCP_500ms, 0, &pulses.tags[VTCP_500ms]},
        {1000, Source::kPulse, VTCP_1000ms, 1, &pulses.tags[VTCP_1000ms]},
        {1000, Source::kTimer, 0, -1, nullptr},
    };
    EXPECT_EQ(at_one_second, one_second);

    // Bits 0 to 5 have their first edge, rising, at their half-period, and
    // those that fall within the run fall one half-period later.
    for (int k = VTCP_250ms; k <= VTCP_2000ms; ++k) {
        std::vector<Event> edges;
        std::copy_if(log.events.begin(), log.events.end(), std::back_inserter(edges),
                     [&](const Event& e) { return e.source == Source::kPulse && e.id == k; });
        const unsigned long long half = kPulseHalfPeriodMs[k];
        ASSERT_FALSE(edges.empty()) << "bit " << k;
        EXPECT_EQ(edges[0], (Event{half, Source::kPulse, k, 1, &pulses.tags[k]}));
        if (2 * half <= 2000) {
            ASSERT_GE(edges.size(), 2u) << "bit " << k;
            EXPECT_EQ(edges[1], (Event{2 * half, Source::kPulse, k, 0, &pulses.tags[k]}));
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
    EventLog log;
    std::vector<PulseSample> samples;
    PulseTags pulses;
    Rig rig;
    log.engine = &rig.engine;
    CVokTimer& engine = rig.engine;
    pulses.Register(engine, log);

    ASSERT_TRUE(rig.Start(1, res, 0, [&](int tick) {
        if (tick > 1)
            samples.push_back({Peer::ClockCount(engine), Peer::PulseWord(engine), 0});
        if (tick <= jumps) {
            const unsigned long long before = targets[tick - 1] - inc;
            Peer::SetClock(engine, before, PulseWordAt(before));
            return true;
        }
        log.open = false;
        return false;
    }));
    ASSERT_TRUE(rig.Finish());

    ASSERT_EQ(samples.size(), std::size(targets));
    const unsigned long words[] = {0x58, 0xA4, 0xE8, 0x10};
    std::vector<Event> expected;
    for (int i = 0; i < jumps; ++i) {
        EXPECT_EQ(samples[i].clock, targets[i]);
        EXPECT_EQ(samples[i].word, words[i]) << "at " << targets[i] << " ms";
        for (const Event& event : PulseEventsAt(targets[i] - inc, targets[i], pulses))
            expected.push_back(event);
    }
    EXPECT_EQ(log.events, expected);

    const Event bit6_rises{5000, Source::kPulse, VTCP_5000ms, 1, &pulses.tags[VTCP_5000ms]};
    const Event bit7_rises{10000, Source::kPulse, VTCP_10000ms, 1, &pulses.tags[VTCP_10000ms]};
    const Event bit7_falls{20000, Source::kPulse, VTCP_10000ms, 0, &pulses.tags[VTCP_10000ms]};
    for (const Event& edge : {bit6_rises, bit7_rises, bit7_falls})
        EXPECT_NE(std::find(log.events.begin(), log.events.end(), edge), log.events.end()) << edge;
}

// ---------------------------------------------------------------------------
// Catch-up and the schedule

struct TickSample
{
    unsigned long long clock;
    unsigned long pulses;
    unsigned long word; // of timer 1
    Clock::time_point at;
};

// Tick 5's probe call blocks for ten intervals. The ticks due meanwhile must
// all run afterwards: the counts stay exact, and the thread gets back onto
// its schedule instead of starting a new one from the late wake-up.
TEST(TickSchedule, ASlowCallbackDelaysTicksButLosesNone)
{
    const VokTimerResolution res = VTR_25ms;
    const unsigned long inc = IncrementOf(res);
    const auto interval = IntervalOf(res);
    const int blocking_tick = 5;
    const int last = 45;
    // A thread that restarted its schedule after the block would stay about
    // nine ticks behind; this bound leaves room for a loaded machine.
    const long long lag_limit = 4;
    EventLog log;
    std::vector<TickSample> samples;
    Rig rig;
    log.engine = &rig.engine;
    CVokTimer& engine = rig.engine;

    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(rig.Start(2, res, 0, [&](int tick) {
        samples.push_back({Peer::ClockCount(engine), Peer::PulseWord(engine), engine.tw_read(1), Clock::now()});
        if (tick == 1) {
            engine.RegisterTimerCallback(1, RecordTimer, &log);
            engine.tf_set(1);
            engine.tw_set(1, 20 * inc);
        }
        if (tick == blocking_tick)
            std::this_thread::sleep_for(10 * interval);
        return log.KeepUntil(tick, last);
    }));
    ASSERT_TRUE(rig.Finish());

    ASSERT_EQ(samples.size(), static_cast<size_t>(last));
    long long smallest_late_lag = LLONG_MAX;
    for (int tick = 1; tick <= last; ++tick) {
        const TickSample& sample = samples[tick - 1];
        SCOPED_TRACE("tick " + std::to_string(tick));
        EXPECT_EQ(sample.clock, tick * inc);
        EXPECT_EQ(sample.pulses, PulseWordAt(sample.clock));
        const unsigned long counted = static_cast<unsigned long>(tick - 1) * inc;
        EXPECT_EQ(sample.word, tick == 1 ? 0 : (20 * inc > counted ? 20 * inc - counted : 0));
        // Never early: tick n is due n intervals after the thread started.
        const auto elapsed = sample.at - start;
        EXPECT_GE(elapsed, tick * interval);
        if (tick > last - 20)
            smallest_late_lag = std::min<long long>(smallest_late_lag, elapsed / interval - tick);
    }
    EXPECT_LE(smallest_late_lag, lag_limit) << "ticks due during the slow callback were lost";
    EXPECT_EQ(log.events, (std::vector<Event>{{21 * inc, Source::kTimer, 1, -1, &log}}));
}

TEST(TickSchedule, ReleaseRightAfterInitializeStillRunsOneFullTick)
{
    const VokTimerResolution res = VTR_50ms;
    EventLog log;
    std::vector<std::string> lines;
    int count = 0;
    Clock::duration elapsed{};
    {
        voktest::StdoutCapture capture;
        CVokTimer engine;
        log.engine = &engine;
        const Clock::time_point start = Clock::now();
        // Armed under the lock that the first tick takes, so that tick finds
        // the timer armed however late this thread runs.
        Peer::Lock(engine);
        count = engine.Initialize(1, res);
        engine.RegisterTimerCallback(0, RecordTimer, &log);
        engine.tf_set(0);
        engine.tw_set(0, 1);
        Peer::Unlock(engine);
        engine.Release();
        elapsed = Clock::now() - start;
        lines = capture.Take();
    }
    ASSERT_EQ(count, 1);
    EXPECT_GE(elapsed, IntervalOf(res));
    EXPECT_EQ(log.events, (std::vector<Event>{{IncrementOf(res), Source::kTimer, 0, -1, &log}}));
    if (voktest::kDiagnostic) {
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], "CLocalMutex::Create: Created Mutex (recursive=true)");
        // The start-up lines come from two threads in no fixed order.
        std::vector<std::string> middle(lines.begin() + 1, lines.begin() + 4);
        std::sort(middle.begin(), middle.end());
        std::vector<std::string> startup = {
            "CVokTimer::Initialize: Success!",
            "CVokTimer::LordOfTheTimers: thread enter.",
            "CVokTimer::RegisterTimerCallback: Timer 0 - callback: " +
                voktest::text::Pointer(reinterpret_cast<const void*>(&RecordTimer)) +
                ", context: " + voktest::text::Pointer(&log) + ".",
        };
        std::sort(startup.begin(), startup.end());
        EXPECT_EQ(middle, startup);
        EXPECT_EQ(lines[4], "CVokTimer::LordOfTheTimers: thread exit.");
        EXPECT_EQ(lines[5], "CVokTimer::Release: Timer released.");
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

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
