// Whole-process behaviour: everything that a program linked against the
// library, or loading it at run time, writes on standard output from the
// library's load to the process's end, and which library file it
// maps. The programs are the child programs of child.c and child_static.cpp;
// this test runs them and compares their output. Which file each of them
// records is checked in checks/ (LinkedProgram).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "voktest.h"

extern char** environ;

namespace {

namespace text = voktest::text;

using voktest::ChildRun;
using voktest::kDiagnostic;
using voktest::RunChild;

// Set by tests/CMakeLists.txt for this test program's variant.
const char* const kLibrary = VOKTEST_LIBRARY;
const char* const kChildLinked = VOKTEST_CHILD_LINKED;
const char* const kChildLinkedC11 = VOKTEST_CHILD_LINKED_C11;
const char* const kChildLoading = VOKTEST_CHILD_LOADING;
const char* const kChildStatic = VOKTEST_CHILD_STATIC;

const std::string kCallbackPrefix = "cb: ";

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// One line of the expected output.
struct Expected
{
    enum class Kind { kLibrary, kChild, kStop };
    Kind kind;
    std::string text;
};

// A line of the library: written by the diagnostic file only.
Expected Lib(const std::string& text)
{
    return {Expected::Kind::kLibrary, text};
}

// A line of the child program itself, written with either file.
Expected Own(const std::string& text)
{
    return {Expected::Kind::kChild, "child: " + text};
}

// Not a line: the engine stops here. Callback lines may come anywhere
// before this point and never after it.
const Expected kStop{Expected::Kind::kStop, ""};

// Pointers in the registration lines differ from run to run.
std::string WithoutPointers(const std::string& line)
{
    static const std::regex pointer("0x[0-9a-f]+");
    return std::regex_replace(line, pointer, "0x?");
}

// Compares a child's whole output with the expected lines. The callback
// lines (their number depends on timing) are checked for their place and
// then dropped, and so are the tick thread's start lines, which race with
// the success line of VokTimerInit on the calling thread.
void ExpectOutput(const ChildRun& run, const std::vector<Expected>& expected)
{
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;

    std::vector<std::string> wanted;
    size_t before_stop = SIZE_MAX;
    for (const Expected& line : expected) {
        if (line.kind == Expected::Kind::kStop)
            before_stop = wanted.size();
        else if (line.kind == Expected::Kind::kChild || kDiagnostic)
            wanted.push_back(line.text);
    }

    std::vector<std::string> kept;
    int enters = 0;
    int successes = 0;
    for (const std::string& raw : run.lines()) {
        const std::string line = WithoutPointers(raw);
        if (line.rfind(kCallbackPrefix, 0) == 0) {
            EXPECT_LE(kept.size(), before_stop) << "callback after the engine stopped: " << line;
            continue;
        }
        if (line == text::kThreadEnter) {
            ++enters;
            continue;
        }
        successes += line == text::kSuccess;
        kept.push_back(line);
    }
    EXPECT_EQ(enters, successes) << "one tick thread start line per started engine";
    EXPECT_EQ(kept, wanted);
}

template <typename... Parts> std::vector<Expected> Join(const Parts&... parts)
{
    std::vector<Expected> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

// What start_ticking() in child.c writes: a pulse callback registered before
// VokTimerInit, then a timer called on every tick.
const std::vector<Expected> kTicking = {
    Lib("CVokTimer::RegisterClockPulseCallback:  Clock pulse 250ms: Register callback: 0x?, context: 0x?."),
    Lib(text::kSuccess),
    Own("VokTimerInit(4, VTR_10ms) = 4"),
    Lib("CVokTimer::RegisterTimerCallback: Timer 0 - callback: 0x?, context: 0x?."),
    Own("ticking"),
};

// Release of an initialised engine: the tick thread's last line first.
const std::vector<Expected> kStopping = {kStop, Lib(text::kThreadExit), Lib(text::kTimerReleased)};

enum class Binding { kLinked, kLinkedC11, kLoading };

struct Scenario
{
    const char* name;
    Binding binding;
    // The expected lines after loading, up to the end of the exit handlers
    // that the library's destruction runs among.
    std::vector<Expected> (*lines)();
};

// The engine's end at exit or unload: its lock's line comes last, whatever
// state the engine was in.
const Expected kLockEnd = Lib(text::kMutexReleased);

std::vector<Expected> Idle()
{
    return {Own("main returns"), kLockEnd};
}

std::vector<Expected> ExitRunning()
{
    return Join(kTicking, std::vector<Expected>{Own("main returns")}, kStopping, std::vector<Expected>{kLockEnd});
}

std::vector<Expected> ExitReleased()
{
    return Join(kTicking, kStopping, std::vector<Expected>{Own("released"), Own("main returns"), kLockEnd});
}

// An exit handler registered after loading uses the engine before the
// library destroys it, and leaves it initialised again.
std::vector<Expected> LateUser()
{
    return Join(kTicking, std::vector<Expected>{Own("main returns"), Own("late user: tf_test(0) = 1")}, kStopping,
                std::vector<Expected>{
                    Own("late user: released"),
                    Lib(voktest::text::NotInitialized("tf_test")),
                    Own("late user: tf_test(0) = 0"),
                    Own("late user: cp_test(VTCP_250ms) = 0"),
                    Lib(voktest::text::PulseUnregistered(VTCP_250ms)),
                    Lib(text::kSuccess),
                    Own("late user: VokTimerInit(2, VTR_50ms) = 2"),
                    Lib(text::kThreadExit),
                    Lib(text::kTimerReleased),
                    kLockEnd,
                });
}

// Exactly one voktimer file is mapped, and it is this variant's.
std::vector<Expected> Which()
{
    return {Own("mapped " + RealPath(kLibrary)), Own("main returns"), kLockEnd};
}

std::vector<Expected> Unload()
{
    return {Own("unloading"), kLockEnd, Own("unloaded"), Own("main returns")};
}

std::vector<Expected> UnloadRunning()
{
    return Join(kTicking, std::vector<Expected>{Own("unloading")}, kStopping,
                std::vector<Expected>{kLockEnd, Own("unloaded"), Own("main returns")});
}

// Round after round, dlclose ends the engine of that load and the next
// dlopen makes a new one; child.c's kRounds.
constexpr int kRounds = 3;

std::vector<Expected> Rounds(bool ticking)
{
    std::vector<Expected> lines;
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0)
            lines = Join(lines, std::vector<Expected>{Own("loading"), Lib(text::kMutexCreated), Own("loaded")});
        if (ticking)
            lines = Join(lines, kTicking);
        lines = Join(lines, std::vector<Expected>{Own("unloading")});
        if (ticking)
            lines = Join(lines, kStopping);
        lines = Join(lines, std::vector<Expected>{kLockEnd, Own("unloaded")});
    }
    return Join(lines, std::vector<Expected>{Own("main returns")});
}

