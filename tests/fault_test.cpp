// Failure paths: platform calls made to fail through fault_shim, signals
// aimed at the tick thread, and a callback that holds the tick thread up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

#include "fault_shim.h"
#include "voktest.h"

extern char** environ;

namespace {

using voktest::ExpectLines;
using voktest::Fault;
using voktest::ScopedFault;
using voktest::StdoutCapture;
using Peer = CVokTimerTestPeer;

int ThreadsOfProcess()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Not initialised, whatever the way there: no table, count 0, no thread,
// timer operations rejected.
void ExpectNotInitialised(CVokTimer& engine, StdoutCapture& capture)
{
    EXPECT_FALSE(Peer::HasTable(engine));
    EXPECT_EQ(Peer::TimerCount(engine), 0);
    EXPECT_FALSE(Peer::HasThread(engine));
    EXPECT_EQ(Peer::Increment(engine), 0u);
    engine.tf_set(0);
    EXPECT_EQ(engine.tf_test(0), 0);
    ExpectLines(capture, {"tf_set: Timer not initialized!", "tf_test: Timer not initialized!"});
}

// A later Initialize works and its thread ticks. The tick thread's first
// line may come before or after the success line.
void ExpectInitializeWorks(CVokTimer& engine, StdoutCapture& capture)
{
    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    {
        voktest::TickProbe probe(engine, 7, VTR_10ms, [](int tick) { return tick < 3; });
        ASSERT_TRUE(probe.WaitDone());
    }
    engine.Release();
    std::vector<std::string> lines = capture.Take();
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("RegisterTimerCallback") != std::string::npos; }),
        lines.end());
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    if (voktest::kDiagnostic)
        expected = {"CVokTimer::Initialize: Success!", "CVokTimer::LordOfTheTimers: thread enter.",
                    "CVokTimer::LordOfTheTimers: thread exit.", "CVokTimer::Release: Timer released."};
    EXPECT_EQ(lines, expected);
}

TEST(Fault, ThreadCreateFailsInInitialize)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    const int threads = ThreadsOfProcess();
    {
        ScopedFault fault(Fault::ThreadCreate);
        EXPECT_EQ(engine.Initialize(8, VTR_10ms), 0);
        EXPECT_EQ(fault.pending(), 0) << "Initialize never tried to start a thread";
    }
    ExpectLines(capture,
                {"CVokTimer::Initialize: Failed to create timer thread!", "CVokTimer::Release: Timer released."});
    EXPECT_EQ(ThreadsOfProcess(), threads);
    ExpectNotInitialised(engine, capture);
    ExpectInitializeWorks(engine, capture);
}

TEST(Fault, ThreadCreateFailsInVokTimerInit)
{
    StdoutCapture capture;
    {
        ScopedFault fault(Fault::ThreadCreate);
        EXPECT_EQ(VokTimerInit(8, VTR_25ms), 0);
        EXPECT_EQ(fault.pending(), 0);
    }
    ExpectLines(capture,
                {"CVokTimer::Initialize: Failed to create timer thread!", "CVokTimer::Release: Timer released."});
    EXPECT_EQ(tf_test(0), 0);
    ExpectLines(capture, {"tf_test: Timer not initialized!"});
    EXPECT_EQ(VokTimerInit(8, VTR_25ms), 8);
    VokTimerRelease();
}

TEST(Fault, MutexInitFailsInConstructor)
{
    StdoutCapture capture;
    {
        ScopedFault fault(Fault::MutexInit);
        try {
            CVokTimer engine;
            ADD_FAILURE() << "the engine was built without its lock";
        } catch (int value) {
            EXPECT_EQ(value, -1);
        }
        EXPECT_EQ(fault.pending(), 0);
    }
    ExpectLines(capture, {"CLocalMutex::Create failed!", "CVokTimer::CVokTimer: failed to create mutex!"});
    CVokTimer engine;
    ExpectLines(capture, {"CLocalMutex::Create: Created Mutex (recursive=true)"});
    ExpectInitializeWorks(engine, capture);
}

TEST(Fault, MutexCreateCanBeRetried)
{
    StdoutCapture capture;
    CLocalMutex mutex;
    {
        ScopedFault fault(Fault::MutexInit);
        EXPECT_FALSE(mutex.Create(true));
    }
    ExpectLines(capture, {"CLocalMutex::Create failed!"});
    ASSERT_TRUE(mutex.Create(true));
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(mutex.Unlock());
    ExpectLines(capture, {"CLocalMutex::Create: Created Mutex (recursive=true)"});
}

