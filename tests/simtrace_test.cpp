// The trace of the virtual-time library: the value change dump that
// VokSimTraceOpen/Signal/Close write, read back (vcdread.h).
//
// Every case measures from the virtual time at which it opened the trace.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <voktimer/voktimersim.h>

#include "simtrace_c11.h"
#include "vcdread.h"
#include "voktest.h"

namespace {

namespace text = voktest::text;
using voktest::Changes;
using voktest::Dump;
using voktest::ReadDump;
using voktest::Var;

// A file name of the case's own in the temporary directory, removed at the
// end.
struct TempDump
{
    std::string path;
    TempDump() : path(testing::TempDir() + "simtrace_" + std::to_string(getpid()) + ".vcd") {}
    ~TempDump() { std::remove(path.c_str()); }
};

// Starts a timer: flag first, then the word.
void StartTimer(CVokTimer& engine, int tnum, unsigned long word)
{
    engine.tf_set(tnum);
    engine.tw_set(tnum, word);
}

// An engine started after the opening reads 0 from its start and changes at
// its ticks: the flag from the first tick after tf_set, the run out at the
// tick on which the word ends (at once for a flag set with word 0), the
// pulse bit at its half-period. A program signal has its value from
// VokSimTraceSignal on and changes at the first tick after the program
// wrote it; one that takes other values than 0 and 1 is an integer.
TEST(SimTrace, RecordsTimersPulsesAndProgramSignalsAfterEachTick)
{
    TempDump file;
    int motor = 0;
    int state = 0;
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1);
    ASSERT_EQ(VokSimTraceSignal("motor", &motor), 1);
    ASSERT_EQ(VokSimTraceSignal("state", &state), 1);
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(3, VTR_10ms), 3);
    StartTimer(engine, 1, 30);
    engine.tf_set(2);
    ASSERT_EQ(VokTimerAdvance(20), 1);
    motor = 1;
    state = 2;
    ASSERT_EQ(VokTimerAdvance(240), 1);
    state = -1;
    ASSERT_EQ(VokTimerAdvance(10), 1);
    engine.Release();
    VokSimTraceClose();

    const Dump dump = ReadDump(file.path);
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    EXPECT_EQ(dump.timescale, "1 ms");
    EXPECT_EQ(dump.vars.at("engine0.t1_tf").type, "wire");
    EXPECT_EQ(dump.vars.at("engine0.t1_tf").width, 1);
    EXPECT_EQ(dump.vars.at("program.state").type, "integer");
    EXPECT_EQ(dump.vars.at("program.state").width, 32);
    const std::map<std::string, Changes> expected = {
        {"engine0.t0_tf", {{0, "0"}}},
        {"engine0.t0_expired", {{0, "0"}}},
        {"engine0.t1_tf", {{0, "0"}, {10, "1"}}},
        {"engine0.t1_expired", {{0, "0"}, {30, "1"}}},
        {"engine0.t2_tf", {{0, "0"}, {10, "1"}}},
        {"engine0.t2_expired", {{0, "0"}, {10, "1"}}},
        {"engine0.cp_250ms", {{0, "0"}, {250, "1"}}},
        {"engine0.cp_500ms", {{0, "0"}}},
        {"program.motor", {{0, "0"}, {30, "1"}}},
        {"program.state", {{0, "0"}, {30, "10"}, {270, "11111111111111111111111111111111"}}},
    };
    for (const auto& [name, changes] : expected)
        EXPECT_EQ(dump.of(name), changes) << name;
    EXPECT_EQ(dump.vars.size(), 8 + 2 * 3 + 2U);
}