std::vector<Expected> UnloadRounds()
{
    return Rounds(false);
}

std::vector<Expected> UnloadRunningRounds()
{
    return Rounds(true);
}

class ChildScenario : public testing::TestWithParam<Scenario>
{
};

TEST_P(ChildScenario, WritesTheseLines)
{
    const Scenario& scenario = GetParam();
    std::vector<std::string> args;
    std::vector<Expected> expected;
    switch (scenario.binding) {
    case Binding::kLinked:
    case Binding::kLinkedC11:
        args = {scenario.binding == Binding::kLinked ? kChildLinked : kChildLinkedC11, scenario.name};
        // The library is loaded before main begins.
        expected = Join(std::vector<Expected>{Lib(text::kMutexCreated)}, scenario.lines());
        break;
    case Binding::kLoading:
        args = {kChildLoading, scenario.name, kLibrary};
        expected =
            Join(std::vector<Expected>{Own("loading"), Lib(text::kMutexCreated), Own("loaded")}, scenario.lines(),
                 // Registered before loading, so it runs after the
                 // library's destruction at exit.
                 std::vector<Expected>{Own("exit handlers done")});
        break;
    }
    ExpectOutput(RunChild(args, voktest::ChildStderr::kPassThrough), expected);
}

const Scenario kScenarios[] = {
    {"idle", Binding::kLinked, Idle},
    {"exit-running", Binding::kLinked, ExitRunning},
    {"exit-released", Binding::kLinked, ExitReleased},
    {"late-user", Binding::kLinked, LateUser},
    {"which", Binding::kLinked, Which},
    {"idle", Binding::kLinkedC11, Idle},
    {"exit-running", Binding::kLinkedC11, ExitRunning},
    {"idle", Binding::kLoading, Idle},
    {"unload", Binding::kLoading, Unload},
    {"unload-running", Binding::kLoading, UnloadRunning},
    {"unload-rounds", Binding::kLoading, UnloadRounds},
    {"unload-running-rounds", Binding::kLoading, UnloadRunningRounds},
    {"exit-running", Binding::kLoading, ExitRunning},
    {"exit-released", Binding::kLoading, ExitReleased},
    {"late-user", Binding::kLoading, LateUser},
    {"which", Binding::kLoading, Which},
};

// The name that the test list shows for a case; gtest_discover_tests puts
// it into the CTest name.
std::string NameOf(Binding binding, const char* scenario)
{
    std::string name = binding == Binding::kLinked ? "Linked_" : binding == Binding::kLinkedC11 ? "C11_" : "Loading_";
    for (const char* c = scenario; *c != '\0'; ++c)
        name += *c == '-' ? '_' : *c;
    return name;
}

std::string NameOf(const Scenario& scenario)
{
    return NameOf(scenario.binding, scenario.name);
}

std::ostream& operator<<(std::ostream& out, const Scenario& scenario)
{
    return out << NameOf(scenario);
}

