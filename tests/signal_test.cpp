// Signals and the tick thread: it starts with every signal blocked, so the
// program's signals go to the program's threads (handlers, sigwait,
// signalfd) and never end the process through it; it has its own name. The
// caller's mask is left as it was.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "forked.h"
#include "voktest.h"

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the tick thread
using Peer = CVokTimerTestPeer;
using voktest::StdoutCapture;

sigset_t CurrentMask()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

// Every signal that a thread can block: SIGKILL and SIGSTOP cannot be, and
// the C library keeps the signals between SIGSYS and SIGRTMIN for itself.
// Under qemu-user the last two real-time signals are the emulator's own,
// which no thread of the program can block: they are left out there.
std::string UnblockedSignals(const sigset_t& mask)
{
    std::string unblocked;
    for (int signal = 1; signal <= SIGSYS; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP && !sigismember(&mask, signal))
            unblocked += std::string(" ") + strsignal(signal);
    const int last = voktest::UnderQemuUser() ? SIGRTMAX - 2 : SIGRTMAX;
    for (int signal = SIGRTMIN; signal <= last; ++signal)
        if (!sigismember(&mask, signal))
            unblocked += " SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    return unblocked;
}

TEST(TickThread, StartsWithEverySignalBlockedAndItsName)
{
    StdoutCapture capture;
    CVokTimer engine;
    sigset_t before = CurrentMask();
    sigaddset(&before, SIGUSR2); // an unusual mask, to see that it stays
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    const sigset_t after = CurrentMask();
    std::string unblocked = "not seen";
    char name[16] = {};
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int) {
        unblocked = UnblockedSignals(CurrentMask());
        pthread_getname_np(pthread_self(), name, sizeof name);
        return false;
    });
    ASSERT_TRUE(probe.WaitDone());
    engine.Release();
    EXPECT_EQ(unblocked, "");
    EXPECT_STREQ(name, "voktimer");
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << "signal " << signal;
    sigdelset(&before, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A program that blocks SIGTERM after starting the library and takes it
// synchronously gets it: the tick thread does not take its default action.
enum class Receiver { kSigwait, kSignalfd };

struct WaitCase
{
    const char* name;
    Receiver receiver;
};

const WaitCase kWaitCases[] = {{"Sigwait", Receiver::kSigwait}, {"Signalfd", Receiver::kSignalfd}};

void PrintTo(const WaitCase& wait_case, std::ostream* out)
{
    *out << wait_case.name;
}

class TickThreadSignals : public ::testing::TestWithParam<WaitCase>
{
};

int ReceiveTerm(Receiver receiver)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    kill(getpid(), SIGTERM); // process-directed: any thread that does not block it may take it
    int received = 0;
    if (receiver == Receiver::kSigwait) {
        sigwait(&term, &received);
    } else {
        const int fd = signalfd(-1, &term, 0);
        signalfd_siginfo info = {};
        if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            received = static_cast<int>(info.ssi_signo);
        close(fd);
    }
    return received == SIGTERM ? 0 : 1;
}

TEST_P(TickThreadSignals, ProgramThatBlocksSigtermReceivesIt)
{
    const Receiver receiver = GetParam().receiver;
    const voktest::Forked child = voktest::RunForked([receiver] {
        if (VokTimerInit(2, VTR_10ms) != 2)
            return 2;
        // Give the tick thread time to be asleep, where a signal would land.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int result = ReceiveTerm(receiver);
        VokTimerRelease();
        return result;
    });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
    voktest::ExpectLines(child.lines,
                         {
                             voktest::kDiagnostic ? child.lines.at(0) : "", // success and thread enter,
                             voktest::kDiagnostic ? child.lines.at(1) : "", // in no fixed order
                             "CVokTimer::LordOfTheTimers: thread exit.",
                             "CVokTimer::Release: Timer released.",
                             "CLocalMutex::Release: Mutex released.",
                         });
}

INSTANTIATE_TEST_SUITE_P(TickThread, TickThreadSignals, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

std::atomic<long> g_handled{0};
std::atomic<long> g_handled_on_tick_thread{0};
std::atomic<pid_t> g_tick_tid{0};

void OnSignal(int)
{
    g_handled.fetch_add(1, std::memory_order_relaxed);
    if (gettid() == g_tick_tid.load(std::memory_order_relaxed))
        g_handled_on_tick_thread.fetch_add(1, std::memory_order_relaxed);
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

// A storm of process-directed signals, handled by the program's threads,
// leaves the tick punctual: no tick comes before its deadline, none is
// lost, and the handler never runs on the tick thread. The reference
// instant is taken before Initialize, so it is never later than the start.
TEST(TickThread, SignalStormIsHandledByTheProgramsThreads)
{
    constexpr int kTicks = 100;
    constexpr auto kInterval = std::chrono::milliseconds(10);
    ScopedHandler handler(SIGUSR1);
    std::optional<StdoutCapture> capture(std::in_place);
    CVokTimer engine;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        while (!stop.load()) {
            kill(getpid(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int early = 0;
    std::string first_early;
    unsigned long long last_tick = 0;
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int tick) {
        if (tick == 1)
            g_tick_tid = gettid();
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
    EXPECT_EQ(g_handled_on_tick_thread.load(), 0);
    // ThreadSanitizer runs a handler only at its next safe point and merges
    // the signals that arrived meanwhile, so expect one per tick or so.
    EXPECT_GE(g_handled.load(), kTicks / 2) << "the storm hardly reached the program";
    std::fprintf(stderr, "[signals] %ld handled during %llu ticks\n", g_handled.load(), last_tick);
}

} // namespace
