// The scan: one function per engine that the tick thread calls after the
// timer callbacks of every n-th tick (VokRegisterScanCallback).
//
// Built for every variant: when a registration is taken, the order within a
// tick, what the scan may call, and no line of its own in the diagnostic
// file. On the real-time files also that it holds the engine's lock and
// that its time counts in the tick's figures; against the virtual-time file
// (VOKTEST_VIRTUAL_TIME) the period counted in ticks from the registration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voktest.h"

#if defined(VOKTEST_VIRTUAL_TIME)
#include <voktimer/voktimersim.h>
#endif

namespace {

using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;
using voktest::StdoutCapture;

// Until pred holds: in real time by waiting, in virtual time by moving the
// clock on, 10 ms at a time, within a generous bound either way.
template <typename Pred> bool TicksUntil(Pred pred)
{
#if defined(VOKTEST_VIRTUAL_TIME)
    for (int step = 0; step < 100000 && !pred(); ++step)
        VokTimerAdvance(10);
    return pred();
#else
    return voktest::Eventually(pred);
#endif
}

void CountScan(void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

// Taken only while initialised, and for a period of at least one tick;
// removing one is accepted too. Each refusal writes its line in the
// diagnostic file, an accepted registration none.
TEST(Scan, IsRegisteredWhileTheEngineIsInitialised)
{
    namespace text = voktest::text;
    const std::string not_initialised = text::NotInitialized("RegisterScanCallback");
    StdoutCapture capture;
    std::atomic<int> calls{0};
    CVokTimer engine;
    capture.Take();
    EXPECT_EQ(engine.RegisterScanCallback(CountScan, &calls, 1), 0);
    EXPECT_EQ(VokRegisterScanCallback(CountScan, &calls, 1), 0);
    EXPECT_EQ(engine.RegisterScanCallback(nullptr, nullptr, 0), 0);
    VokUnregisterScanCallback();
    EXPECT_EQ(VokRegisterScanCallback(CountScan, &calls, 0), 0);
    ExpectLines(capture, {not_initialised, not_initialised, not_initialised, not_initialised, text::kScanNoTicks});
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    ExpectEngineStarted(capture);
    EXPECT_EQ(engine.RegisterScanCallback(CountScan, &calls, 0), 0);
    ExpectLines(capture, {text::kScanNoTicks});
    EXPECT_EQ(engine.RegisterScanCallback(CountScan, &calls, 1), 1);
    EXPECT_EQ(engine.RegisterScanCallback(nullptr, &calls, 0), 1);
    EXPECT_EQ(engine.RegisterScanCallback(CountScan, &calls, 3), 1);
    ExpectLines(capture, {});
    engine.Release();
    ExpectEngineReleased(capture);
    EXPECT_EQ(engine.RegisterScanCallback(CountScan, &calls, 1), 0);
    ExpectLines(capture, {not_initialised});
    // A new Initialize starts without the scan of the one before.
    const int before = calls.load();
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    ExpectEngineStarted(capture);
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int tick) { return tick < 5; });
    ASSERT_TRUE(TicksUntil([&] { return probe.ticks() >= 5; }));
    ASSERT_TRUE(probe.WaitDone());
    engine.Release();
    EXPECT_EQ(calls.load(), before) << "the scan survived Release";
    capture.Take();
}

// What the callbacks of each tick did, in order.
struct Order
{
    CVokTimer* engine = nullptr;
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> scans{0};

    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(what);
    }
    static void OnTimer(int tnum, void* context)
    {
        auto* self = static_cast<Order*>(context);
        self->Add("timer " + std::to_string(tnum));
        self->engine->tw_set(tnum, 10);
    }
    static void OnPulse(VokTimerClockPulse, int, void* context) { static_cast<Order*>(context)->Add("pulse"); }
    static void OnScan(void* context)
    {
        auto* self = static_cast<Order*>(context);
        self->Add("scan");
        // A scan may call the engine, also to replace itself, and cannot
        // release it.
        self->engine->tf_test(0);
        if (++self->scans == 30)
            self->engine->RegisterScanCallback(OnScan, self, 5);
        self->engine->Release();
    }
};

// The pulse callbacks, the timer callbacks in timer order, then the scan;
// a scan that replaces itself takes its new period from then on; its
// Release is refused with the library's line for it, and the scan writes
// nothing else.
TEST(Scan, ComesAfterTheTimerCallbacksOfItsTick)
{
    StdoutCapture capture;
    Order order;
    CVokTimer engine;
    order.engine = &engine;
    engine.RegisterClockPulseCallback(VTCP_250ms, Order::OnPulse, &order);
    capture.Take();
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    ExpectEngineStarted(capture);
    for (int tnum : {0, 1}) {
        engine.RegisterTimerCallback(tnum, Order::OnTimer, &order);
        engine.tf_set(tnum);
        engine.tw_set(tnum, 10);
    }
    capture.Take(); // the registrations' lines
    ASSERT_EQ(engine.RegisterScanCallback(Order::OnScan, &order, 1), 1);
    ASSERT_TRUE(TicksUntil([&] { return order.scans.load() >= 45; }));
    engine.Release();
    const std::vector<std::string> lines = capture.Take();
    engine.RegisterClockPulseCallback(VTCP_250ms, nullptr, nullptr);
    capture.Take();

    // From the tick after the first scan, tick by tick: [pulse], timer 0,
    // timer 1, and the scan on every tick up to the 30th, then on every
    // fifth.
    const std::vector<std::string>& events = order.events;
    const auto first = std::find(events.begin(), events.end(), "scan");
    ASSERT_NE(first, events.end());
    std::vector<std::string> seen(first + 1, events.end()), expected;
    int scans = 1, left = 1;
    for (size_t at = 0; scans < order.scans.load();) {
        if (at < seen.size() && seen[at] == "pulse") {
            expected.push_back("pulse");
            ++at;
        }
        expected.insert(expected.end(), {"timer 0", "timer 1"});
        at += 2;
        if (--left == 0) {
            expected.push_back("scan");
            ++at;
            left = ++scans >= 30 ? 5 : 1;
        }
    }
    seen.resize(std::min(seen.size(), expected.size()));
    EXPECT_EQ(seen, expected);
    std::vector<std::string> refusals(static_cast<size_t>(order.scans.load()), voktest::text::kReleaseIgnored);
    refusals.push_back(voktest::text::kThreadExit);
    refusals.push_back(voktest::text::kTimerReleased);
    ExpectLines(lines, refusals);
}

