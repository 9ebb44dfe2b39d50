// The tick's figures on the virtual clock: every tick begins at its deadline
// and takes no time there, so lateness, work and callback times are 0, no
// tick is late or overruns (not even one whose callback blocks in real
// time), the slowest callback is the first one called since the reset, and
// nResetNs is the virtual time in ns (on a tick thread, that of its tick).
#include <atomic>
#include <chrono>
#include <thread>

#include <voktimer/voktimersim.h>

#include "voktest.h"

namespace {

constexpr unsigned long long kNsPerMs = 1000000ULL;

using voktest::StatsOf;

void ExpectNoTimeTaken(const VOK_TIMER_STATS& s)
{
    EXPECT_EQ(s.nLateTicks, 0u);
    EXPECT_EQ(s.nOverruns, 0u);
    EXPECT_EQ(s.nLatenessLastNs + s.nLatenessMinNs + s.nLatenessMaxNs + s.nLatenessSumNs, 0u);
    EXPECT_EQ(s.nWorkLastNs + s.nWorkMinNs + s.nWorkMaxNs + s.nWorkSumNs, 0u);
    EXPECT_EQ(s.nSlowestCallbackNs, 0u);
}

struct Blocking
{
    CVokTimer* engine;
    std::chrono::milliseconds block;
};

// Sleeps in real time, then re-arms itself for the next tick.
void BlockAndRearm(int tnum, void* context)
{
    auto* self = static_cast<Blocking*>(context);
    std::this_thread::sleep_for(self->block);
    self->engine->tw_set(tnum, 10);
}

struct ResetAt
{
    CVokTimer* engine;
    unsigned long long tick_time_ms = 0;
};

void ResetNow(int, void* context)
{
    auto* self = static_cast<ResetAt*>(context);
    self->engine->ResetStats();
    self->tick_time_ms = VokTimerNow();
}

TEST(SimStats, TicksTakeNoVirtualTime)
{
    CVokTimer engine;
    const unsigned long long start_ms = VokTimerNow();
    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    EXPECT_EQ(StatsOf(engine).nResetNs, start_ms * kNsPerMs);
    // Timer 6 blocks 3 intervals of real time on every tick; timer 4
    // expires in the same tick as timer 6 first does, and is called first.
    Blocking blocking{&engine, std::chrono::milliseconds(30)};
    engine.RegisterTimerCallback(6, BlockAndRearm, &blocking);
    engine.tf_set(6);
    engine.tw_set(6, 10);
    std::atomic<int> calls{0};
    engine.RegisterTimerCallback(4, voktest::CountCall, &calls);
    engine.tf_set(4);
    engine.tw_set(4, 10);
    ASSERT_EQ(VokTimerAdvance(100), 1);

    const VOK_TIMER_STATS s = StatsOf(engine);
    EXPECT_EQ(s.nTicks, 10u);
    ExpectNoTimeTaken(s);
    EXPECT_EQ(s.nSlowestCallbackTimer, 4);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(s.nResetNs, start_ms * kNsPerMs);
    engine.Release();
}

// A reset from the test thread is stamped with the clock's time, one from a
// callback with the time of its tick, which is the first one counted.
TEST(SimStats, ResetIsStampedWithTheVirtualTime)
{
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(4, VTR_25ms), 4);
    ASSERT_EQ(VokTimerAdvance(250), 1);
    engine.ResetStats();
    VOK_TIMER_STATS s = StatsOf(engine);
    EXPECT_EQ(s.nResetNs, VokTimerNow() * kNsPerMs);
    EXPECT_EQ(s.nTicks, 0u);
    EXPECT_EQ(s.nSlowestCallbackTimer, -1);

    ResetAt reset{&engine};
    engine.RegisterTimerCallback(1, ResetNow, &reset);
    engine.tf_set(1);
    engine.tw_set(1, 100); // the 4th tick from now
    ASSERT_EQ(VokTimerAdvance(250), 1);
    s = StatsOf(engine);
    EXPECT_EQ(reset.tick_time_ms, VokTimerNow() - 150);
    EXPECT_EQ(s.nResetNs, reset.tick_time_ms * kNsPerMs);
    EXPECT_EQ(s.nTicks, 7u); // the resetting tick and the 6 after it
    EXPECT_EQ(s.nSlowestCallbackTimer, 1);
    ExpectNoTimeTaken(s);
    engine.Release();
}

} // namespace