TEST(Fault, TableAllocationFailsInInitialize)
{
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    const int threads = ThreadsOfProcess();
    {
        ScopedFault fault(Fault::ArrayNew);
        EXPECT_THROW(engine.Initialize(256, VTR_50ms), std::bad_alloc);
        EXPECT_EQ(fault.pending(), 0);
    }
    ExpectLines(capture, {});
    EXPECT_EQ(ThreadsOfProcess(), threads);
    ExpectNotInitialised(engine, capture);
    ExpectInitializeWorks(engine, capture);
}

TEST(Fault, TableAllocationFailsInVokTimerInit)
{
    StdoutCapture capture;
    {
        ScopedFault fault(Fault::ArrayNew);
        EXPECT_THROW(VokTimerInit(0, VTR_10ms), std::bad_alloc);
    }
    EXPECT_EQ(tw_read(0), 0u);
    ExpectLines(capture, {"tw_read: Timer not initialized!"});
    EXPECT_EQ(VokTimerInit(0, VTR_10ms), 32);
    VokTimerRelease();
}

// What a child process wrote and how it ended.
struct ChildRun
{
    std::string out;
    std::string err;
    int status = 0;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ChildRun RunChild(std::vector<std::string> args)
{
    char out_path[] = "/tmp/voktest-outXXXXXX";
    char err_path[] = "/tmp/voktest-errXXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &run.status, 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    unlink(out_path);
    unlink(err_path);
    return run;
}

TEST(Fault, LibraryLoadsInAChild)
{
    const ChildRun run = RunChild({VOKTEST_LOAD_CHILD, VOKTEST_LIBRARY_FILE});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out << run.err;
    EXPECT_EQ(run.out, voktest::kDiagnostic ? "CLocalMutex::Create: Created Mutex (recursive=true)\nloaded\n"
                                              "CLocalMutex::Release: Mutex released.\n"
                                            : "loaded\n");
}

// The engine's exception leaves the load-time initialisation and nothing
// catches it: the runtime ends the child before dlopen returns.
TEST(Fault, LibraryLoadFailsWhenTheLockCannotBeCreated)
{
    const ChildRun run = RunChild({VOKTEST_LOAD_CHILD, VOKTEST_LIBRARY_FILE, "fail-mutex"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << ": " << run.out << run.err;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_EQ(run.out, voktest::kDiagnostic
                           ? "CLocalMutex::Create failed!\nCVokTimer::CVokTimer: failed to create mutex!\n"
                           : "");
    EXPECT_NE(run.err.find("terminate called after throwing an instance of 'int'"), std::string::npos) << run.err;
}

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the tick thread

std::atomic<long> g_signals{0};

void OnSignal(int)
{
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

// Installs a handler without SA_RESTART for the test's lifetime.
class ScopedHandler
{
public:
    explicit ScopedHandler(int signal) : signal_(signal)
    {
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &previous_);
    }
    ~ScopedHandler() { sigaction(signal_, &previous_, nullptr); }

private:
    int signal_;
    struct sigaction previous_;
};

// Signals handled on the tick thread interrupt its sleep; every tick must
// still wait for its own deadline. The reference instant is taken before
// Initialize, so it is never later than the thread's start.
TEST(Fault, SignalStormNeverMakesATickEarly)
{
    constexpr int kTicks = 100;
    constexpr auto kInterval = std::chrono::milliseconds(10);
    ScopedHandler handler(SIGUSR1);
    std::optional<StdoutCapture> capture(std::in_place);
    CVokTimer engine;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    std::atomic<bool> tick_thread_known{false};
    pthread_t tick_thread{};
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        while (!tick_thread_known.load() && !stop.load())
            std::this_thread::yield();
        while (!stop.load()) {
            pthread_kill(tick_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int early = 0;
    std::string first_early;
    unsigned long long last_tick = 0;
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int tick) {
        if (tick == 1) {
            tick_thread = pthread_self();
            tick_thread_known = true;
        }
        last_tick = Peer::ClockCount(engine) / 10;
        const auto elapsed = Clock::now() - start;
        if (elapsed < last_tick * kInterval - std::chrono::microseconds(1) && early++ == 0)
            first_early = "tick " + std::to_string(last_tick) + " at " +
                          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) +
                          " us";
        return tick < kTicks;
    });
    const bool done = probe.WaitDone();
    stop = true;
    storm.join();
    engine.Release();
    capture.reset();
    ASSERT_TRUE(done);
    EXPECT_EQ(early, 0) << first_early;
    EXPECT_GE(last_tick, static_cast<unsigned long long>(kTicks));
    // ThreadSanitizer runs a handler only at its next safe point and merges
    // the signals that arrived meanwhile, so expect one per tick or so.
    EXPECT_GE(g_signals.load(), kTicks / 2) << "the storm hardly reached the tick thread";
    std::fprintf(stderr, "[signals] %ld handled during %llu ticks\n", g_signals.load(), last_tick);
}

// What a punctual thread has done after a given number of ticks.
struct Punctual
{
    static unsigned long Word(unsigned long written, unsigned long long ticks_since)
    {
        const unsigned long long spent = ticks_since * 10;
        return written > spent ? written - static_cast<unsigned long>(spent) : 0;
    }
    static int PulseBit(int cp, unsigned long long tick)
    {
        return static_cast<int>((tick * 10 / static_cast<unsigned long long>(Peer::PulseHalfPeriod(cp))) & 1);
    }
    static unsigned long long EdgesSoFar(int cp, unsigned long long tick)
    {
        return tick * 10 / static_cast<unsigned long long>(Peer::PulseHalfPeriod(cp));
    }
};

struct BlockedRun
{
    CVokTimer* engine = nullptr;
    unsigned long long edges[VTCP_Last] = {};
    bool states_alternate = true;
    unsigned long long called_on[4] = {};
};

void CountEdge(VokTimerClockPulse cp, int state, void* context)
{
    auto& run = *static_cast<BlockedRun*>(context);
    ++run.edges[cp];
    if (state != static_cast<int>(run.edges[cp] & 1))
        run.states_alternate = false;
}

void NoteExpiry(int tnum, void* context)
{
    auto& run = *static_cast<BlockedRun*>(context);
    run.called_on[tnum] = Peer::ClockCount(*run.engine) / 10;
}

// A timer callback sleeps through 50 intervals. Afterwards the ticks that
// fell due follow at once, and from then on every tick shows the words, the
// pulse bits and the edges that a punctual thread would show.
TEST(Fault, BlockingCallbackLosesNoTick)
{
    constexpr int kBlockAt = 10;
    constexpr int kBlockIntervals = 50;
    constexpr int kTicks = 200;
    constexpr auto kInterval = std::chrono::milliseconds(10);
    const unsigned long words[4] = {0, 300, 1000, 1205};
    std::optional<StdoutCapture> capture(std::in_place);
    CVokTimer engine;
    BlockedRun run;
    run.engine = &engine;
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        engine.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), CountEdge, &run);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    for (int t = 1; t < 4; ++t)
        engine.RegisterTimerCallback(t, NoteExpiry, &run);

