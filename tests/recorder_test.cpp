// The flight recorder (VokRecordStart ... VokRecordDump): the samples after
// each tick's last callback, the ring of the last ones, the trigger that
// freezes it, the dump read back (vcdread.h), and its refusals. Built for
// every variant and, with VOKTEST_VIRTUAL_TIME, against the virtual-time
// file, where the ticks and their times are exact.
//
// The program's signals are written from a probe's timer callback on the
// tick thread (TickProbe): sample k after the probe's start holds what
// tick k wrote, whatever the load.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(VOKTEST_VIRTUAL_TIME)
#include <voktimer/voktimersim.h>
#endif

#include "forked.h"
#include "vcdread.h"
#include "voktest.h"

namespace {

using voktest::Changes;
using voktest::Dump;
using voktest::ReadDump;
using voktest::StdoutCapture;
namespace text = voktest::text;

constexpr int kProbeTimer = 0;

// A file name of the case's own in the temporary directory, removed at the
// end.
struct TempFile
{
    std::string path;
    explicit TempFile(const std::string& name = "rec")
        : path(testing::TempDir() + "recorder_" + name + "_" + std::to_string(getpid()) + ".vcd")
    {
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// Runs body(tick) on the engine's tick thread for ticks 1 to count.
bool RunTicks(CVokTimer& engine, int count, const std::function<void(int)>& body)
{
    voktest::TickProbe probe(engine, kProbeTimer, VTR_10ms, [&](int tick) {
        body(tick);
        return tick < count;
    });
#if defined(VOKTEST_VIRTUAL_TIME)
    VokTimerAdvance(10UL * static_cast<unsigned long>(count + 1));
#endif
    return probe.WaitDone();
}

// The values of a program signal, as integers, from the samples after the
// probe's start (value 0 before its first write is left out).
std::vector<long long> ValuesOf(const Dump& dump, const std::string& name)
{
    std::vector<long long> values;
    for (const auto& change : dump.of(name)) {
        if (change.second != "x" && change.second != "0")
            values.push_back(std::stoll(change.second, nullptr, 2));
    }
    return values;
}

std::vector<long long> Range(long long first, long long last)
{
    std::vector<long long> values;
    for (long long v = first; v <= last; ++v)
        values.push_back(v);
    return values;
}

// An engine with a recorder of `samples` samples and the integer `counter`
// that the probe sets to the tick number.
struct Recording
{
    CVokTimer engine;
    int counter = 0;
    TempFile file;

    explicit Recording(unsigned int samples, unsigned int every = 1)
    {
        EXPECT_EQ(engine.RecordStart(samples, 8, every), 1);
        EXPECT_EQ(engine.RecordSignal("counter", &counter, VSST_Int), 1);
        EXPECT_EQ(engine.Initialize(4, VTR_10ms), 4);
    }
    ~Recording() { engine.Release(); }

    // Ticks 1 to count; the last one's sample is a trigger, which (as
    // armed at first) freezes the ring, so that the ticks that follow
    // until the dump change nothing in it.
    bool Run(
        int count, const std::function<void(int)>& more = [](int) {})
    {
        return RunTicks(engine, count, [&](int tick) {
            counter = tick;
            more(tick);
            if (tick == count)
                engine.RecordTrigger();
        });
    }
    // Once the ring is frozen: the trigger's sample may still be to come.
    Dump Read()
    {
#if defined(VOKTEST_VIRTUAL_TIME)
        for (int tick = 0; tick < 100 && engine.RecordState() != 3; ++tick)
            VokTimerAdvance(10);
#endif
        EXPECT_TRUE(voktest::Eventually([&] { return engine.RecordState() == 3; }));
        EXPECT_EQ(engine.RecordDump(file.path.c_str()), 1);
        return ReadDump(file.path);
    }
};

// Every tick is sampled after its callbacks: the counter's values are those
// of every tick, none lost or doubled; the engine's rows are there too, the
// probe's flag set and its word run out, and the tick's figures.
TEST(Recorder, SamplesEveryTickAfterItsCallbacks)
{
    Recording rec(64);
    ASSERT_TRUE(rec.Run(20));
    const Dump dump = rec.Read();
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    EXPECT_EQ(dump.timescale, "1 us");
    EXPECT_EQ(ValuesOf(dump, "program.counter"), Range(1, 20));
    EXPECT_EQ(dump.vars.at("program.counter").type, "integer");
    for (const char* row : {"engine0.cp_250ms", "engine0.cp_10000ms", "engine0.t0_tf", "engine0.t3_expired",
                            "engine0.lateness_ns", "engine0.work_ns", "engine0.overrun"})
        EXPECT_EQ(dump.vars.count(row), 1U) << row;
    EXPECT_EQ(dump.vars.count("engine0.t4_tf"), 0U);
    ASSERT_FALSE(dump.of("engine0.t0_tf").empty());
    EXPECT_EQ(dump.of("engine0.t0_tf").back().second, "1");
    EXPECT_EQ(dump.of("engine0.t1_tf").back().second, "0");
}

// The ring keeps the last N samples; every n-th tick is one sample.
TEST(Recorder, KeepsTheLastSamplesOfEveryNthTick)
{
    {
        Recording rec(8);
        ASSERT_TRUE(rec.Run(30));
        EXPECT_EQ(ValuesOf(rec.Read(), "program.counter"), Range(23, 30));
    }
    // The trigger on tick 30 waits for the next sample, with the counter
    // still at 30.
    Recording rec(100, 5);
    ASSERT_TRUE(rec.Run(30));
    const std::vector<long long> values = ValuesOf(rec.Read(), "program.counter");
    ASSERT_GE(values.size(), 5U);
    EXPECT_EQ(values.back(), 30);
    for (size_t i = 1; i + 1 < values.size(); ++i)
        EXPECT_EQ(values[i] - values[i - 1], 5) << i;
}

struct TriggerCase : voktest::Named
{
    VokRecordCondition condition;
    long long value;
    bool by_call;
};

class Trigger : public testing::TestWithParam<TriggerCase>
{
};

// The fault input rises on tick 10 (as 0 -> 7 -> 7 ... -> 0 on tick 15):
// the trigger is the sample of that tick, the ring freezes 3 samples later
// and keeps the 8 up to there.
TEST_P(Trigger, FreezesTheRingAfterTheChosenSamples)
{
    const TriggerCase& c = GetParam();
    Recording rec(8);
    int fault = 0;
    ASSERT_EQ(rec.engine.RecordSignal("fault", &fault, VSST_Int), 1);
    ASSERT_EQ(rec.engine.RecordArm("fault", c.condition, c.value, 3), 1);
    EXPECT_EQ(rec.engine.RecordState(), 1);
    ASSERT_TRUE(rec.Run(20, [&](int tick) {
        fault = tick >= 10 && tick < 15 ? 7 : 0;
        if (c.by_call && tick == (c.condition == VRC_Falling ? 15 : 10))
            rec.engine.RecordTrigger();
    }));
    EXPECT_EQ(rec.engine.RecordState(), 3);
    const long long trigger = c.condition == VRC_Falling ? 15 : 10;
    EXPECT_EQ(ValuesOf(rec.Read(), "program.counter"), Range(trigger + 3 - 7, trigger + 3));
    // Arming again records again.
    ASSERT_EQ(rec.engine.RecordArm(nullptr, VRC_Call, 0, 0), 1);
    EXPECT_EQ(rec.engine.RecordState(), 1);
    ASSERT_TRUE(rec.Run(3));
    EXPECT_EQ(ValuesOf(rec.Read(), "program.counter").back(), 3);
}

const TriggerCase kTriggerCases[] = {
    {{"Rising"}, VRC_Rising, 0, false},
    {{"Falling"}, VRC_Falling, 0, false},
    {{"Value"}, VRC_Value, 7, false},
    {{"Call"}, VRC_Call, 0, true},
};

INSTANTIATE_TEST_SUITE_P(, Trigger, testing::ValuesIn(kTriggerCases), voktest::CaseName());

// Every type of signal, a sampler and a block, as the virtual-time trace
// takes them; a signal registered later is unknown before its first sample.
TEST(Recorder, TakesEveryTypeOfSignalAndABlock)
{
    Recording rec(256);
    bool flag = false;
    unsigned long word = 0;
    std::atomic<int> shared{0};
    struct
    {
        int Q = 0;
        unsigned long ET = 0;
    } block;
    static std::atomic<long long> sampled{0};
    ASSERT_EQ(rec.engine.RecordSignal("flag", &flag, VSST_Bool), 1);
    ASSERT_EQ(rec.engine.RecordSignal("word", &word, VSST_ULong), 1);
    ASSERT_EQ(rec.engine.RecordSignal("shared", &shared, VSST_AtomicInt), 1);
    ASSERT_EQ(rec.engine.RecordBlock("delay", &block.Q, &block.ET), 1);
    ASSERT_TRUE(rec.Run(4, [&](int tick) {
        flag = tick % 2 == 0;
        word = 1000UL * static_cast<unsigned long>(tick);
        shared = -tick;
        block.Q = tick >= 3;
        block.ET = 10UL * static_cast<unsigned long>(tick);
        sampled = 1LL << 40;
    }));
    ASSERT_EQ(rec.engine.RecordSampler(
                  "sampled", [](void*) { return sampled.load(); }, nullptr),
              1);
    ASSERT_EQ(rec.engine.RecordArm(nullptr, VRC_Call, 0, 0), 1);
    ASSERT_TRUE(rec.Run(1));
    rec.engine.Release();
    const Dump dump = rec.Read();
    EXPECT_EQ(dump.faults, std::vector<std::string>{});
    EXPECT_EQ(dump.vars.at("program.flag").type, "wire");
    EXPECT_EQ(dump.vars.at("program.word").width, static_cast<int>(8 * sizeof(unsigned long)));
    EXPECT_EQ(dump.vars.at("program.sampled").width, 64);
    EXPECT_EQ(dump.vars.at("program.delay.Q").type, "wire");
    EXPECT_EQ(ValuesOf(dump, "program.word"), (std::vector<long long>{1000, 2000, 3000, 4000}));
    EXPECT_EQ(ValuesOf(dump, "program.delay.ET"), (std::vector<long long>{10, 20, 30, 40}));
    EXPECT_EQ(ValuesOf(dump, "program.shared").front(), 0xFFFFFFFFLL);
    EXPECT_EQ(dump.of("program.sampled").front().second, "x");
    EXPECT_EQ(ValuesOf(dump, "program.sampled"), std::vector<long long>{1LL << 40});
}

// A dump on another thread while the tick goes on, while the recorder is
// stopped and started again with its signals registered anew, and while
// the engine is released and initialised again: every dump is whole ticks,
// so the two signals that each tick writes alike never differ in one. (A
// block's two signals are registered in one call: no tick comes between.)
TEST(Recorder, ADumpRacingTicksAndRegistrationsIsNeverTorn)
{
    CVokTimer engine;
    struct
    {
        int Q = 0;
        unsigned long ET = 0;
    } pair;
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::vector<std::string> torn;
    TempFile file("race");
    auto start = [&] {
        EXPECT_EQ(engine.RecordStart(16, 2, 1), 1);
        EXPECT_EQ(engine.RecordBlock("pair", &pair.Q, &pair.ET), 1);
    };
    start();
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    std::thread dumper([&] {
        while (!stop) {
            if (engine.RecordDump(file.path.c_str()) != 1)
                continue;
            ++dumps;
            const Dump dump = ReadDump(file.path);
            if (!dump.faults.empty() || dump.of("program.pair.Q") != dump.of("program.pair.ET"))
                torn.push_back("a dump with a torn tick");
        }
    });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(RunTicks(engine, 8, [&](int tick) {
            pair.Q = round * 100 + tick;
            pair.ET = static_cast<unsigned long>(pair.Q);
        }));
        engine.RecordStop();
        start();
        engine.Release();
        ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    }
    EXPECT_TRUE(voktest::Eventually([&] { return dumps > 0; }));
    stop = true;
    dumper.join();
    engine.Release();
    EXPECT_EQ(torn, std::vector<std::string>{});
}

// A process that ends while another thread dumps, and while the engine
// ticks into its recorder, ends normally: the exit releases the engine, and
// the recorder's memory stays for the dump still copying it.
TEST(Recorder, AnExitDuringADumpNeitherCrashesNorHangs)
{
    // The path outlives every static object of the child: the dumping
    // thread goes on through the exit.
    static char path[512];
    const TempFile file("exit");
    std::snprintf(path, sizeof path, "%s", file.path.c_str());
    const voktest::Forked child = voktest::RunForked([] {
        static int value = 0;
        if (VokRecordStart(64, 1, 1) != 1 || VokRecordSignal("value", &value, VSST_Int) != 1 ||
            VokTimerInit(2, VTR_10ms) != 2)
            return 1;
        std::thread([] {
            for (;;)
                VokRecordDump(path);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 0;
    });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
}

// A forked child's ring starts empty and records on; the parent's stays.
TEST(Recorder, AForkedChildStartsWithAnEmptyRing)
{
    Recording rec(16);
    ASSERT_TRUE(rec.Run(5));
    const voktest::Forked child = voktest::RunForked([&] {
        TempFile file("child");
        if (rec.engine.RecordState() != 1 || rec.engine.RecordDump(file.path.c_str()) != 1)
            return 1;
        const Dump dump = ReadDump(file.path);
        return dump.faults.empty() && dump.of("program.counter").size() == 1 &&
                       dump.of("program.counter").front().second == "x"
                   ? 0
                   : 2;
    });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
    EXPECT_EQ(ValuesOf(rec.Read(), "program.counter"), Range(1, 5));
}

// A dump to a path that cannot be written is refused with errno and a line,
// and leaves the ring as it was; on the tick thread a dump is refused.
TEST(Recorder, ADumpThatCannotBeWrittenIsRefusedWithItsReason)
{
    Recording rec(16);
    ASSERT_TRUE(rec.Run(3));
    rec.engine.Release();
    const std::string nowhere = "/nonexistent-dir/x.vcd";
    int refused_errno = 0;
    {
        StdoutCapture capture;
        errno = 0;
        EXPECT_EQ(rec.engine.RecordDump(nowhere.c_str()), 0);
        refused_errno = errno;
        voktest::ExpectLines(capture, {text::RecordCannotWrite(nowhere, ENOENT)});
    }
    EXPECT_EQ(refused_errno, ENOENT);
    EXPECT_EQ(ValuesOf(rec.Read(), "program.counter"), Range(1, 3));

    ASSERT_EQ(rec.engine.Initialize(4, VTR_10ms), 4);
    int on_tick = -1, on_tick_errno = 0;
    StdoutCapture capture;
    ASSERT_TRUE(RunTicks(rec.engine, 1, [&](int) {
        on_tick = rec.engine.RecordDump(rec.file.path.c_str());
        on_tick_errno = errno;
    }));
    EXPECT_EQ(on_tick, 0);
    EXPECT_EQ(on_tick_errno, EDEADLK);
    const std::vector<std::string> lines = voktest::WithoutRoutineLines(capture.Take());
    voktest::ExpectLines(lines, {text::kRecordDumpOnTickThread});
}

// Every refusal of the process-wide engine's functions changes nothing and
// has its line; the accepted calls have theirs.
TEST(Recorder, BadCallsAreRefusedWithTheirLines)
{
    int v = 0;
    int q = 0;
    unsigned long et = 0;
    StdoutCapture capture;
    EXPECT_EQ(VokRecordSignal("v", &v, VSST_Int), 0);
    EXPECT_EQ(VokRecordArm(nullptr, VRC_Call, 0, 0), 0);
    EXPECT_EQ(VokRecordState(), 0);
    EXPECT_EQ(VokRecordDump("/tmp/never.vcd"), 0);
    EXPECT_EQ(VokRecordStart(0, 1, 1), 0);
    EXPECT_EQ(VokRecordStart(1, 1, 0), 0);
    EXPECT_EQ(VokRecordStart(1000001, 1, 1), 0);
    EXPECT_EQ(VokRecordStart(1, 4097, 1), 0);
    EXPECT_EQ(VokRecordStart(1000000, 4096, 1), 0); // 32 GiB
    EXPECT_EQ(VokRecordStart(4, 2, 1), 1);
    EXPECT_EQ(VokRecordStart(4, 2, 1), 0);
    voktest::ExpectLines(capture, {text::RecordNotRecording("RecordSignal"), text::RecordNotRecording("RecordArm"),
                                   text::RecordNotRecording("RecordDump"), text::RecordInvalidSize(0, 1, 1),
                                   text::RecordInvalidSize(1, 1, 0), text::RecordInvalidSize(1000001, 1, 1),
                                   text::RecordInvalidSize(1, 4097, 1), text::RecordInvalidSize(1000000, 4096, 1),
                                   text::RecordStarted(4, 2, 1), text::kRecordAlready});
    for (const char* bad : {"", "$v", "a b", "tab\t", "\x7f"})
        EXPECT_EQ(VokRecordSignal(bad, &v, VSST_Int), 0) << bad;
    EXPECT_EQ(VokRecordSignal(nullptr, &v, VSST_Int), 0);
    EXPECT_EQ(VokRecordSignal("v", nullptr, VSST_Int), 0);
    EXPECT_EQ(VokRecordSignal("v", &v, VSST_Invalid), 0);
    EXPECT_EQ(VokRecordSignal("v", &v, VSST_Last), 0);
    EXPECT_EQ(VokRecordSampler("s", nullptr, nullptr), 0);
    EXPECT_EQ(VokRecordBlock("b", nullptr, &et), 0);
    EXPECT_EQ(VokRecordSignal("v", &v, VSST_Int), 1);
    EXPECT_EQ(VokRecordSignal("v", &v, VSST_Int), 0);
    EXPECT_EQ(VokRecordBlock("b", &q, &et), 0); // one place left, two needed
    EXPECT_EQ(VokRecordSignal("b.Q", &q, VSST_Int), 1);
    EXPECT_EQ(VokRecordSignal("w", &q, VSST_Int), 0);
    std::vector<std::string> expected(6, text::RecordInvalidName("RecordSignal"));
    for (const std::string& line :
         {text::RecordInvalidSignal(VSST_Int, nullptr), text::RecordInvalidSignal(VSST_Invalid, &v),
          text::RecordInvalidSignal(VSST_Last, &v), text::kRecordInvalidSampler, text::RecordInvalidBlock(nullptr, &et),
          text::RecordDuplicate("RecordSignal", "v"), text::RecordNoRoom("RecordBlock", "b.Q"),
          text::RecordNoRoom("RecordSignal", "w")})
        expected.push_back(line);
    voktest::ExpectLines(capture, expected);
    EXPECT_EQ(VokRecordArm("v", VRC_Invalid, 0, 0), 0);
    EXPECT_EQ(VokRecordArm("v", VRC_Last, 0, 0), 0);
    EXPECT_EQ(VokRecordArm("nothing", VRC_Rising, 0, 0), 0);
    EXPECT_EQ(VokRecordArm("v", VRC_Rising, 0, 4), 0);
    EXPECT_EQ(VokRecordArm("v", VRC_Rising, 0, 3), 1);
    EXPECT_EQ(VokRecordDump(nullptr), 0);
    EXPECT_EQ(VokRecordDump(""), 0);
    TempFile file("c");
    EXPECT_EQ(VokRecordDump(file.path.c_str()), 1);
    VokRecordStop();
    VokRecordStop();
    EXPECT_EQ(VokRecordState(), 0);
    voktest::ExpectLines(capture,
                         {text::RecordInvalidCondition(VRC_Invalid), text::RecordInvalidCondition(VRC_Last),
                          text::RecordNoSignal("nothing"), text::RecordInvalidAfter(4, 4), text::kRecordInvalidPath,
                          text::kRecordInvalidPath, text::RecordDumped(0, file.path), text::kRecordStopped});
}

} // namespace
