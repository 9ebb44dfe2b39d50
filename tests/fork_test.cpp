// fork(): a child forked while the engines are busy gets engines that are
// not initialised (no thread of theirs survived the fork) and that work
// again after Initialize; a child forked from a callback keeps ticking on
// that engine. Each case runs in its own child, judged by its exit status
// and its output, within a generous time bound.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "forked.h"
#include "voktest.h"

namespace {

using voktest::Forked;
using voktest::kDiagnostic;
using voktest::RunForked;

constexpr int kForks = 5;

// What the child found, as its exit status.
enum ChildResult {
    kChildOk = 0,
    kStillInitialised = 10, // an engine kept the parent's state
    kInitFailed,            // Initialize in the child did not answer the count
    kNoTimerCall,           // the child's new tick thread did not call back
    kNoPulseCall,           // the pulse callback kept from the parent did not come
    kWrongThreadId,         // the engine's thread ID is not that of the thread ticking it
};

// Waits, at most a few seconds, until flag is set.
bool WaitFor(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void SetFlag(int, void* context)
{
    static_cast<std::atomic<bool>*>(context)->store(true);
}

void SetFlagOnPulse(VokTimerClockPulse, int, void* context)
{
    static_cast<std::atomic<bool>*>(context)->store(true);
}

// Holds the tick thread inside a timer callback, with the lock, most of
// the time: every tick it sleeps for most of the interval and re-arms.
void BusyCallback(int tnum, void*)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    tw_set(tnum, 10);
}

std::atomic<bool> g_timer_called{false};
std::atomic<bool> g_pulsed{false};

// In the child: both engines as after Release, then both work again; the
// pulse callback registered in the parent survived.
int CheckChild(CVokTimer& engine)
{
    if (tf_test(0) != 0 || tw_read(1) != 0 || engine.tf_test(0) != 0)
        return kStillInitialised;
    g_timer_called = false;
    g_pulsed = false;
    if (VokTimerInit(4, VTR_10ms) != 4 || engine.Initialize(2, VTR_10ms) != 2)
        return kInitFailed;
    VokRegisterTimerCallback(2, SetFlag, &g_timer_called);
    tf_set(2);
    tw_set(2, 30);
    if (!WaitFor(g_timer_called))
        return kNoTimerCall;
    if (!WaitFor(g_pulsed))
        return kNoPulseCall;
    VokUnregisterTimerCallback(2);
    engine.Release(); // the child does not destroy the parent's stack
    return kChildOk;  // exit releases the process-wide engine
}

struct Busy
{
    const char* name;
    bool callback_holds_lock; // a timer callback runs most of the time
    bool operations_run;      // another thread calls the engine non-stop
};

const Busy kBusy[] = {
    {"Idle", false, false},
    {"InCallback", true, false},
    {"InOperations", false, true},
    {"Both", true, true},
};

// Another thread inside the engine's operations all the time, stopped
// also when a failed assertion leaves the test early.
class OperationsCaller
{
public:
    explicit OperationsCaller(bool run)
    {
        if (run)
            thread_ = std::thread([this] {
                for (unsigned long n = 0; !stop_.load(); ++n) {
                    tf_set(1);
                    tw_set(1, 1000 + n % 7);
                    (void)tw_read(1);
                }
            });
    }
    ~OperationsCaller() { Stop(); }
    OperationsCaller(const OperationsCaller&) = delete;
    OperationsCaller& operator=(const OperationsCaller&) = delete;

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ForkWhileBusy : public ::testing::TestWithParam<Busy>
{
};

// The lines that a child writes, sorted: the tick threads' lines come in no
// fixed order against the others.
std::vector<std::string> ExpectedChildLines()
{
    std::vector<std::string> lines = {
        "tf_test: Timer not initialized!",
        "tw_read: Timer not initialized!",
        "tf_test: Timer not initialized!",
        "CVokTimer::Initialize: Success!",
        "CVokTimer::LordOfTheTimers: thread enter.",
        "CVokTimer::Initialize: Success!",
        "CVokTimer::LordOfTheTimers: thread enter.",
        voktest::text::TimerRegistered(2, SetFlag, &g_timer_called),
        "CVokTimer::RegisterTimerCallback: Timer 2 - Unregister callback.",
        "CVokTimer::LordOfTheTimers: thread exit.",
        "CVokTimer::Release: Timer released.",
        // exit releases the process-wide engine and its lock
        "CVokTimer::LordOfTheTimers: thread exit.",
        "CVokTimer::Release: Timer released.",
        "CLocalMutex::Release: Mutex released.",
    };
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_P(ForkWhileBusy, ChildGetsReleasedEnginesThatWorkAgain)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtimes do not follow a child that starts threads
    // after a fork of a threaded process: ThreadSanitizer stops when the new
    // tick thread reuses a parent's thread id, and AddressSanitizer's
    // allocator may have been locked by a parent's thread at the fork. A
    // child that starts no thread is tested below.
    GTEST_SKIP() << "the sanitizer runtime cannot follow threads started after a fork of a threaded process";
#endif
    VOKTEST_SKIP_UNDER_QEMU_USER("a fork of a process with threads");
    const Busy& busy = GetParam();
    voktest::StdoutCapture capture;
    ASSERT_EQ(VokTimerInit(4, VTR_10ms), 4);
    if (busy.callback_holds_lock) {
        VokRegisterTimerCallback(0, BusyCallback, nullptr);
        tf_set(0);
        tw_set(0, 10);
    }
    OperationsCaller caller(busy.operations_run);

    for (int i = 0; i < kForks; ++i) {
        CVokTimer engine;
        engine.RegisterClockPulseCallback(VTCP_250ms, SetFlagOnPulse, &g_pulsed);
        ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 5 * i));
        const Forked child = RunForked([&] { return CheckChild(engine); });
        engine.Release();
        ASSERT_TRUE(child.exited_with(kChildOk)) << "fork " << i << ": " << child.how();
        if (kDiagnostic) {
            std::vector<std::string> lines = child.lines;
            ASSERT_FALSE(lines.empty());
            // Nothing written between the fork and the child's first call.
            EXPECT_EQ(lines.front(), "tf_test: Timer not initialized!");
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines, ExpectedChildLines()) << "fork " << i;
        } else {
            EXPECT_TRUE(child.lines.empty()) << child.lines.front();
        }
    }
    caller.Stop();
    VokTimerRelease();
}