// One scope per engine, in the order of initialisation. An engine that ran
// before the opening is unknown until its first tick after it.
TEST(SimTrace, OneScopePerEngineInTheOrderOfInitialisation)
{
    TempDump file;
    CVokTimer before; // 25 ms, 1 timer
    CVokTimer slow;   // 50 ms, 2 timers
    CVokTimer fast;   // 10 ms, 3 timers
    ASSERT_EQ(before.Initialize(1, VTR_25ms), 1);
    ASSERT_EQ(VokTimerAdvance(5), 1);
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1);
    ASSERT_EQ(slow.Initialize(2, VTR_50ms), 2);
    ASSERT_EQ(fast.Initialize(3, VTR_10ms), 3);
    ASSERT_EQ(VokTimerAdvance(50), 1);
    fast.Release();
    slow.Release();
    before.Release();
    VokSimTraceClose();

    const Dump dump = ReadDump(file.path);
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    std::vector<std::string> timers;
    for (const std::string& name : dump.order) {
        if (name.find("_tf") != std::string::npos)
            timers.push_back(name);
    }
    EXPECT_EQ(timers, (std::vector<std::string>{"engine0.t0_tf", "engine1.t0_tf", "engine1.t1_tf", "engine2.t0_tf",
                                                "engine2.t1_tf", "engine2.t2_tf"}));
    EXPECT_EQ(dump.of("engine0.t0_tf"), (Changes{{0, "x"}, {20, "0"}}));
    EXPECT_EQ(dump.of("engine1.t0_tf"), (Changes{{0, "0"}}));
    EXPECT_EQ(dump.vars.count("program.motor"), 0U);
}

// Two engines, one's callback reading the other's word into a program
// signal: the same run dumps the same changes every time.
struct Readings
{
    CVokTimer slow; // 50 ms
    CVokTimer fast; // 10 ms
    int word = 0;
};

void ReadFastWord(int tnum, void* context)
{
    Readings& run = *static_cast<Readings*>(context);
    run.word = static_cast<int>(run.fast.tw_read(0));
    run.slow.tw_set(tnum, 250);
}

void Rearm75(int tnum, void* context)
{
    static_cast<CVokTimer*>(context)->tw_set(tnum, 75);
}

std::map<std::string, Changes> TraceReadings(const std::string& path)
{
    Readings run;
    EXPECT_EQ(VokSimTraceOpen(path.c_str()), 1);
    EXPECT_EQ(VokSimTraceSignal("word", &run.word), 1);
    EXPECT_EQ(run.slow.Initialize(1, VTR_50ms), 1);
    EXPECT_EQ(run.fast.Initialize(1, VTR_10ms), 1);
    run.slow.RegisterTimerCallback(0, ReadFastWord, &run);
    run.fast.RegisterTimerCallback(0, Rearm75, &run.fast);
    StartTimer(run.slow, 0, 250);
    StartTimer(run.fast, 0, 75);
    EXPECT_EQ(VokTimerAdvance(2000), 1);
    run.slow.Release();
    run.fast.Release();
    VokSimTraceClose();
    const Dump dump = ReadDump(path);
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    return dump.changes;
}

std::string Binary(unsigned int value)
{
    std::string bits;
    do {
        bits.insert(bits.begin(), (value & 1U) != 0 ? '1' : '0');
        value >>= 1;
    } while (value != 0);
    return bits;
}

// At each 250 ms tick of the 50 ms engine (initialised first, so it ticks
// first) the 10 ms engine has ticked up to 10 ms before: its 80 ms cycle
// of 75 ms words leaves 75, 65, ..., 5.
TEST(SimTrace, TheSameRunDumpsTheSameChanges)
{
    TempDump file;
    const std::map<std::string, Changes> first = TraceReadings(file.path);
    Changes expected = {{0, "0"}};
    for (unsigned int k = 1; k <= 8; ++k)
        expected.emplace_back(250 * k, Binary(85 - 10 * k));
    EXPECT_EQ(first.at("program.word"), expected);
    for (int run = 0; run < 20; ++run)
        ASSERT_EQ(TraceReadings(file.path), first) << "run " << run;
}

// Every type a program holds its signals in: a bool is a wire, an unsigned
// long an integer of its width (its top bit too), an atomic int as an int,
// a sampling function's value in 64 bits; a block's Q and ET in one call.
long long Twice(void* context)
{
    return 2LL * *static_cast<const int*>(context);
}