    unsigned long long armed_on = 0, previous = 0;
    int mismatches = 0, back_to_back = 0;
    std::string first_mismatch;
    bool caught_up = false;
    Clock::time_point previous_at;
    auto mismatch = [&](const std::string& what) {
        if (mismatches++ == 0)
            first_mismatch = what;
    };
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int tick) {
        const unsigned long long now_tick = Peer::ClockCount(engine) / 10;
        const Clock::time_point now = Clock::now();
        if (tick == 1) {
            armed_on = now_tick;
            for (int t = 1; t < 4; ++t) {
                engine.tf_set(t);
                engine.tw_set(t, words[t]);
            }
        } else {
            if (now_tick != previous + 1)
                mismatch("tick " + std::to_string(now_tick) + " after " + std::to_string(previous));
            if (tick > kBlockAt && now - previous_at < kInterval / 2)
                ++back_to_back;
        }
        for (int t = 1; t < 4; ++t)
            if (engine.tw_read(t) != Punctual::Word(words[t], now_tick - armed_on))
                mismatch("word of timer " + std::to_string(t) + " at tick " + std::to_string(now_tick));
        for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
            if (engine.cp_test(static_cast<VokTimerClockPulse>(cp)) != Punctual::PulseBit(cp, now_tick) ||
                run.edges[cp] != Punctual::EdgesSoFar(cp, now_tick))
                mismatch("pulse " + std::to_string(cp) + " at tick " + std::to_string(now_tick));
        if (tick > kBlockAt && now - start < (now_tick + kBlockIntervals / 2) * kInterval)
            caught_up = true;
        if (tick == kBlockAt)
            std::this_thread::sleep_for(kBlockIntervals * kInterval);
        previous = now_tick;
        previous_at = Clock::now();
        return tick < kTicks;
    });
    const bool done = probe.WaitDone();
    engine.Release();
    capture.reset();
    ASSERT_TRUE(done);
    EXPECT_EQ(mismatches, 0) << first_mismatch;
    EXPECT_TRUE(caught_up) << "the schedule moved by the blocked time instead of catching up";
    EXPECT_TRUE(run.states_alternate);
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(run.called_on[t], armed_on + (words[t] + 9) / 10) << "timer " << t;
    std::fprintf(stderr, "[blocked] %d ticks came back to back after a %d-interval callback\n", back_to_back,
                 kBlockIntervals);
}

} // namespace
