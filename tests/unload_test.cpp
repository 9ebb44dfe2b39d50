// dlclose while another thread's call is in flight: the end waits for it.
// The loading child of child.c unloads the file round after round while a
// thread calls tf_test(0) until the end rejects it, and while a timer
// callback holds the lock, so that the thread's call waits behind it when
// the end begins; it then runs in the library's code and reads its data
// (the rejection's line) until it returns. Before the end waited for the
// calls in flight, these runs ended with SIGSEGV within a few rounds: the
// caller blocked in the engine's lock, or writing its line, in the
// unmapped file. Its busy caller is the load of the machine, so it runs
// under the overload tests' lock.
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "voktest.h"

namespace {

namespace text = voktest::text;

// Set by tests/CMakeLists.txt for this test program's variant.
const char* const kLibrary = VOKTEST_LIBRARY;
const char* const kChildLoading = VOKTEST_CHILD_LOADING;

// child.c's kInFlightRounds.
constexpr int kInFlightRounds = 15;

// The lines of one round's engine: its lock, its start and end, the slow
// callback's registration, and the rejection of the caller's last call.
bool IsRoundLine(const std::string& line)
{
    static const std::set<std::string> kLines = {
        text::kMutexCreated,
        text::kSuccess,
        text::kThreadEnter,
        text::kThreadExit,
        text::kTimerReleased,
        text::kMutexReleased,
        text::NotInitialized("tf_test"),
    };
    static const std::regex kRegistration("CVokTimer::RegisterTimerCallback: Timer 1 - callback: 0x[0-9a-f]+, "
                                          "context: \\(nil\\)\\.");
    return kLines.count(line) != 0 || std::regex_match(line, kRegistration);
}

TEST(Unload, WaitsForTheCallInFlight)
{
    const voktest::ChildRun run =
        voktest::RunChild({kChildLoading, "unload-in-flight", kLibrary}, voktest::ChildStderr::kPassThrough);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;
    std::vector<std::string> own;
    int rejected = 0;
    for (const std::string& line : run.lines()) {
        if (line.rfind("child: ", 0) == 0) {
            own.push_back(line);
            continue;
        }
        EXPECT_TRUE(voktest::kDiagnostic && IsRoundLine(line)) << "[" << line << "]";
        rejected += line == text::NotInitialized("tf_test");
    }
    std::vector<std::string> expected;
    for (int round = 0; round < kInFlightRounds; ++round) {
        if (round > 0)
            expected.insert(expected.end(), {"child: loading", "child: loaded"});
        expected.insert(expected.end(), {"child: unloading", "child: unloaded"});
    }
    expected.insert(expected.end(), {"child: main returns", "child: exit handlers done"});
    expected.insert(expected.begin(), {"child: loading", "child: loaded"});
    EXPECT_EQ(own, expected);
    EXPECT_EQ(rejected, voktest::kDiagnostic ? kInFlightRounds : 0) << "one rejected call per round";
}

} // namespace