TEST(SimTrace, TakesEveryTypeOfSignalAndABlock)
{
    TempDump file;
    bool lamp = false;
    unsigned long et = 0;
    std::atomic<int> count{0};
    int source = 0;
    struct
    {
        int Q = 0;
        unsigned long ET = 0;
    } block;
    std::optional<voktest::StdoutCapture> capture(std::in_place);
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1);
    EXPECT_EQ(vok::SimTrace("lamp", &lamp), 1);
    EXPECT_EQ(vok::SimTrace("et", &et), 1);
    EXPECT_EQ(vok::SimTrace("count", &count), 1);
    EXPECT_EQ(VokSimTraceSampler("twice", Twice, &source), 1);
    EXPECT_EQ(vok::SimTraceBlock("delay", block), 1);
    EXPECT_EQ(VokSimTraceBlock("delay", &block.Q, &block.ET), 0) << "added twice";
    EXPECT_EQ(VokSimTraceSignal("delay.Q", &source), 0) << "the name of a block's signal";
    EXPECT_EQ(VokSimTraceBlock("bad name", &block.Q, &block.ET), 0);
    EXPECT_EQ(VokSimTraceBlock("x", nullptr, &block.ET), 0);
    EXPECT_EQ(VokSimTraceSignalOf("typeless", &source, VSST_Invalid), 0);
    EXPECT_EQ(VokSimTraceSignalOf("typeless", &source, VSST_Last), 0);
    EXPECT_EQ(VokSimTraceSampler("nothing", nullptr, nullptr), 0);
    voktest::ExpectLines(*capture, {text::SignalTraced("VokSimTraceBlock", "delay.Q"),
                                    text::SignalTraced("VokSimTraceSignal", "delay.Q"),
                                    text::InvalidSignalName("VokSimTraceBlock"), text::NullSignal("VokSimTraceBlock"),
                                    text::InvalidSignalType(VSST_Invalid), text::InvalidSignalType(VSST_Last),
                                    text::kNullSampler});
    capture.reset();
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(1, VTR_10ms), 1);
    lamp = true;
    et = ~0UL;
    count = -2;
    source = 1;
    block.Q = 1;
    block.ET = 250;
    ASSERT_EQ(VokTimerAdvance(10), 1);
    engine.Release();
    VokSimTraceClose();

    const Dump dump = ReadDump(file.path);
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    const std::string ulongBits(8 * sizeof(unsigned long), '1');
    const std::map<std::string, std::pair<Var, Changes>> expected = {
        {"program.lamp", {{"wire", 1}, {{0, "0"}, {10, "1"}}}},
        {"program.et", {{"integer", static_cast<int>(8 * sizeof(unsigned long))}, {{0, "0"}, {10, ulongBits}}}},
        {"program.count", {{"integer", 32}, {{0, "0"}, {10, std::string(31, '1') + "0"}}}},
        {"program.twice", {{"integer", 64}, {{0, "0"}, {10, "10"}}}},
        {"program.delay.Q", {{"wire", 1}, {{0, "0"}, {10, "1"}}}},
        {"program.delay.ET", {{"integer", static_cast<int>(8 * sizeof(unsigned long))}, {{0, "0"}, {10, "11111010"}}}},
    };
    for (const auto& [name, want] : expected) {
        ASSERT_EQ(dump.vars.count(name), 1U) << name;
        EXPECT_EQ(dump.vars.at(name).type, want.first.type) << name;
        EXPECT_EQ(dump.vars.at(name).width, want.first.width) << name;
        EXPECT_EQ(dump.of(name), want.second) << name;
    }
}