void PrintTo(const Busy& busy, std::ostream* out)
{
    *out << busy.name;
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkWhileBusy, ::testing::ValuesIn(kBusy),
                         [](const ::testing::TestParamInfo<Busy>& info) { return std::string(info.param.name); });

// fork() behind a timer callback that holds its engine's lock for 300 ms of
// every 310 (it re-arms itself with a 10 ms word), as system() or popen()
// would meet it: each fork returns once the callback running at that moment
// has, and the tick threads go on afterwards. The callback may call a second
// engine, which the registry lists before its own: a fork that held that
// one's lock while waiting for the busy one's would never get it. Before the
// tick threads paused for a fork, its wait for a lock that the busy tick
// took again at once lasted seconds, often for ever.
struct Starving
{
    const char* name;
    int forkers;          // threads that fork at the same time
    int forks;            // each, one after the other
    bool calls_the_other; // the callback calls the process-wide engine meanwhile
};

const Starving kStarving[] = {
    {"MainThread", 1, 20, false},
    {"FourThreadsAtOnce", 4, 5, false},
    {"CallbackCallsAnotherEngine", 1, 10, true},
};

void PrintTo(const Starving& starving, std::ostream* out)
{
    *out << starving.name;
}

constexpr auto kHold = std::chrono::milliseconds(300);
// About one callback's length, and generous for a loaded machine.
constexpr auto kForkBound = std::chrono::seconds(2);

struct Holder
{
    CVokTimer engine;
    bool calls_the_other = false;
    std::atomic<int> calls{0};
    // Set before the Release, which would wait behind the callback as the
    // forks did (the lock is not fair) if it went on.
    std::atomic<bool> stop{false};
};