INSTANTIATE_TEST_SUITE_P(, ChildScenario, testing::ValuesIn(kScenarios), voktest::CaseName());

// A static object of the program is constructed after the library is loaded
// and destroyed before the library's engine, so it may use the C functions
// in its constructor and its destructor; so may the exit handler that it
// registers, which runs after it. The engine's end comes after them all.
TEST(StaticObject, UsesTheEngineFromConstructorAndDestructor)
{
    ExpectOutput(RunChild({kChildStatic}, voktest::ChildStderr::kPassThrough),
                 {
                     Lib(text::kMutexCreated),
                     Lib(text::kSuccess),
                     Own("static user: VokTimerInit(2, VTR_10ms) = 2"),
                     Own("main returns"),
                     Own("static user: tf_test(1) = 1"),
                     Lib(text::kThreadExit),
                     Lib(text::kTimerReleased),
                     Lib(voktest::text::NotInitialized("tf_test")),
                     Own("static user: after VokTimerRelease, tf_test(1) = 0"),
                     Lib(voktest::text::NotInitialized("tf_test")),
                     Own("last user: tf_test(1) = 0"),
                     Lib(text::kSuccess),
                     Own("last user: VokTimerInit(2, VTR_25ms) = 2"),
                     Own("last user: tf_test(1) = 1"),
                     Lib(text::kThreadExit),
                     Lib(text::kTimerReleased),
                     kLockEnd,
                 });
}

// The end at exit or unload while a timer callback slower than the tick
// keeps it catching up (child.c's start_overloaded: 300 ms a call, re-armed
// with 10 ms): the release gets the lock after the callback in progress and
// the thread ends with the tick in progress, so only a few callbacks end
// after the end began. Before the hand-over of the lock, the end waited
// seconds, often for ever.
struct Overloaded
{
    const char* name;
    Binding binding;
    const char* end_begins; // the child's line after which the end begins
    std::vector<Expected> (*lines)();
};

// What start_overloaded() in child.c writes.
const std::vector<Expected> kOverloaded = {
    Lib(text::kSuccess),
    Own("VokTimerInit(4, VTR_10ms) = 4"),
    Lib("CVokTimer::RegisterTimerCallback: Timer 1 - callback: 0x?, context: 0x?."),
    Own("overloaded"),
};

std::vector<Expected> ExitOverloaded()
{
    return Join(kOverloaded, std::vector<Expected>{Own("main returns")}, kStopping, std::vector<Expected>{kLockEnd});
}

std::vector<Expected> UnloadOverloaded()
{
    return Join(kOverloaded, std::vector<Expected>{Own("unloading")}, kStopping,
                std::vector<Expected>{kLockEnd, Own("unloaded"), Own("main returns")});
}

const Overloaded kOverloadedEnds[] = {
    {"exit-overloaded", Binding::kLinked, "main returns", ExitOverloaded},
    {"exit-overloaded", Binding::kLoading, "main returns", ExitOverloaded},
    {"unload-overloaded", Binding::kLoading, "unloading", UnloadOverloaded},
};

void PrintTo(const Overloaded& overloaded, std::ostream* out)
{
    *out << NameOf(overloaded.binding, overloaded.name);
}

class OverloadedEnd : public testing::TestWithParam<Overloaded>
{
};

TEST_P(OverloadedEnd, ComesAfterTheTickInProgress)
{
    // The callback in progress, the next one when the end came between two,
    // and one more for a loaded machine that did not run the exiting thread
    // for a while; a starved end often sees dozens.
    constexpr int kMostCallbacks = 3;
    const Overloaded& overloaded = GetParam();
    const bool loading = overloaded.binding == Binding::kLoading;
    std::vector<std::string> args = {loading ? kChildLoading : kChildLinked, overloaded.name};
    std::vector<Expected> expected = {Lib(text::kMutexCreated)};
    if (loading) {
        args.push_back(kLibrary);
        expected = {Own("loading"), Lib(text::kMutexCreated), Own("loaded")};
    }
    expected = Join(expected, overloaded.lines());
    if (loading)
        expected.push_back(Own("exit handlers done"));
    const ChildRun run = RunChild(args, voktest::ChildStderr::kPassThrough);
    ExpectOutput(run, expected);

    const std::vector<std::string> lines = run.lines();
    const auto begins = std::find(lines.begin(), lines.end(), std::string("child: ") + overloaded.end_begins);
    ASSERT_NE(begins, lines.end());
    const auto after =
        std::count_if(begins, lines.end(), [](const std::string& line) { return line.rfind(kCallbackPrefix, 0) == 0; });
    EXPECT_LE(after, kMostCallbacks);
}

INSTANTIATE_TEST_SUITE_P(, OverloadedEnd, testing::ValuesIn(kOverloadedEnds),
                         [](const testing::TestParamInfo<Overloaded>& info) {
                             return NameOf(info.param.binding, info.param.name);
                         });

} // namespace