// VOK_SIM_TRACE in a C11 program (simtrace_c11.c) takes every supported
// type, const and volatile ones too, as that type, and refuses any other.
TEST(SimTrace, TheC11MacroTakesEveryQualifiedType)
{
    TempDump file;
    voktest::StdoutCapture capture;
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1);
    int other = -1;
    EXPECT_EQ(TraceC11Signals(&other), 13);
    EXPECT_EQ(other, 0) << "a double";
    VokSimTraceClose();
    voktest::ExpectLines(capture, {text::InvalidSignalType(VSST_Invalid)});

    const auto int_bits = [](int value) { return std::bitset<32>(static_cast<unsigned int>(value)).to_string(); };
    const int ulong_width = static_cast<int>(8 * sizeof(unsigned long));
    const std::string ulong_bits(8 * sizeof(unsigned long), '1');
    const std::map<std::string, std::pair<Var, std::string>> expected = {
        {"int", {{"integer", 32}, int_bits(-3)}},
        {"const_int", {{"integer", 32}, int_bits(-4)}},
        {"volatile_int", {{"integer", 32}, int_bits(-5)}},
        {"const_volatile_int", {{"integer", 32}, int_bits(-6)}},
        {"bool", {{"wire", 1}, "1"}},
        {"volatile_bool", {{"wire", 1}, "1"}},
        {"const_volatile_bool", {{"wire", 1}, "1"}},
        {"ulong", {{"integer", ulong_width}, ulong_bits}},
        {"volatile_ulong", {{"integer", ulong_width}, ulong_bits}},
        {"const_volatile_ulong", {{"integer", ulong_width}, ulong_bits}},
        {"atomic", {{"integer", 32}, int_bits(-7)}},
        {"volatile_atomic", {{"integer", 32}, int_bits(-8)}},
        {"const_volatile_atomic", {{"integer", 32}, int_bits(-9)}},
    };
    const Dump dump = ReadDump(file.path);
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    EXPECT_EQ(dump.vars.size(), expected.size());
    for (const auto& [name, want] : expected) {
        const std::string full = "program.c11." + name;
        ASSERT_EQ(dump.vars.count(full), 1U) << full;
        EXPECT_EQ(dump.vars.at(full).type, want.first.type) << full;
        EXPECT_EQ(dump.vars.at(full).width, want.first.width) << full;
        EXPECT_EQ(dump.of(full), (Changes{{0, want.second}})) << full;
    }
}

// Until a condition holds, tick by tick of every engine: the clock stops
// at the tick after which it first held; a bound that passes first leaves
// the clock at the bound and gives 0.
struct Countdown
{
    CVokTimer* engine;
    static int Expired(void* context) { return static_cast<Countdown*>(context)->engine->tw_read(0) == 0; }
};

int Never(void*)
{
    return 0;
}

TEST(SimTrace, AdvanceUntilStopsOnTheTickWhereTheConditionHolds)
{
    CVokTimer slow, fast;
    ASSERT_EQ(slow.Initialize(1, VTR_50ms), 1);
    ASSERT_EQ(fast.Initialize(1, VTR_10ms), 1);
    StartTimer(slow, 0, 120); // runs out on the third 50 ms tick
    Countdown countdown{&slow};
    const unsigned long long start = VokTimerNow();
    EXPECT_EQ(VokTimerAdvanceUntil(Countdown::Expired, &countdown, 1000), 1);
    EXPECT_EQ(VokTimerNow() - start, 150U);
    EXPECT_EQ(VokTimerAdvanceUntil(Countdown::Expired, &countdown, 1000), 1) << "held at once";
    EXPECT_EQ(VokTimerNow() - start, 150U);
    EXPECT_EQ(VokTimerAdvanceUntil(Never, nullptr, 37), 0);
    EXPECT_EQ(VokTimerNow() - start, 187U);
    {
        voktest::StdoutCapture capture; // the engines' threads have entered
        EXPECT_EQ(VokTimerAdvanceUntil(nullptr, nullptr, 10), 0);
        EXPECT_EQ(VokTimerAdvanceUntil(Never, nullptr, static_cast<unsigned long>(-1)), 0) << "past the bound";
        voktest::ExpectLines(capture, {text::kNullCondition, text::InvalidAdvance("VokTimerAdvanceUntil", ULONG_MAX)});
    }
    EXPECT_EQ(VokTimerNow() - start, 187U);
    slow.Release();
    fast.Release();
    EXPECT_EQ(VokTimerAdvanceUntil(Never, nullptr, 500), 0) << "no engine running";
    EXPECT_EQ(VokTimerNow() - start, 687U);
}

