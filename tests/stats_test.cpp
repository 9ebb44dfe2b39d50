// The tick's figures (VokTimerGetStats, CVokTimer::GetStats): what a tick
// that blocks makes of them, their consistency while ticks run, reset,
// Release and the next Initialize, separate engines, and the calls that
// must write nothing.
//
// Times are read on CLOCK_MONOTONIC, the clock of the figures; every bound
// on them is one-sided. The library's lines are taken before the
// expectations, so that a failure's message stays in sight.
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "voktest.h"

namespace {

using voktest::ExpectLines;
using voktest::StdoutCapture;
using voktest::TickProbe;
namespace text = voktest::text;

constexpr unsigned long long kNsPerMs = 1000000ULL;

unsigned long long MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
}

VOK_TIMER_STATS Blank()
{
    VOK_TIMER_STATS stats;
    std::memset(&stats, 0xab, sizeof stats);
    stats.cbSize = sizeof stats;
    return stats;
}

VOK_TIMER_STATS StatsOf(CVokTimer& engine)
{
    VOK_TIMER_STATS stats = Blank();
    EXPECT_EQ(engine.GetStats(&stats), 1);
    return stats;
}

// What holds between the fields of every snapshot of the same moment.
void ExpectConsistent(const VOK_TIMER_STATS& s)
{
    SCOPED_TRACE(testing::Message() << "snapshot of " << s.nTicks << " ticks");
    EXPECT_LE(s.nLateTicks, s.nTicks);
    EXPECT_LE(s.nOverruns, s.nTicks);
    if (s.nTicks == 0) {
        EXPECT_EQ(s.nLatenessSumNs + s.nLatenessMaxNs + s.nLatenessMinNs + s.nWorkSumNs + s.nWorkMaxNs, 0u);
        EXPECT_EQ(s.nSlowestCallbackTimer, -1);
        return;
    }
    EXPECT_LE(s.nLatenessMinNs, s.nLatenessLastNs);
    EXPECT_LE(s.nLatenessLastNs, s.nLatenessMaxNs);
    EXPECT_LE(s.nLatenessMaxNs, s.nLatenessSumNs);
    EXPECT_LE(s.nLatenessSumNs, s.nLatenessMaxNs * s.nTicks);
    EXPECT_GE(s.nLatenessSumNs, s.nLatenessMinNs * s.nTicks);
    EXPECT_LE(s.nWorkMinNs, s.nWorkLastNs);
    EXPECT_LE(s.nWorkLastNs, s.nWorkMaxNs);
    EXPECT_LE(s.nWorkMaxNs, s.nWorkSumNs);
    EXPECT_LE(s.nWorkSumNs, s.nWorkMaxNs * s.nTicks);
    EXPECT_GE(s.nWorkSumNs, s.nWorkMinNs * s.nTicks);
    // A callback runs within its tick's work.
    if (s.nSlowestCallbackTimer >= 0) {
        EXPECT_LE(s.nSlowestCallbackNs, s.nWorkMaxNs);
    }
    EXPECT_LE(s.nScans, s.nTicks);
    EXPECT_LE(s.nScanOverruns, s.nScans);
    if (s.nScans == 0) {
        EXPECT_EQ(s.nScanLastNs + s.nScanMinNs + s.nScanMaxNs + s.nScanSumNs, 0u);
        return;
    }
    EXPECT_LE(s.nScanMinNs, s.nScanLastNs);
    EXPECT_LE(s.nScanLastNs, s.nScanMaxNs);
    EXPECT_LE(s.nScanMaxNs, s.nScanSumNs);
    EXPECT_LE(s.nScanMaxNs, s.nWorkMaxNs);
}