void HoldTheLock(int tnum, void* context)
{
    Holder& holder = *static_cast<Holder*>(context);
    const auto end = std::chrono::steady_clock::now() + kHold;
    while (std::chrono::steady_clock::now() < end && !holder.stop) {
        if (holder.calls_the_other)
            tw_set(0, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ++holder.calls;
    if (!holder.stop)
        holder.engine.tw_set(tnum, 10);
}

// Waits, at most kWaitLimit, until the callback has been called more than
// `than` times.
bool CalledMore(const Holder& holder, int than)
{
    const auto deadline = std::chrono::steady_clock::now() + voktest::kWaitLimit;
    while (holder.calls.load() <= than)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// Forks `forks` times, each child ending at once; returns the longest time
// that fork() took to return here, or -1 ms when a child did not end well.
std::chrono::milliseconds ForkInARow(int forks)
{
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < forks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        const auto took = std::chrono::steady_clock::now() - start;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(took));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::chrono::milliseconds{-1};
    }
    return longest;
}

class ForkBehindBusyCallback : public ::testing::TestWithParam<Starving>
{
};

TEST_P(ForkBehindBusyCallback, ReturnsWithinAboutOneCallback)
{
    const Starving& starving = GetParam();
    voktest::StdoutCapture capture;
    Holder holder;
    holder.calls_the_other = starving.calls_the_other;
    ASSERT_EQ(VokTimerInit(2, VTR_10ms), 2);
    ASSERT_EQ(holder.engine.Initialize(2, VTR_10ms), 2);
    holder.engine.RegisterTimerCallback(0, HoldTheLock, &holder);
    holder.engine.tf_set(0);
    holder.engine.tw_set(0, 10);
    ASSERT_TRUE(CalledMore(holder, 0)); // from here on it holds the lock most of the time

    std::vector<std::chrono::milliseconds> longest(static_cast<size_t>(starving.forkers));
    std::vector<std::thread> forkers;
    for (size_t i = 0; i < longest.size(); ++i)
        forkers.emplace_back([&longest, &starving, i] { longest[i] = ForkInARow(starving.forks); });
    for (std::thread& forker : forkers)
        forker.join();
    // The tick threads went on after the forks.
    const bool went_on = CalledMore(holder, holder.calls.load());
    holder.stop = true;
    holder.engine.Release();
    VokTimerRelease();

    EXPECT_TRUE(went_on);
    for (size_t i = 0; i < longest.size(); ++i) {
        EXPECT_GE(longest[i].count(), 0) << "thread " << i << ": a child did not end with 0";
        EXPECT_LT(longest[i], kForkBound) << "thread " << i << ": longest fork " << longest[i].count() << " ms";
    }
    // Nothing but the engines' routine lines: no call was rejected.
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()), {voktest::text::kMutexCreated});
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkBehindBusyCallback, ::testing::ValuesIn(kStarving),
                         [](const ::testing::TestParamInfo<Starving>& info) { return std::string(info.param.name); });

// A timer callback that releases a second engine joins that engine's tick
// thread, holding its own engine's lock, which a fork prepared meanwhile
// waits for; the fork has paused every tick thread. The one whose engine is
// being released goes on and ends, so the join, the callback and the fork
// all return.
struct ReleasingPair
{
    CVokTimer releasing;
    CVokTimer released;
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
};

void ReleaseTheOther(int, void* context)
{
    ReleasingPair& pair = *static_cast<ReleasingPair*>(context);
    if (pair.entered.exchange(true))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the fork comes meanwhile
    pair.released.Release();
    pair.done = true;
}

