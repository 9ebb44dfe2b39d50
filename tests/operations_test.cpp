// Timer flags, timer words and pulse queries through the engine class,
// observed tick by tick from the tick thread.
#include <climits>
#include <future>

#include "voktest.h"

namespace {

using voktest::CountCall;
using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;
using voktest::IncrementOf;
using voktest::RunTicks;
using voktest::StdoutCapture;
using Peer = CVokTimerTestPeer;

// An initialised engine whose start lines have been checked; Release()
// checks the release lines.
class Engine
{
public:
    // Initialize must give back the same count it was asked for. The start lines are consumed
    // here, so a test that follows sees only what it prints itself.
    Engine(int count, VokTimerResolution res) : res_(res)
    {
        capture_.Take();
        EXPECT_EQ(engine_.Initialize(count, res), count);
        ExpectEngineStarted(capture_);
    }
    // Runs after Release() as well, so the engine is then released a second time. When an ASSERT
    // leaves a test early, this is the release that stops the engine, and it checks no lines.
    ~Engine() { engine_.Release(); }

    // Tests write &*engine to get the address of the CVokTimer itself, which their callbacks keep
    // in a context struct.
    CVokTimer& operator*() { return engine_; }
    CVokTimer* operator->() { return &engine_; }
    StdoutCapture& capture() { return capture_; }