void ExpectZeroed(const VOK_TIMER_STATS& s)
{
    EXPECT_EQ(s.cbSize, sizeof(VOK_TIMER_STATS));
    EXPECT_EQ(s.nTicks, 0u);
    EXPECT_EQ(s.nLateTicks, 0u);
    EXPECT_EQ(s.nOverruns, 0u);
    EXPECT_EQ(s.nLatenessLastNs, 0u);
    EXPECT_EQ(s.nLatenessMinNs, 0u);
    EXPECT_EQ(s.nLatenessMaxNs, 0u);
    EXPECT_EQ(s.nLatenessSumNs, 0u);
    EXPECT_EQ(s.nWorkLastNs, 0u);
    EXPECT_EQ(s.nWorkMinNs, 0u);
    EXPECT_EQ(s.nWorkMaxNs, 0u);
    EXPECT_EQ(s.nWorkSumNs, 0u);
    EXPECT_EQ(s.nSlowestCallbackNs, 0u);
    EXPECT_EQ(s.nSlowestCallbackTimer, -1);
    EXPECT_EQ(s.nScans, 0u);
    EXPECT_EQ(s.nScanOverruns, 0u);
    EXPECT_EQ(s.nScanLastNs, 0u);
    EXPECT_EQ(s.nScanMinNs, 0u);
    EXPECT_EQ(s.nScanMaxNs, 0u);
    EXPECT_EQ(s.nScanSumNs, 0u);
}

// A callback that blocks for 3.5 intervals once, in tick 3: that tick
// overruns, the two ticks whose deadlines passed by 2.5 and 1.5 intervals
// meanwhile follow at once and are late, the third (0.5 late) is not. The
// snapshot in tick 12 shows ticks 1 to 11, counted from the reset in tick 1.
TEST(StatsCatchUp, ABlockOfThreeAndAHalfIntervalsOnce)
{
    constexpr unsigned long long kIntervalNs = 50 * kNsPerMs;
    constexpr unsigned long long kBlockNs = kIntervalNs * 7 / 2;
    constexpr int kBlocker = 2;
    StdoutCapture capture;
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(4, VTR_50ms), 4);
    VOK_TIMER_STATS in_tick = Blank();
    int got = 0;
    TickProbe probe(engine, kBlocker, VTR_50ms, [&](int tick) {
        if (tick == 1)
            engine.ResetStats();
        if (tick == 3)
            std::this_thread::sleep_for(std::chrono::nanoseconds(kBlockNs));
        if (tick < 12)
            return true;
        got = engine.GetStats(&in_tick);
        return false;
    });
    const bool done = probe.WaitDone();
    engine.Release();
    capture.Take();

    ASSERT_TRUE(done);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(in_tick.nTicks, 11u);
    EXPECT_EQ(in_tick.nOverruns, 1u);
    EXPECT_GE(in_tick.nLateTicks, 2u);
    EXPECT_GE(in_tick.nLatenessMaxNs, kBlockNs - 1 * kIntervalNs);
    EXPECT_GE(in_tick.nWorkMaxNs, kBlockNs);
    EXPECT_GE(in_tick.nSlowestCallbackNs, kBlockNs);
    EXPECT_EQ(in_tick.nSlowestCallbackTimer, kBlocker);
    // A lateness below zero would wrap to an enormous figure.
    EXPECT_LT(in_tick.nLatenessMaxNs, 60ULL * 1000 * kNsPerMs);
    EXPECT_LT(in_tick.nLatenessMinNs, kIntervalNs);
    ExpectConsistent(in_tick);
}