// Bad arguments are refused with 0 and change nothing, each with its line
// in the diagnostic file; a second trace cannot open while one is open;
// Close without a trace does nothing.
TEST(SimTrace, BadArgumentsAreRefused)
{
    TempDump file;
    const std::string other = file.path + ".other";
    const std::string missing = "/nonexistent-directory/trace.vcd";
    int value = 1;
    std::optional<voktest::StdoutCapture> capture(std::in_place);
    VokSimTraceClose();
    EXPECT_EQ(VokSimTraceSignal("early", &value), 0);
    EXPECT_EQ(VokSimTraceOpen(nullptr), 0);
    EXPECT_EQ(VokSimTraceOpen(""), 0);
    EXPECT_EQ(VokSimTraceOpen(missing.c_str()), 0);
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1);
    EXPECT_EQ(VokSimTraceOpen(other.c_str()), 0);
    struct stat st;
    EXPECT_NE(stat(other.c_str(), &st), 0) << "the refused Open created its file";
    for (const char* name : {static_cast<const char*>(nullptr), "", "motor on", "tab\t", "$end", "\xc3\xa9t\xc3\xa9"})
        EXPECT_EQ(VokSimTraceSignal(name, &value), 0) << (name != nullptr ? name : "(null)");
    EXPECT_EQ(VokSimTraceSignal("motor", nullptr), 0);
    EXPECT_EQ(VokSimTraceSignal("motor", &value), 1);
    EXPECT_EQ(VokSimTraceSignal("motor", &value), 0);
    EXPECT_EQ(VokSimTraceSignal("lamp.red", &value), 1);
    VokSimTraceClose();
    VokSimTraceClose();
    const std::string signal_fn = "VokSimTraceSignal";
    voktest::ExpectLines(*capture, {text::TraceNotOpen("VokSimTraceClose"), text::TraceNotOpen(signal_fn),
                                    text::kTraceInvalidPath, text::kTraceInvalidPath, text::TraceCannotCreate(missing),
                                    text::kTraceAlreadyOpen, text::InvalidSignalName(signal_fn),
                                    text::InvalidSignalName(signal_fn), text::InvalidSignalName(signal_fn),
                                    text::InvalidSignalName(signal_fn), text::InvalidSignalName(signal_fn),
                                    text::InvalidSignalName(signal_fn), text::NullSignal(signal_fn),
                                    text::SignalTraced(signal_fn, "motor"), text::TraceNotOpen("VokSimTraceClose")});
    capture.reset();

    const Dump dump = ReadDump(file.path);
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    EXPECT_EQ(dump.order, (std::vector<std::string>{"program.motor", "program.lamp.red"}));
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1) << "a closed trace opens again";
    VokSimTraceClose();
    EXPECT_EQ(ReadDump(file.path).order, std::vector<std::string>{});
}

// A dump that cannot be written whole (here the file size limit) leaves an
// empty file, not a part of it that a reader would take for the run.
TEST(SimTrace, AFailedWriteLeavesAnEmptyFile)
{
    TempDump file;
    CVokTimer engine;
    ASSERT_EQ(VokSimTraceOpen(file.path.c_str()), 1);
    ASSERT_EQ(engine.Initialize(1, VTR_50ms), 1);
    ASSERT_EQ(VokTimerAdvance(600000), 1); // 2,400 edges of the 250 ms bit alone
    engine.Release();
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    voktest::StdoutCapture capture;
    VokSimTraceClose();
    voktest::ExpectLines(capture, {text::kTraceWriteFailed});
    signal(SIGXFSZ, previous);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    struct stat st;
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    ASSERT_EQ(VokSimTraceOpen("/dev/full"), 1); // opens, but takes nothing
    VokSimTraceClose();
}

} // namespace