TEST(ForkBehindBusyCallback, WhileTheCallbackReleasesAnotherEngine)
{
    voktest::StdoutCapture capture;
    ReleasingPair pair;
    ASSERT_EQ(pair.released.Initialize(2, VTR_10ms), 2);
    ASSERT_EQ(pair.releasing.Initialize(2, VTR_10ms), 2);
    pair.releasing.RegisterTimerCallback(0, ReleaseTheOther, &pair);
    pair.releasing.tf_set(0);
    pair.releasing.tw_set(0, 10);
    ASSERT_TRUE(WaitFor(pair.entered));
    const std::chrono::milliseconds took = ForkInARow(1);
    const bool done = WaitFor(pair.done);
    pair.releasing.Release();

    EXPECT_TRUE(done);
    EXPECT_GE(took.count(), 0) << "the child did not end with 0";
    EXPECT_LT(took, kForkBound) << took.count() << " ms";
    voktest::ExpectLines(voktest::WithoutRoutineLines(capture.Take()),
                         {voktest::text::kMutexCreated, voktest::text::kMutexCreated});
}

// A fork from a callback: the forking thread is the tick thread, and in the
// child it returns from the callback and goes on ticking the same table
// with a lock that works. The child ends itself from a later callback.
struct FromCallback
{
    const char* name;
    bool from_pulse; // else from the timer callback, which holds the lock
};

const FromCallback kFromCallback[] = {{"TimerCallback", false}, {"PulseCallback", true}};

void PrintTo(const FromCallback& from, std::ostream* out)
{
    *out << from.name;
}

constexpr int kChildTicks = 5;

struct CallbackFork
{
    bool from_pulse = false;
    bool in_child = false;
    int parent_ticks = 0;
    int child_ticks = 0;
    Forked result;
    std::atomic<bool> done{false};

    void ForkHere()
    {
        voktest::ForkedChild child;
        if (child.Fork()) {
            in_child = true;
            return; // back into the tick, in the child
        }
        result = child.Wait();
        done = true;
    }
};

CallbackFork g_fork;

} // namespace

// A child that ends itself on the tick thread cannot release that engine,
// and the parent's stacks are gone: the leak checker has nothing to say.
extern "C" int __lsan_is_turned_off()
{
    return g_fork.in_child ? 1 : 0;
}

namespace {

void ForkingTimer(int tnum, void*)
{
    if (g_fork.in_child) {
        // The lock is usable and the table is the parent's.
        if (tf_test(tnum) != 1 || tw_read(tnum) != 0)
            std::exit(kStillInitialised);
        if (VokTimerGetThreadId() != static_cast<pid_t>(syscall(SYS_gettid)))
            std::exit(kWrongThreadId);
        if (++g_fork.child_ticks == kChildTicks)
            std::exit(kChildOk);
    } else if (++g_fork.parent_ticks == 3 && !g_fork.from_pulse) {
        g_fork.ForkHere();
    }
    tw_set(tnum, 10);
}

void ForkingPulse(VokTimerClockPulse, int state, void*)
{
    if (state == 1 && !g_fork.in_child && g_fork.from_pulse && !g_fork.done)
        g_fork.ForkHere();
}

class ForkFromCallback : public ::testing::TestWithParam<FromCallback>
{
};

TEST_P(ForkFromCallback, ChildKeepsTickingTheEngine)
{
    voktest::StdoutCapture capture;
    g_fork.from_pulse = GetParam().from_pulse;
    VokRegisterClockPulseCallback(VTCP_250ms, ForkingPulse, nullptr);
    ASSERT_EQ(VokTimerInit(4, VTR_10ms), 4);
    VokRegisterTimerCallback(0, ForkingTimer, nullptr);
    tf_set(0);
    tw_set(0, 10);
    const bool forked = WaitFor(g_fork.done);
    VokTimerRelease();
    VokUnregisterClockPulseCallback(VTCP_250ms);
    ASSERT_TRUE(forked);
    const Forked& child = g_fork.result;
    EXPECT_TRUE(child.exited_with(kChildOk)) << child.how();
    // exit() on the tick thread cannot release the engine there; its lock's
    // end is written all the same.
    voktest::ExpectLines(child.lines, {"CVokTimer::Release: called on the timer thread, ignored!",
                                       "CLocalMutex::Release: Mutex released."});
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkFromCallback, ::testing::ValuesIn(kFromCallback),
                         [](const ::testing::TestParamInfo<FromCallback>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