    // Runs body on the tick thread through a probe on timer tnum.
    bool Run(int tnum, std::function<bool(int)> body)
    {
        // body gets the tick number, counted from 1, and returns true to be called again in the
        // next tick or false to end the run. While it runs no countdown comes in between, so what
        // it writes can be read back unchanged.
        return RunTicks(engine_, tnum, res_, capture_, std::move(body));
    }
    // The engine gets the address of calls, so the counter must live until the engine is released.
    // Tests declare it after the Engine, which means it is destroyed first; that is why they call
    // Release() before they end.
    void Count(int tnum, std::atomic<int>& calls)
    {
        engine_.RegisterTimerCallback(tnum, &CountCall, &calls);
        ExpectLines(capture_, {voktest::text::TimerRegistered(tnum, &CountCall, &calls)});
    }
    void Release()
    {
        // Lines left over from the test fail here. A test has to check the lines of its own
        // registrations before it calls Release().
        ExpectLines(capture_, {});
        engine_.Release();
        ExpectEngineReleased(capture_);
    }

private:
    // Declared before engine_, so it is constructed first and destroyed last; the capture is in
    // place for the engine's whole life.
    StdoutCapture capture_;
    CVokTimer engine_;
    const VokTimerResolution res_;
};

class AcceptedNumbers : public ::testing::TestWithParam<int>
{
};

// The first and the last number of the table reach their own record.
TEST_P(AcceptedNumbers, FromZeroToTheLastTimer)
{
    const int count = GetParam();
    const int last = count - 1;
    Engine engine(count, VTR_10ms);
    EXPECT_TRUE(engine.Run(last, [&](int) {
        // With a count of 1, last is 0 too: timer 0 goes through the steps twice and the
        // comparison with another timer is skipped.
        for (int t : {0, last}) {
            const int other = t == 0 ? last : 0;
            // Read before the writes below, so that a write landing in the wrong record shows.
            // With 256 timers the second pass finds 1234 in timer 0, writes 1234 + 255 = 1489 to
            // timer 255 and expects timer 0 to hold 1234 still.
            const unsigned long other_word = engine->tw_read(other);
            engine->tf_clear(t);
            EXPECT_EQ(engine->tf_test(t), 0) << t;
            engine->tf_set(t);
            EXPECT_EQ(engine->tf_test(t), 1) << t;
            engine->tf_store(t, 0);
            EXPECT_EQ(engine->tf_test(t), 0) << t;
            engine->tf_store(t, 1);
            EXPECT_EQ(engine->tf_test(t), 1) << t;
            // Adding the number gives the two timers different words, so two numbers that reached
            // one record could not both pass.
            engine->tw_set(t, 1234 + static_cast<unsigned long>(t));
            EXPECT_EQ(engine->tw_read(t), 1234u + static_cast<unsigned long>(t)) << t;
            if (other != t) {
                EXPECT_EQ(engine->tw_read(other), other_word) << "writing " << t << " changed " << other;
            }
        }
        engine->tw_set(last, 0); // leave the probe's timer expired
        return false;
    }));
    engine.Release();
}

INSTANTIATE_TEST_SUITE_P(Counts, AcceptedNumbers, ::testing::Values(1, 2, 32, 256));

class StoredFlag : public ::testing::TestWithParam<int>
{
};

// The tick never writes a flag, so the caller's thread can read it back.
TEST_P(StoredFlag, IsOneForEveryNonzeroValue)
{
    const int fset = GetParam();
    Engine engine(4, VTR_10ms);
    // Starting from both states catches a store that leaves the old flag alone or merely flips it.
    // Timer 2 of 4 is used because it has a neighbour on each side.
    for (int before : {0, 1}) {
        engine->tf_store(2, before);
        engine->tf_store(2, fset);
        EXPECT_EQ(engine->tf_test(2), fset != 0 ? 1 : 0) << "from " << before;
        EXPECT_EQ(engine->tf_test(1), 0) << "a neighbour changed";
        EXPECT_EQ(engine->tf_test(3), 0) << "a neighbour changed";
    }
    engine.Release();
}

// INT_MIN and INT_MAX stand at the two ends: INT_MIN has its lowest bit clear and INT_MAX has it
// set, so a store that kept only that bit would fail for INT_MIN.
INSTANTIATE_TEST_SUITE_P(Values, StoredFlag, ::testing::Values(5, 1, -1, INT_MIN, INT_MAX, 0));

struct CountdownCase
{
    const char* name;
    VokTimerResolution res;
    unsigned long word;
    int ticks; // how many ticks after the write to watch
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CountdownCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const CountdownCase& c, std::ostream* os)
{
    *os << c.name;
}

class Countdown : public ::testing::TestWithParam<CountdownCase>
{
};

// With its flag set, a word falls by one increment per tick, is 0 from the
// ceil(word / increment)-th tick on, and the callback comes in that tick.
TEST_P(Countdown, FallsByOneIncrementPerTickAndExpiresOnce)
{
    const CountdownCase& c = GetParam();
    const unsigned long increment = IncrementOf(c.res);
    // Rounds up without adding to the word first, since word + increment - 1 would wrap around for
    // ULONG_MAX. 60 at 25 ms gives 2 + 1 = 3 ticks; 1000 gives 40 + 0.
    const unsigned long expiry = c.word / increment + (c.word % increment != 0 ? 1 : 0);
    Engine engine(32, c.res);
    std::atomic<int> calls{0};
    engine.Count(0, calls);
    // The probe sits on timer 31, behind timer 0, so a callback of timer 0 has already been
    // counted when body looks at calls in the same tick.
    EXPECT_TRUE(engine.Run(31, [&](int tick) {
        // This tick's countdown is already over when the word is written, so it reads back in full
        // and the first increment comes off in tick 2.
        if (tick == 1) {
            engine->tf_set(0);
            engine->tw_set(0, c.word);
            EXPECT_EQ(engine->tw_read(0), c.word);
            return true;
        }
        const unsigned long after = static_cast<unsigned long>(tick - 1);
        // The comparison comes first because the subtraction is unsigned and would wrap once the
        // word has run out. 60 at 25 ms reads 35, 10 and then 0, where 60 - 75 would have wrapped.
        const unsigned long expected = c.word > after * increment ? c.word - after * increment : 0;
        EXPECT_EQ(engine->tw_read(0), expected) << after << " ticks after the write";
        EXPECT_EQ(engine->tf_test(0), 1);
        // Comparing with exactly 1 in the ticks after the expiry also shows that the callback does
        // not come again while the flag stays set.
        EXPECT_EQ(calls, after >= expiry ? 1 : 0) << after << " ticks after the write";
        // The last call has tick == c.ticks + 1, that is, c.ticks ticks after the write.
        return tick <= c.ticks;
    }));
    engine.Release();
}

// Apart from LargestWord, each case watches two ticks past its expiry: 1000 at 25 ms runs out
// after 40 ticks and is watched for 42. LargestWord cannot run out in its 4 ticks and checks the
// start of the fall.
INSTANTIATE_TEST_SUITE_P(Words, Countdown,
                         ::testing::Values(CountdownCase{"Word1000At25ms", VTR_25ms, 1000, 42},
                                           CountdownCase{"Word60At25ms", VTR_25ms, 60, 5},
                                           CountdownCase{"WordOfOneIncrement", VTR_25ms, 25, 3},
                                           CountdownCase{"WordJustAboveOneIncrement", VTR_25ms, 26, 4},
                                           CountdownCase{"WordBelowOneIncrement", VTR_25ms, 10, 3},
                                           CountdownCase{"Word1At10ms", VTR_10ms, 1, 3},
                                           CountdownCase{"Word1000At10ms", VTR_10ms, 1000, 102},
                                           CountdownCase{"Word1000At50ms", VTR_50ms, 1000, 22},
                                           CountdownCase{"Word999At50ms", VTR_50ms, 999, 22},
                                           CountdownCase{"LargestWord", VTR_25ms, ULONG_MAX, 4}),
                         [](const ::testing::TestParamInfo<CountdownCase>& info) {
                             return std::string(info.param.name);
                         });

// What a caller does to timer 0 in one tick, and what it reads afterwards in
// the same tick; calls counts the callbacks of timer 0 so far.
struct Step
{
    // Ticks must rise from step to step. Body looks only at the next step and runs once per tick,
    // so a repeated or smaller number would not be matched and the run would not reach its end.
    int tick;
    // May be empty, for a step that only reads.
    std::function<void(CVokTimer&)> act;
    int tf;
    unsigned long tw;
    int calls;
};

struct Script
{
    const char* name;
    // Needs at least one step, as the first tick reads steps[0] without checking the size.
    std::vector<Step> steps;
};

void PrintTo(const Script& c, std::ostream* os)
{
    *os << c.name;
}

class Scripted : public ::testing::TestWithParam<Script>
{
};

TEST_P(Scripted, ReadsAsTheTickLeavesIt)
{
    const std::vector<Step>& steps = GetParam().steps;
    Engine engine(32, VTR_25ms);
    std::atomic<int> calls{0};
    engine.Count(0, calls);
    // Lives outside the lambda so that the position in the script carries over from tick to tick.
    size_t next = 0;
    EXPECT_TRUE(engine.Run(31, [&](int tick) {
        if (steps[next].tick != tick)
            return true;
        const Step& step = steps[next++];
        if (step.act)
            step.act(*engine);
        EXPECT_EQ(engine->tf_test(0), step.tf) << "tick " << tick;
        EXPECT_EQ(engine->tw_read(0), step.tw) << "tick " << tick;
        EXPECT_EQ(calls, step.calls) << "tick " << tick;
        // Ending the run with the last step also keeps steps[next] in range.
        return next < steps.size();
    }));
    engine.Release();
}

// Sets the flag before the word, because a tick clears the word of a stopped timer. From a tick
// body the order makes no difference; from another thread a tick could fall between the two calls.
void Start(CVokTimer& e, unsigned long word)
{
    e.tf_set(0);
    e.tw_set(0, word);
}

// The expected words follow from 25 ms per tick. Cleared in tick 3, a word of 1000 written in tick
// 1 has lost two increments and reads 950, then 0 in tick 4. In the restart script, 60 written in
// tick 2 reads 35, 10 and 0 in ticks 3 to 5, with the callback in tick 5. A word set to 0 by hand
// brings no callback.
INSTANTIATE_TEST_SUITE_P(At25ms, Scripted,
                         ::testing::Values(Script{"WordWrittenWhileStoppedIsClearedAtTheNextTick",
                                                  {{1, [](CVokTimer& e) { e.tw_set(0, 1000); }, 0, 1000, 0},
                                                   {2, nullptr, 0, 0, 0},
                                                   {3, [](CVokTimer& e) { e.tf_set(0); }, 1, 0, 0},
                                                   {6, nullptr, 1, 0, 0}}},
                                           Script{"LargestWordWhileStoppedIsKeptUntilTheNextTick",
                                                  {{1, [](CVokTimer& e) { e.tw_set(0, ULONG_MAX); }, 0, ULONG_MAX, 0},
                                                   {2, nullptr, 0, 0, 0}}},
                                           Script{"ClearedFlagKeepsTheRemainingTimeUntilTheNextTick",
                                                  {{1, [](CVokTimer& e) { Start(e, 1000); }, 1, 1000, 0},
                                                   {3, [](CVokTimer& e) { e.tf_clear(0); }, 0, 950, 0},
                                                   {4, nullptr, 0, 0, 0},
                                                   {5, [](CVokTimer& e) { e.tf_set(0); }, 1, 0, 0},
                                                   {8, nullptr, 1, 0, 0}}},
                                           Script{"StoreZeroStopsLikeClear",
                                                  {{1, [](CVokTimer& e) { Start(e, 100); }, 1, 100, 0},
                                                   {2, [](CVokTimer& e) { e.tf_store(0, 0); }, 0, 75, 0},
                                                   {3, nullptr, 0, 0, 0},
                                                   {7, nullptr, 0, 0, 0}}},
                                           Script{"ZeroWordExpiresARunningTimerWithoutCallback",
                                                  {{1, [](CVokTimer& e) { Start(e, 100); }, 1, 100, 0},
                                                   {2, [](CVokTimer& e) { e.tw_set(0, 0); }, 1, 0, 0},
                                                   {8, nullptr, 1, 0, 0}}},
                                           Script{"NewWordRestartsTheCountdown",
                                                  {{1, [](CVokTimer& e) { Start(e, 100); }, 1, 100, 0},
                                                   {2, [](CVokTimer& e) { e.tw_set(0, 60); }, 1, 60, 0},
                                                   {3, nullptr, 1, 35, 0},
                                                   {4, nullptr, 1, 10, 0},
                                                   {5, nullptr, 1, 0, 1},
                                                   {6, [](CVokTimer& e) { e.tw_set(0, 50); }, 1, 50, 1},
                                                   {8, nullptr, 1, 0, 2},
                                                   {10, nullptr, 1, 0, 2}}},
                                           Script{"WordIsNotRounded",
                                                  {{1, [](CVokTimer& e) { Start(e, 1001); }, 1, 1001, 0},
                                                   {2, nullptr, 1, 976, 0}}}),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// Bit k reads as the parity of floor(clock / half-period k); at 50 ms the
// 250 ms pulse is 0 up to tick 4, 1 from tick 5 to 9, 0 from tick 10 to 14...
TEST(PulseQuery, FollowsTheClockTickByTick)
{
    Engine engine(32, VTR_50ms);
    // Half-periods in milliseconds, indexed by the pulse enumerator, so the order must match the
    // enum. An enumerator added before VTCP_Last without an entry here would leave a 0, and the
    // loop below would divide by it.
    const int periods[VTCP_Last] = {250, 500, 750, 1000, 1500, 2000, 5000, 10000};
    EXPECT_TRUE(engine.Run(31, [&](int) {
        // Taken from the engine's own clock and not from the probe's tick number, so the expected
        // bits do not depend on how many ticks passed before the probe started.
        const unsigned long long clock = Peer::ClockCount(*engine);
        const unsigned long long tick = clock / 50;
        // In tick 7, 7 / 5 is 1 and the bit is 1; in tick 10, 10 / 5 is 2 and the bit is back to
        // 0.
        EXPECT_EQ(engine->cp_test(VTCP_250ms), static_cast<int>(tick / 5 % 2)) << "tick " << tick;
        for (int cp = VTCP_500ms; cp < VTCP_Last; ++cp)
            EXPECT_EQ(engine->cp_test(static_cast<VokTimerClockPulse>(cp)), static_cast<int>(clock / periods[cp] % 2))
                << "pulse " << cp << " at tick " << tick;
        // Tick 21 is 1050 ms on the clock, enough to see the pulses up to 1000 ms change; the
        // slower ones are checked only in their first, zero half-period.
        return tick < 21;
    }));
    engine.Release();
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        EXPECT_EQ(engine->cp_test(static_cast<VokTimerClockPulse>(cp)), 0) << "after Release, pulse " << cp;
}

// A timer callback runs with the engine's lock held: it must reach every
// operation on another timer without blocking itself.
struct Starter
{
    CVokTimer* engine;
    std::atomic<int>* other_calls;
    // A plain bool is enough: the callback writes it and the probe body reads it, both on the tick
    // thread.
    bool ran = false;

    static void OnExpiry(int, void* context)
    {
        auto* self = static_cast<Starter*>(context);
        CVokTimer& e = *self->engine;
        e.RegisterTimerCallback(1, &CountCall, self->other_calls);
        e.tf_set(1);
        e.tw_set(1, 50);
        // A nonzero store sets the flag and the clear takes it back, so timer 2 is left stopped.
        e.tf_store(2, 7);
        e.tf_clear(2);
        EXPECT_EQ(e.tf_test(1), 1);
        EXPECT_EQ(e.tw_read(1), 50u);
        EXPECT_EQ(e.tf_test(2), 0);
        // The bit is 0 while the engine's clock is below 250 ms, which is ten ticks at this
        // resolution; timer 0 runs out one tick after it is set.
        EXPECT_EQ(e.cp_test(VTCP_250ms), 0);
        self->ran = true;
    }
};

TEST(OperationsInCallbacks, ATimerCallbackStartsAnotherTimer)
{
    Engine engine(32, VTR_25ms);
    std::atomic<int> other_calls{0};
    Starter starter{&*engine, &other_calls};
    engine->RegisterTimerCallback(0, &Starter::OnExpiry, &starter);
    ExpectLines(engine.capture(), {voktest::text::TimerRegistered(0, &Starter::OnExpiry, &starter)});
    EXPECT_TRUE(engine.Run(31, [&](int tick) {
        switch (tick) {
        case 1:
            engine->tf_set(0);
            engine->tw_set(0, 25);
            return true;
        case 2: // timer 0 ran out and its callback armed timer 1 with 50 ms
            EXPECT_TRUE(starter.ran);
            EXPECT_EQ(engine->tw_read(1), 50u);
            EXPECT_EQ(other_calls, 0);
            return true;
        case 3:
            EXPECT_EQ(engine->tw_read(1), 25u);
            EXPECT_EQ(other_calls, 0);
            return true;
        // Timer 1 got its 50 ms in tick 2, after that tick's countdown, so it reads 25 in tick 3
        // and runs out in tick 4.
        default:
            EXPECT_EQ(engine->tw_read(1), 0u);
            EXPECT_EQ(other_calls, 1);
            return false;
        }
    }));
    // This line was printed by the registration inside the callback. It has to be consumed here,
    // because Release() expects no lines to be waiting.
    ExpectLines(engine.capture(), {voktest::text::TimerRegistered(1, &CountCall, &other_calls)});
    engine.Release();
}

// Only a timer that is still running with word 0 at the dispatch gets its
// call; one stopped in between keeps the call owed until its flag is back.
TEST(OperationsInCallbacks, AFlagClearedByALowerTimersCallbackLeavesTheCallPending)
{
    struct Clearer
    {
        CVokTimer* engine;
        // By now the tick has already brought timer 1's word down to 0, but its callback has not
        // been dispatched yet.
        static void OnExpiry(int, void* context) { static_cast<Clearer*>(context)->engine->tf_clear(1); }
    };
    Engine engine(32, VTR_25ms);
    Clearer clearer{&*engine};
    std::atomic<int> calls{0};
    engine->RegisterTimerCallback(0, &Clearer::OnExpiry, &clearer);
    ExpectLines(engine.capture(), {voktest::text::TimerRegistered(0, &Clearer::OnExpiry, &clearer)});
    engine.Count(1, calls);
    EXPECT_TRUE(engine.Run(31, [&](int tick) {
        switch (tick) {
        case 1: // both run out on the next tick, timer 0 first
            for (int t : {0, 1}) {
                engine->tf_set(t);
                engine->tw_set(t, 25);
            }
            return true;
        case 2:
        case 3:
            EXPECT_EQ(engine->tf_test(1), 0);
            EXPECT_EQ(engine->tw_read(1), 0u);
            EXPECT_EQ(calls, 0) << "tick " << tick;
            // Setting the flag after the checks lets the owed call come in tick 4. A timer stopped
            // with time left owes nothing: in the script that clears the flag at 950, setting it
            // again brings no call.
            if (tick == 3)
                engine->tf_set(1);
            return true;
        default:
            EXPECT_EQ(calls, 1) << "tick " << tick;
            // Watching up to tick 6 shows that the owed call is made once and not repeated.
            return tick < 6;
        }
    }));
    engine.Release();
}

// cp_test takes no lock: it answers while a timer callback holds the engine.
TEST(PulseQuery, AnswersWhileATimerCallbackHoldsTheEngine)
{
    struct Holder
    {
        std::promise<void> entered;
        std::promise<void> proceed;
        // Initialised from proceed, so it must stay declared after it.
        std::shared_future<void> proceed_future{proceed.get_future().share()};
        bool let_go = false;

        static void OnExpiry(int, void* context)
        {
            auto* self = static_cast<Holder*>(context);
            // A promise can be set only once and a second call would throw. The test writes timer
            // 0's word a single time, so one expiry is what it gets.
            self->entered.set_value();
            // The wait is bounded so that a cp_test that blocked on the engine would fail the test
            // and not hang it: the wait would time out and let_go would stay false.
            self->let_go = self->proceed_future.wait_for(voktest::kWaitLimit) == std::future_status::ready;
        }
    } holder;
    // Declared after holder, so that its destructor releases the engine while holder still exists,
    // also when the ASSERT below ends the test early.
    Engine engine(2, VTR_10ms);
    engine->RegisterTimerCallback(0, &Holder::OnExpiry, &holder);
    ExpectLines(engine.capture(), {voktest::text::TimerRegistered(0, &Holder::OnExpiry, &holder)});
    // The flag goes first because this thread races with the ticks: a word written to a stopped
    // timer could be cleared before the flag is set. A running timer with word 0 merely waits,
    // without a callback.
    engine->tf_set(0);
    engine->tw_set(0, 10);
    ASSERT_EQ(holder.entered.get_future().wait_for(voktest::kWaitLimit), std::future_status::ready);
    // The slowest pulse is used because its bit stays 0 for the first 10 seconds, so a slow start
    // does not change the answer.
    EXPECT_EQ(engine->cp_test(VTCP_10000ms), 0);
    holder.proceed.set_value();
    engine.Release();
    // Read only after Release(), as let_go is a plain bool written on the tick thread.
    EXPECT_TRUE(holder.let_go) << "cp_test waited for the timer callback";
}

} // namespace