#if !defined(VOKTEST_VIRTUAL_TIME)

// Another thread's call waits for the scan, as for a timer callback; the
// scan's time is part of its tick's work.
struct Holder
{
    std::atomic<bool> entered{false}, left{false};
    std::atomic<int> calls{0};
    static void OnScan(void* context)
    {
        auto* self = static_cast<Holder*>(context);
        if (++self->calls != 1)
            return;
        self->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        self->left = true;
    }
};

TEST(Scan, HoldsTheEnginesLockAndCountsInTheTicksWork)
{
    CVokTimer engine;
    Holder holder;
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    ASSERT_EQ(engine.RegisterScanCallback(Holder::OnScan, &holder, 1), 1);
    ASSERT_TRUE(voktest::Eventually([&] { return holder.entered.load(); }));
    engine.tw_read(0);
    EXPECT_TRUE(holder.left.load()) << "tw_read did not wait for the scan";
    // A scan's figures are taken as it returns: once the third has begun,
    // the first two are in them.
    ASSERT_TRUE(voktest::Eventually([&] { return holder.calls.load() > 2; }));
    VOK_TIMER_STATS stats = {};
    stats.cbSize = sizeof stats;
    ASSERT_EQ(engine.GetStats(&stats), 1);
    engine.Release();
    EXPECT_GE(stats.nWorkMaxNs, 60ULL * 1000000) << "the scan's time is not in the tick's work";
    EXPECT_EQ(stats.nSlowestCallbackTimer, -1) << "the scan counted as a timer callback";
    // Its own figures: the 60 ms scan overran its period of one tick.
    EXPECT_GE(stats.nScans, 2u);
    EXPECT_LE(stats.nScans, stats.nTicks);
    EXPECT_GE(stats.nScanOverruns, 1u);
    EXPECT_LE(stats.nScanOverruns, stats.nScans);
    EXPECT_GE(stats.nScanMaxNs, 60ULL * 1000000);
    EXPECT_LE(stats.nScanMaxNs, stats.nWorkMaxNs);
    EXPECT_LE(stats.nScanMinNs, stats.nScanLastNs);
    EXPECT_LE(stats.nScanLastNs, stats.nScanMaxNs);
    EXPECT_GE(stats.nScanSumNs, stats.nScanMaxNs + stats.nScanMinNs);
}

#endif // real time

#if defined(VOKTEST_VIRTUAL_TIME)

// Every n-th tick, counted from the registration: the first call on the
// n-th tick after it, whatever the phase of the call.
TEST(Scan, EveryNthTickCountedFromTheRegistration)
{
    for (const unsigned int every : {1U, 3U, 7U}) {
        SCOPED_TRACE("every " + std::to_string(every) + " ticks");
        std::atomic<int> calls{0};
        ASSERT_EQ(VokTimerInit(1, VTR_25ms), 1);
        ASSERT_EQ(VokTimerAdvance(25 * 3 + 10), 1); // between two ticks
        ASSERT_EQ(VokRegisterScanCallback(CountScan, &calls, every), 1);
        ASSERT_EQ(VokTimerAdvance(25 * every - 11), 1);
        EXPECT_EQ(calls.load(), 0);
        ASSERT_EQ(VokTimerAdvance(1), 1);
        EXPECT_EQ(calls.load(), 1);
        ASSERT_EQ(VokTimerAdvance(25 * every * 10), 1);
        EXPECT_EQ(calls.load(), 11);
        // Counted in the figures; on the virtual clock a scan takes no time.
        VOK_TIMER_STATS stats = {};
        stats.cbSize = sizeof stats;
        ASSERT_EQ(VokTimerGetStats(&stats), 1);
        EXPECT_EQ(stats.nScans, 11u);
        EXPECT_EQ(stats.nScanOverruns, 0u);
        EXPECT_EQ(stats.nScanLastNs + stats.nScanMinNs + stats.nScanMaxNs + stats.nScanSumNs, 0u);
        VokUnregisterScanCallback();
        ASSERT_EQ(VokTimerAdvance(25 * every * 3), 1);
        EXPECT_EQ(calls.load(), 11) << "called after it was removed";
        VokTimerRelease();
    }
}

#endif // VOKTEST_VIRTUAL_TIME

} // namespace