// Snapshots from another thread and from a callback while ticks run: every
// one is of one moment (the fields agree), and the count never goes back.
// The reader pauses between reads, so it loads nothing.
TEST(Stats, SnapshotsWhileTicksRunAreConsistent)
{
    StdoutCapture capture;
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    constexpr int kTicks = 40;
    std::atomic<bool> stop{false};
    std::vector<VOK_TIMER_STATS> from_reader;
    std::thread reader([&] {
        while (!stop) {
            from_reader.push_back(StatsOf(engine));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<VOK_TIMER_STATS> from_callback;
    from_callback.reserve(kTicks);
    TickProbe probe(engine, 5, VTR_10ms, [&](int tick) {
        from_callback.push_back(StatsOf(engine));
        return tick < kTicks;
    });
    const bool done = probe.WaitDone();
    stop = true;
    reader.join();
    engine.Release();
    capture.Take();
    ASSERT_TRUE(done);

    ASSERT_FALSE(from_reader.empty());
    for (size_t i = 0; i < from_reader.size(); ++i) {
        ExpectConsistent(from_reader[i]);
        if (i > 0) {
            EXPECT_GE(from_reader[i].nTicks, from_reader[i - 1].nTicks);
        }
    }
    // Between two calls of the probe exactly one tick was completed.
    ASSERT_EQ(from_callback.size(), static_cast<size_t>(kTicks));
    for (size_t i = 0; i < from_callback.size(); ++i) {
        ExpectConsistent(from_callback[i]);
        if (i > 0) {
            EXPECT_EQ(from_callback[i].nTicks, from_callback[i - 1].nTicks + 1);
        }
    }
    EXPECT_EQ(StatsOf(engine).nSlowestCallbackTimer, 5);
}

// Release keeps the last figures, a reset zeroes every one and stamps the
// time, and the next Initialize starts from zero again: no more ticks than
// its schedule can have made since.
TEST(Stats, ReleaseKeepsResetZeroesInitializeRestarts)
{
    StdoutCapture capture;
    CVokTimer engine;
    const unsigned long long before_init = MonotonicNs();
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    TickProbe probe(engine, 1, VTR_10ms, [](int tick) { return tick < 5; });
    const bool done = probe.WaitDone();
    engine.Release();
    const VOK_TIMER_STATS kept = StatsOf(engine);
    const VOK_TIMER_STATS kept_again = StatsOf(engine);

    const unsigned long long before_reset = MonotonicNs();
    engine.ResetStats();
    const unsigned long long after_reset = MonotonicNs();
    const VOK_TIMER_STATS reset = StatsOf(engine);

    const unsigned long long before_again = MonotonicNs();
    const int count = engine.Initialize(4, VTR_50ms);
    const VOK_TIMER_STATS again = StatsOf(engine);
    const unsigned long long read_at = MonotonicNs();
    engine.Release();
    capture.Take();

    ASSERT_TRUE(done);
    EXPECT_GE(kept.nTicks, 5u);
    EXPECT_EQ(kept.nSlowestCallbackTimer, 1);
    EXPECT_GE(kept.nResetNs, before_init);
    EXPECT_EQ(kept_again.nTicks, kept.nTicks);

    ExpectZeroed(reset);
    EXPECT_GE(reset.nResetNs, before_reset);
    EXPECT_LE(reset.nResetNs, after_reset);

    ASSERT_EQ(count, 4);
    EXPECT_GE(again.nResetNs, before_again);
    EXPECT_LE(again.nTicks, (read_at - again.nResetNs) / (50 * kNsPerMs));
    ExpectConsistent(again);
}

// Each engine has figures of its own; a reset of one leaves the other's.
TEST(Stats, TwoEnginesKeepSeparateFigures)
{
    StdoutCapture capture;
    CVokTimer fast;
    CVokTimer slow;
    ASSERT_EQ(fast.Initialize(4, VTR_10ms), 4);
    ASSERT_EQ(slow.Initialize(4, VTR_50ms), 4);
    TickProbe probe(fast, 3, VTR_10ms, [](int tick) { return tick < 20; });
    const bool done = probe.WaitDone();
    fast.Release();
    slow.Release();
    capture.Take();
    ASSERT_TRUE(done);
    const VOK_TIMER_STATS slow_before = StatsOf(slow);
    EXPECT_EQ(slow_before.nSlowestCallbackTimer, -1);
    EXPECT_EQ(StatsOf(fast).nSlowestCallbackTimer, 3);
    EXPECT_GT(StatsOf(fast).nTicks, slow_before.nTicks);

    fast.ResetStats();
    EXPECT_EQ(StatsOf(fast).nTicks, 0u);
    const VOK_TIMER_STATS slow_after = StatsOf(slow);
    EXPECT_EQ(slow_after.nTicks, slow_before.nTicks);
    EXPECT_EQ(slow_after.nResetNs, slow_before.nResetNs);
}

// No figures without an Initialize, for a null pointer or a size this
// library does not know, and no reset without an Initialize: the result is
// 0, the struct is left as it was, and the diagnostic file writes the
// refusal's line.
TEST(Stats, RefusedReadsChangeNothing)
{
    StdoutCapture capture;
    std::optional<CVokTimer> engine;
    engine.emplace();
    capture.Take();
    // Only the two sizes the library knows: its own and the earlier one.
    const unsigned int sizes[] = {0, sizeof(VOK_TIMER_STATS) - 1,           sizeof(VOK_TIMER_STATS) + 8,
                                  4, offsetof(VOK_TIMER_STATS, nScans) - 8, offsetof(VOK_TIMER_STATS, nScans) + 8};

    VOK_TIMER_STATS untouched = Blank();
    const VOK_TIMER_STATS pattern = untouched;
    EXPECT_EQ(engine->GetStats(&untouched), 0) << "never initialised";
    EXPECT_EQ(VokTimerGetStats(&untouched), 0) << "never initialised";
    engine->ResetStats();
    VokTimerResetStats();
    EXPECT_EQ(engine->GetStats(&untouched), 0) << "a reset initialises nothing";
    EXPECT_EQ(std::memcmp(&untouched, &pattern, sizeof pattern), 0);
    ExpectLines(capture, {text::kStatsNeverInitialized, text::kStatsNeverInitialized, text::kResetNeverInitialized,
                          text::kResetNeverInitialized, text::kStatsNeverInitialized});

    ASSERT_EQ(engine->Initialize(1, VTR_50ms), 1);
    voktest::ExpectEngineStarted(capture);
    ASSERT_EQ(VokTimerInit(1, VTR_50ms), 1);
    voktest::ExpectEngineStarted(capture);
    EXPECT_EQ(engine->GetStats(nullptr), 0);
    EXPECT_EQ(VokTimerGetStats(nullptr), 0);
    ExpectLines(capture, {text::kStatsNullPointer, text::kStatsNullPointer});
    for (const unsigned int size : sizes) {
        VOK_TIMER_STATS wrong = Blank();
        wrong.cbSize = size;
        const VOK_TIMER_STATS before = wrong;
        EXPECT_EQ(engine->GetStats(&wrong), 0) << "cbSize " << size;
        EXPECT_EQ(VokTimerGetStats(&wrong), 0) << "cbSize " << size;
        EXPECT_EQ(std::memcmp(&wrong, &before, sizeof wrong), 0) << "cbSize " << size;
        ExpectLines(capture, {text::StatsUnknownSize(size), text::StatsUnknownSize(size)});
    }
    VOK_TIMER_STATS right = Blank();
    EXPECT_EQ(engine->GetStats(&right), 1);
    EXPECT_EQ(VokTimerGetStats(&right), 1);
    engine->ResetStats();
    VokTimerResetStats();
    ExpectLines(capture, {});

    // A new engine where the old one was has no figures of its own yet.
    VokTimerRelease();
    voktest::ExpectEngineReleased(capture);
    engine.reset();
    engine.emplace();
    capture.Take();
    VOK_TIMER_STATS fresh = Blank();
    EXPECT_EQ(engine->GetStats(&fresh), 0);
    ExpectLines(capture, {text::kStatsNeverInitialized});
}

// The record as programs built before the scan's figures know it: it ended
// with nResetNs.
struct StatsBeforeTheScan
{
    unsigned int cbSize;
    unsigned long long nTicks, nLateTicks, nOverruns;
    unsigned long long nLatenessLastNs, nLatenessMinNs, nLatenessMaxNs, nLatenessSumNs;
    unsigned long long nWorkLastNs, nWorkMinNs, nWorkMaxNs, nWorkSumNs;
    unsigned long long nSlowestCallbackNs;
    int nSlowestCallbackTimer;
    unsigned long long nResetNs;
};
static_assert(sizeof(StatsBeforeTheScan) == offsetof(VOK_TIMER_STATS, nScans), "the earlier record ends at nScans");

// Such a program keeps working: its size is accepted, it gets the fields it
// knows, the same as a full read's, and not one byte beyond them.
TEST(Stats, AProgramBuiltWithTheEarlierSizeGetsItsFields)
{
    StdoutCapture capture;
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    TickProbe probe(engine, 2, VTR_10ms, [](int tick) { return tick < 3; });
    const bool done = probe.WaitDone();
    engine.Release();
    ASSERT_EQ(VokTimerInit(2, VTR_50ms), 2);
    VokTimerRelease();
    capture.Take();
    ASSERT_TRUE(done);

    struct
    {
        StatsBeforeTheScan stats;
        unsigned char beyond[sizeof(VOK_TIMER_STATS)];
    } old_program;
    const auto reads = {+[](CVokTimer& e, VOK_TIMER_STATS* p) { return e.GetStats(p); },
                        +[](CVokTimer&, VOK_TIMER_STATS* p) { return VokTimerGetStats(p); }};
    for (const auto read : reads) {
        std::memset(&old_program, 0xab, sizeof old_program);
        old_program.stats.cbSize = sizeof old_program.stats;
        ASSERT_EQ(read(engine, reinterpret_cast<VOK_TIMER_STATS*>(&old_program)), 1);
        VOK_TIMER_STATS full = Blank();
        ASSERT_EQ(read(engine, &full), 1);
        const StatsBeforeTheScan& got = old_program.stats;
        EXPECT_EQ(got.cbSize, sizeof got);
        const unsigned long long kept[] = {
            got.nTicks,         got.nLateTicks,
            got.nOverruns,      got.nLatenessLastNs,
            got.nLatenessMinNs, got.nLatenessMaxNs,
            got.nLatenessSumNs, got.nWorkLastNs,
            got.nWorkMinNs,     got.nWorkMaxNs,
            got.nWorkSumNs,     got.nSlowestCallbackNs,
            got.nResetNs,       static_cast<unsigned long long>(got.nSlowestCallbackTimer)};
        const unsigned long long all[] = {
            full.nTicks,         full.nLateTicks,
            full.nOverruns,      full.nLatenessLastNs,
            full.nLatenessMinNs, full.nLatenessMaxNs,
            full.nLatenessSumNs, full.nWorkLastNs,
            full.nWorkMinNs,     full.nWorkMaxNs,
            full.nWorkSumNs,     full.nSlowestCallbackNs,
            full.nResetNs,       static_cast<unsigned long long>(full.nSlowestCallbackTimer)};
        EXPECT_EQ(std::vector<unsigned long long>(std::begin(kept), std::end(kept)),
                  std::vector<unsigned long long>(std::begin(all), std::end(all)));
        for (const unsigned char byte : old_program.beyond)
            ASSERT_EQ(byte, 0xab) << "written beyond the earlier record";
        EXPECT_GE(got.nResetNs, 1u);
    }
    VOK_TIMER_STATS full = Blank();
    ASSERT_EQ(engine.GetStats(&full), 1);
    EXPECT_GE(full.nTicks, 3u);
    EXPECT_EQ(full.nSlowestCallbackTimer, 2);
}

// The process-wide engine through the C functions, and its figures after
// VokTimerRelease.
TEST(Stats, TheCFunctionsReadTheProcessEngine)
{
    StdoutCapture capture;
    const unsigned long long before = MonotonicNs();
    ASSERT_EQ(VokTimerInit(4, VTR_10ms), 4);
    TickProbe probe(2, VTR_10ms, [](int tick) { return tick < 5; });
    const bool done = probe.WaitDone();
    VokTimerRelease();
    capture.Take();
    ASSERT_TRUE(done);
    VOK_TIMER_STATS s = Blank();
    ASSERT_EQ(VokTimerGetStats(&s), 1);
    EXPECT_GE(s.nTicks, 5u);
    EXPECT_EQ(s.nSlowestCallbackTimer, 2);
    EXPECT_GE(s.nResetNs, before);
    ExpectConsistent(s);
    VokTimerResetStats();
    ASSERT_EQ(VokTimerGetStats(&s), 1);
    ExpectZeroed(s);
}

} // namespace
