// Failure paths: platform calls made to fail through fault_shim.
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

// Arms one fault at a time with ScopedFault, makes the call that must meet it, then checks the
// return value, the printed lines and the state left behind. Most cases then repeat the call with
// the fault out of scope, to show that a failure does not block a later start. Each output check
// takes the captured lines with it, so the order of calls and checks within a test matters. The
// last two tests load the library in a separate child process, because a failure at load time ends
// the whole process.
extern char** environ;

namespace {

using voktest::ExpectLines;
using voktest::Fault;
using voktest::ScopedFault;
using voktest::StdoutCapture;
using Peer = CVokTimerTestPeer;

// Counts the entries of /proc/self/task, one per thread, the caller included. Tests compare a
// count taken before with one taken after, not with a fixed number. The answer is 0 when the
// directory cannot be opened.
int ThreadsOfProcess()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        // Adds 1 per thread id and 0 for "." and "..", the entries that begin with a dot.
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
    // tf_test also answers 0 for a stopped timer, so in a diagnostic build it is the message that
    // shows the call was rejected.
    engine.tf_set(0);
    EXPECT_EQ(engine.tf_test(0), 0);
    ExpectLines(capture, {voktest::text::NotInitialized("tf_set"), voktest::text::NotInitialized("tf_test")});
}

// A later Initialize works and its thread ticks. The tick thread's first
// line may come before or after the success line.
void ExpectInitializeWorks(CVokTimer& engine, StdoutCapture& capture)
{
    ASSERT_EQ(engine.Initialize(8, VTR_10ms), 8);
    {
        // Timer 7 is the last of the 8 slots. The inner block destroys the probe while the engine
        // is still initialised, before Release.
        voktest::TickProbe probe(engine, 7, VTR_10ms, [](int tick) { return tick < 3; });
        ASSERT_TRUE(probe.WaitDone());
    }
    engine.Release();
    std::vector<std::string> lines = capture.Take();
    // Unregistering prints a line with the same method name, so this one search drops both kinds.
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("RegisterTimerCallback") != std::string::npos; }),
        lines.end());
    std::sort(lines.begin(), lines.end());
    // Compared with sorted lines, so these must stand in sorted order themselves: Initialize,
    // LordOfTheTimers enter, then exit, Release.
    std::vector<std::string> expected;
    if (voktest::kDiagnostic)
        expected = {voktest::text::kSuccess, voktest::text::kThreadEnter, voktest::text::kThreadExit,
                    voktest::text::kTimerReleased};
    EXPECT_EQ(lines, expected);
}

TEST(Fault, ThreadCreateFailsInInitialize)
{
    StdoutCapture capture;
    CVokTimer engine;
    // Drops the constructor's mutex line, so that the next check sees only what Initialize prints.
    capture.Take();
    const int threads = ThreadsOfProcess();
    {
        ScopedFault fault(Fault::ThreadCreate);
        EXPECT_EQ(engine.Initialize(8, VTR_10ms), 0);
        // A pending count of 0 shows the fault was used up; without this check, a 0 from
        // Initialize for some other reason would pass.
        EXPECT_EQ(fault.pending(), 0) << "Initialize never tried to start a thread";
    }
    ExpectLines(capture, {voktest::text::kThreadFailed, voktest::text::kTimerReleased});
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
    ExpectLines(capture, {voktest::text::kThreadFailed, voktest::text::kTimerReleased});
    EXPECT_EQ(tf_test(0), 0);
    ExpectLines(capture, {voktest::text::NotInitialized("tf_test")});
    EXPECT_EQ(VokTimerInit(8, VTR_25ms), 8);
    // The process-wide engine outlives the test, so it is released here and not left initialised
    // for later ones.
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
            // The constructor throws a plain int, which a handler for std::exception would not
            // catch.
            EXPECT_EQ(value, -1);
        }
        EXPECT_EQ(fault.pending(), 0);
    }
    ExpectLines(capture, {voktest::text::kMutexCreateFailed, voktest::text::kEngineMutexFailed});
    CVokTimer engine;
    ExpectLines(capture, {voktest::text::kMutexCreated});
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
    ExpectLines(capture, {voktest::text::kMutexCreateFailed});
    ASSERT_TRUE(mutex.Create(true));
    EXPECT_TRUE(mutex.Lock());
    // The second Lock by the same thread succeeds only because the retried Create made a recursive
    // mutex; each Lock needs its own Unlock.
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(mutex.Unlock());
    ExpectLines(capture, {voktest::text::kMutexCreated});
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
    // Unlike a failed thread start, which prints two lines, a failed allocation leaves Initialize
    // by exception with nothing printed.
    ExpectLines(capture, {});
    EXPECT_EQ(ThreadsOfProcess(), threads);
    ExpectNotInitialised(engine, capture);
    ExpectInitializeWorks(engine, capture);
}

// The C function cannot let the exception reach a C caller: it answers 0,
// as for any failed initialisation.
TEST(Fault, TableAllocationFailsInVokTimerInit)
{
    StdoutCapture capture;
    const int threads = ThreadsOfProcess();
    {
        ScopedFault fault(Fault::ArrayNew);
        EXPECT_EQ(VokTimerInit(0, VTR_10ms), 0);
        EXPECT_EQ(fault.pending(), 0);
    }
    ExpectLines(capture, {});
    EXPECT_EQ(ThreadsOfProcess(), threads);
    EXPECT_EQ(tw_read(0), 0u);
    ExpectLines(capture, {voktest::text::NotInitialized("tw_read")});
    // A count of 0 asks for the default, so the answer is 32 and not the argument.
    EXPECT_EQ(VokTimerInit(0, VTR_10ms), 32);
    VokTimerRelease();
}

TEST(Fault, LibraryLoadsInAChild)
{
    const voktest::ChildRun run = voktest::RunChild({VOKTEST_LOAD_CHILD, VOKTEST_LIBRARY_FILE});
    // WEXITSTATUS has a meaning only after a normal exit, hence the ASSERT first.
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
    const voktest::ChildRun run = voktest::RunChild({VOKTEST_LOAD_CHILD, VOKTEST_LIBRARY_FILE, "fail-mutex"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << ": " << run.out << run.err;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_EQ(run.out, voktest::kDiagnostic
                           ? "CLocalMutex::Create failed!\nCVokTimer::CVokTimer: failed to create mutex!\n"
                           : "");
    // The wording is that of libstdc++'s terminate handler, and 'int' is the type the engine's
    // constructor throws.
    EXPECT_NE(run.err.find("terminate called after throwing an instance of 'int'"), std::string::npos) << run.err;
}

} // namespace
