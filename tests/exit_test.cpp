// The end of the process, or a Release, while other threads still call the
// engine: a call that finds the engine released, before or after it waited
// for the lock, is rejected as on an engine that was never initialised, and
// nothing crashes. Callers should not let Release overlap their calls; a
// program that returns from main while its workers run cannot help it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "forked.h"
#include "voktest.h"

namespace {

using voktest::StdoutCapture;

constexpr int kCallers = 4;

// One caller's loop over the timer operations and the tick's figures,
// until stop is set.
template <typename Engine> void CallNonStop(Engine& engine, const std::atomic<bool>& stop, int first)
{
    for (unsigned long n = static_cast<unsigned long>(first); !stop.load(std::memory_order_relaxed); ++n) {
        const int tnum = static_cast<int>(n % 8);
        engine.tf_set(tnum);
        engine.tw_set(tnum, 1000 + n % 100);
        (void)engine.tw_read(tnum);
        (void)engine.tf_test(tnum);
        VOK_TIMER_STATS stats;
        stats.cbSize = sizeof stats;
        (void)engine.GetStats(&stats);
        if (n % 256 == 0)
            engine.ResetStats();
        // Now and then let the others run: on a machine with few cores, or
        // under valgrind, which runs one thread at a time, the releasing
        // thread would otherwise hardly get a turn.
        if (n % 64 == 0)
            std::this_thread::yield();
    }
}

// The C functions as an engine, for CallNonStop.
struct ProcessWide
{
    void tf_set(int tnum) { ::tf_set(tnum); }
    void tw_set(int tnum, unsigned long val) { ::tw_set(tnum, val); }
    unsigned long tw_read(int tnum) { return ::tw_read(tnum); }
    int tf_test(int tnum) { return ::tf_test(tnum); }
    int GetStats(VOK_TIMER_STATS* stats) { return ::VokTimerGetStats(stats); }
    void ResetStats() { ::VokTimerResetStats(); }
};

// The lines that a program may write here: its engine's start and end,
// and the rejections of the calls that came after the release.
bool IsExpectedLine(const std::string& line)
{
    static const std::set<std::string> kLines = {
        "CVokTimer::Initialize: Success!",
        "CVokTimer::LordOfTheTimers: thread enter.",
        "CVokTimer::LordOfTheTimers: thread exit.",
        "CVokTimer::Release: Timer released.",
        "CLocalMutex::Create: Created Mutex (recursive=true)",
        "CLocalMutex::Release: Mutex released.",
        "tf_set: Timer not initialized!",
        "tw_set: Timer not initialized!",
        "tw_read: Timer not initialized!",
        "tf_test: Timer not initialized!",
        voktest::text::kStatsNeverInitialized,
        voktest::text::kResetNeverInitialized,
    };
    return kLines.count(line) != 0;
}

// The exit-time release runs while the workers call on: every child ends
// normally. Before the second check, most runs ended with SIGSEGV; while
// exit still destroyed the lock, a few ended in the C library's assertion
// on a mutex destroyed under a waiting thread.
TEST(Exit, WhileOtherThreadsCallTheEngine)
{
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        const voktest::Forked child = voktest::RunForked([] {
            if (VokTimerInit(8, VTR_10ms) != 8)
                return 2;
            static std::atomic<bool> never{false};
            static ProcessWide engine;
            for (int i = 0; i < kCallers; ++i)
                std::thread(CallNonStop<ProcessWide>, std::ref(engine), std::cref(never), i).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return 0; // exit with the workers still calling
        });
        ASSERT_TRUE(child.exited_with(0)) << "run " << run << ": " << child.how();
        if (voktest::kDiagnostic) {
            // Up to the release, the lines are whole; what the workers write
            // while exit() flushes the streams, the C library may tear.
            const auto end = std::find(child.lines.begin(), child.lines.end(), "CVokTimer::Release: Timer released.");
            ASSERT_NE(end, child.lines.end());
            for (auto line = child.lines.begin(); line != end; ++line)
                ASSERT_TRUE(IsExpectedLine(*line)) << "[" << *line << "]";
        } else {
            EXPECT_TRUE(child.lines.empty()) << child.lines.front();
        }
    }
}

// The same race with an explicit Release, again and again, on an engine
// that callers constructed.
TEST(Exit, ReleaseWhileOtherThreadsCallTheEngine)
{
    constexpr int kCycles = 100;
    std::optional<StdoutCapture> capture(std::in_place);
    CVokTimer engine;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back(CallNonStop<CVokTimer>, std::ref(engine), std::cref(stop), i);
    int started = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        started += engine.Initialize(8, VTR_10ms) == 8;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        engine.Release();
    }
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    std::vector<std::string> lines = capture->Take();
    capture.reset();
    EXPECT_EQ(started, kCycles);
    for (const std::string& line : lines)
        ASSERT_TRUE(IsExpectedLine(line)) << "[" << line << "]";
    EXPECT_EQ(lines.empty(), !voktest::kDiagnostic);
}

} // namespace
