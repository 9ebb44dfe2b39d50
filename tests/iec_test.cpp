// The standard timer and edge blocks of <voktimer/iec.h>.
//
// Built for every variant: the edge blocks and the rejection of a bad timer
// number or an engine that is not initialised (the diagnostic file writes
// exactly the library's own lines, the quiet files nothing), counted in
// ticks. Built against the virtual-time file as well (VOKTEST_VIRTUAL_TIME),
// where it also runs each timer block's table of steps at every resolution,
// through the C functions on the process-wide engine and through the C++
// classes on an engine object, and 256 blocks driven at random over a
// virtual hour against a model of the rules written here from the block
// descriptions, not from the header.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <voktimer/iec.h>

#include "voktest.h"

#if defined(VOKTEST_VIRTUAL_TIME)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <voktimer/voktimersim.h>
#endif

namespace {

using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;
using voktest::StdoutCapture;
namespace text = voktest::text;

enum class Kind { TON, TOF, TP };

const char* NameOf(Kind kind)
{
    return kind == Kind::TON ? "TON" : kind == Kind::TOF ? "TOF" : "TP";
}

struct Out
{
    bool q;
    unsigned long et;
    bool operator==(const Out& other) const { return q == other.q && et == other.et; }
};

std::ostream& operator<<(std::ostream& os, const Out& out)
{
    return os << "Q " << out.q << ", ET " << out.et;
}

// One timer block, whichever interface it is called through.
using Block = std::function<Out(bool in, unsigned long pt)>;

template <typename Fb> Block CBlock(void (*init)(Fb*, int), void (*eval)(Fb*, int, unsigned long), int tnum)
{
    auto fb = std::make_shared<Fb>();
    init(fb.get(), tnum);
    return [fb, eval](bool in, unsigned long pt) {
        eval(fb.get(), in ? 1 : 0, pt);
        return Out{fb->Q != 0, fb->ET};
    };
}

template <typename B> Block CppBlock(std::shared_ptr<B> b)
{
    return [b](bool in, unsigned long pt) {
        (*b)(in, pt);
        return Out{b->Q != 0, b->ET};
    };
}

// The C functions, on the process-wide engine.
Block MakeC(Kind kind, int tnum)
{
    switch (kind) {
    case Kind::TON:
        return CBlock<VOK_TON>(VokTONInit, VokTON, tnum);
    case Kind::TOF:
        return CBlock<VOK_TOF>(VokTOFInit, VokTOF, tnum);
    case Kind::TP:
        break;
    }
    return CBlock<VOK_TP>(VokTPInit, VokTP, tnum);
}

// The C++ classes, on the process-wide engine (null) or an engine object.
Block MakeCpp(Kind kind, CVokTimer* engine, int tnum)
{
    switch (kind) {
    case Kind::TON:
        return CppBlock(engine ? std::make_shared<vok::TON>(*engine, tnum) : std::make_shared<vok::TON>(tnum));
    case Kind::TOF:
        return CppBlock(engine ? std::make_shared<vok::TOF>(*engine, tnum) : std::make_shared<vok::TOF>(tnum));
    case Kind::TP:
        break;
    }
    return CppBlock(engine ? std::make_shared<vok::TP>(*engine, tnum) : std::make_shared<vok::TP>(tnum));
}

// ---------------------------------------------------------------------------
// The edge blocks

struct EdgeStep
{
    int clk;
    bool rose;
    bool fell;
};

// A first call is measured against CLK 0; any nonzero CLK is 1.
const std::vector<EdgeStep> kEdgeSteps = {
    {0, false, false}, {1, true, false},   {1, false, false}, {0, false, true}, {0, false, false},
    {2, true, false},  {-1, false, false}, {0, false, true},  {1, true, false}, {0, false, true},
};

TEST(EdgeBlocks, AreTrueForTheOneCallOnWhichClkChanged)
{
    VOK_R_TRIG r = {0, 0};
    VOK_F_TRIG f = {0, 0};
    vok::R_TRIG cr;
    vok::F_TRIG cf;
    int call = 0;
    for (const EdgeStep& step : kEdgeSteps) {
        SCOPED_TRACE("call " + std::to_string(++call) + ", CLK " + std::to_string(step.clk));
        VokR_TRIG(&r, step.clk);
        VokF_TRIG(&f, step.clk);
        cr(step.clk != 0);
        cf(step.clk != 0);
        EXPECT_EQ(r.Q, step.rose ? 1 : 0);
        EXPECT_EQ(f.Q, step.fell ? 1 : 0);
        EXPECT_EQ(cr.Q, r.Q);
        EXPECT_EQ(cf.Q, f.Q);
    }
}

TEST(EdgeBlocks, FirstCallWithClkHighIsARisingEdgeOnly)
{
    VOK_R_TRIG r = {0, 0};
    VOK_F_TRIG f = {0, 0};
    VokR_TRIG(&r, 1);
    VokF_TRIG(&f, 1);
    EXPECT_EQ(r.Q, 1);
    EXPECT_EQ(f.Q, 0);
}

// ---------------------------------------------------------------------------
// A bad timer number, an engine that is not initialised

struct InSequence
{
    bool in;
    bool starts; // the call that tries to start an interval
};

// The calls that try to start an interval are those with a rising IN for
// every kind: a TOF's falling IN starts nothing on a timer it never held.
const std::vector<InSequence> kInSequence = {{false, false}, {true, true}, {true, false}, {false, false},
                                             {false, false}, {true, true}, {false, false}};

// The lines one starting call writes: the library's rejections of the three
// operations it makes, and nothing else.
std::vector<std::string> StartRejections(const std::function<std::string(const std::string&)>& line)
{
    return {line("tf_store"), line("tw_set"), line("tf_test")};
}

class BadTimer : public ::testing::TestWithParam<Kind>
{
};

#if !defined(VOKTEST_VIRTUAL_TIME)
// Out of range on an engine object: Q 0 and ET 0 on every tick, and the only
// lines are the rejections on the calls that start an interval.
TEST_P(BadTimer, OnAnEngineObjectStaysIdleAndWritesOnlyTheRejections)
{
    const Kind kind = GetParam();
    StdoutCapture capture;
    CVokTimer engine;
    capture.Take();
    ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
    ExpectEngineStarted(capture);
    for (const int tnum : {4, -1}) {
        SCOPED_TRACE(std::string(NameOf(kind)) + " on timer " + std::to_string(tnum));
        Block block = MakeCpp(kind, &engine, tnum);
        const std::vector<InSequence>& steps = kInSequence;
        std::vector<std::string> expected;
        ASSERT_TRUE(voktest::RunTicks(engine, 3, VTR_10ms, capture, [&](int tick) {
            const InSequence& step = steps[static_cast<size_t>(tick - 1)];
            EXPECT_EQ(block(step.in, 30), (Out{false, 0})) << "tick " << tick;
            if (step.starts)
                for (const std::string& line :
                     StartRejections([&](const std::string& op) { return text::InvalidTimer(op, tnum); }))
                    expected.push_back(line);
            return static_cast<size_t>(tick) < steps.size();
        }));
        ExpectLines(capture, expected);
        EXPECT_EQ(engine.tf_test(0) + engine.tf_test(1) + engine.tf_test(2), 0) << "another timer was touched";
        capture.Take();
    }
    engine.Release();
    ExpectEngineReleased(capture);
}

#endif // the ticks of RunTicks come in real time

// The process-wide engine through the C functions: out of range, then not
// initialised at all.
TEST_P(BadTimer, OnTheProcessEngineStaysIdleAndWritesOnlyTheRejections)
{
    const Kind kind = GetParam();
    StdoutCapture capture;
    for (const bool initialised : {true, false}) {
        SCOPED_TRACE(std::string(NameOf(kind)) + (initialised ? " on timer 4 of 4" : " before VokTimerInit"));
        if (initialised) {
            ASSERT_EQ(VokTimerInit(4, VTR_10ms), 4);
            ExpectEngineStarted(capture);
        }
        const int tnum = initialised ? 4 : 0;
        Block block = MakeC(kind, tnum);
        for (const InSequence& step : kInSequence) {
            EXPECT_EQ(block(step.in, 30), (Out{false, 0}));
            std::vector<std::string> expected;
            if (step.starts)
                expected = StartRejections([&](const std::string& op) {
                    return initialised ? text::InvalidTimer(op, tnum) : text::NotInitialized(op);
                });
            ExpectLines(capture, expected);
        }
        if (initialised) {
            VokTimerRelease();
            ExpectEngineReleased(capture);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, BadTimer, ::testing::Values(Kind::TON, Kind::TOF, Kind::TP),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(NameOf(info.param)); });

#if defined(VOKTEST_VIRTUAL_TIME)

// ---------------------------------------------------------------------------
// Each block's steps, in virtual time

// At `at` ms after the start, once every tick up to then has run, the block
// is called with IN and PT and must give Q and ET.
struct Step
{
    unsigned long at;
    bool in;
    unsigned long pt;
    bool q;
    unsigned long et;
};

struct Case
{
    std::string name;
    Kind kind;
    std::vector<VokTimerResolution> resolutions;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<VokTimerResolution> kAll = {VTR_10ms, VTR_25ms, VTR_50ms};
constexpr unsigned long kForever = static_cast<unsigned long>(-1); // a negative PT, converted

// clang-format off
const std::vector<Case> kCases = {
    // TON
    {"TON_CountsToPtAndHolds", Kind::TON, kAll, {
        {0, false, 100, false, 0}, {50, true, 100, false, 0}, {100, true, 100, false, 50},
        {150, true, 100, true, 100}, {200, true, 100, true, 100}, {250, false, 100, false, 0},
        {300, false, 100, false, 0}, {350, true, 100, false, 0}, {450, true, 100, true, 100}}},
    {"TON_PtZeroFollowsIn", Kind::TON, kAll, {
        {0, false, 0, false, 0}, {50, true, 0, true, 0}, {100, true, 0, true, 0},
        {150, false, 0, false, 0}, {200, true, 0, true, 0}}},
    {"TON_FallingInResetsBeforePt", Kind::TON, kAll, {
        {0, true, 200, false, 0}, {100, true, 200, false, 100}, {150, false, 200, false, 0},
        {200, true, 200, false, 0}, {350, true, 200, false, 150}, {400, true, 200, true, 200}}},
    {"TON_PtChangedWhileRunningAppliesFromTheNextStart", Kind::TON, kAll, {
        {0, true, 100, false, 0}, {50, true, 300, false, 50}, {100, true, 300, true, 100},
        {150, true, 50, true, 100}, {200, false, 50, false, 0}, {250, true, 50, false, 0},
        {300, true, 50, true, 50}}},
    {"TON_PtNearUlongMaxNeverRunsOut", Kind::TON, kAll, {
        {0, true, kForever, false, 0}, {1000, true, kForever, false, 1000},
        {60000, true, kForever, false, 60000}, {60050, false, kForever, false, 0}}},
    {"TON_Pt60RoundsUpToTicks_10ms", Kind::TON, {VTR_10ms}, {
        {0, true, 60, false, 0}, {10, true, 60, false, 10}, {50, true, 60, false, 50},
        {60, true, 60, true, 60}, {70, true, 60, true, 60}}},
    {"TON_Pt60RoundsUpToTicks_25ms", Kind::TON, {VTR_25ms}, {
        {0, true, 60, false, 0}, {25, true, 60, false, 25}, {50, true, 60, false, 50},
        {75, true, 60, true, 60}, {100, true, 60, true, 60}}},
    {"TON_Pt60RoundsUpToTicks_50ms", Kind::TON, {VTR_50ms}, {
        {0, true, 60, false, 0}, {50, true, 60, false, 50}, {100, true, 60, true, 60},
        {150, true, 60, true, 60}}},
    {"TON_InFallsOneTickBeforePt_10ms", Kind::TON, {VTR_10ms}, {
        {0, true, 100, false, 0}, {80, true, 100, false, 80}, {90, false, 100, false, 0},
        {100, false, 100, false, 0}, {150, true, 100, false, 0}, {240, true, 100, false, 90},
        {250, true, 100, true, 100}}},
    {"TON_InFallsOneTickBeforePt_25ms", Kind::TON, {VTR_25ms}, {
        {0, true, 100, false, 0}, {50, true, 100, false, 50}, {75, false, 100, false, 0},
        {100, false, 100, false, 0}, {150, true, 100, false, 0}, {225, true, 100, false, 75},
        {250, true, 100, true, 100}}},
    {"TON_InFallsOneTickBeforePt_50ms", Kind::TON, {VTR_50ms}, {
        {0, true, 100, false, 0}, {50, false, 100, false, 0}, {100, false, 100, false, 0},
        {150, true, 100, false, 0}, {200, true, 100, false, 50}, {250, true, 100, true, 100}}},
    // TOF
    {"TOF_HoldsQForPtAfterInFalls", Kind::TOF, kAll, {
        {0, false, 100, false, 0}, {50, true, 100, true, 0}, {100, true, 100, true, 0},
        {150, false, 100, true, 0}, {200, false, 100, true, 50}, {250, false, 100, false, 100},
        {300, false, 100, false, 100}, {350, true, 100, true, 0}, {400, false, 100, true, 0},
        {500, false, 100, false, 100}}},
    {"TOF_PtZeroFollowsIn", Kind::TOF, kAll, {
        {0, true, 0, true, 0}, {50, false, 0, false, 0}, {100, false, 0, false, 0},
        {150, true, 0, true, 0}, {200, false, 0, false, 0}}},
    {"TOF_ReRaisedDuringItsDelay", Kind::TOF, kAll, {
        {0, true, 150, true, 0}, {50, false, 150, true, 0}, {150, false, 150, true, 100},
        {150, true, 150, true, 0}, {250, true, 150, true, 0}, {300, false, 150, true, 0},
        {400, false, 150, true, 100}, {450, false, 150, false, 150}}},
    {"TOF_PtChangedDuringTheDelayAppliesFromTheNextFall", Kind::TOF, kAll, {
        {0, true, 100, true, 0}, {50, false, 100, true, 0}, {100, false, 500, true, 50},
        {150, false, 500, false, 100}, {200, true, 500, true, 0}, {250, false, 50, true, 0},
        {300, false, 500, false, 50}}},
    {"TOF_Pt60RoundsUpToTicks_25ms", Kind::TOF, {VTR_25ms}, {
        {0, true, 60, true, 0}, {25, false, 60, true, 0}, {50, false, 60, true, 25},
        {75, false, 60, true, 50}, {100, false, 60, false, 60}}},
    {"TOF_ReRaisedOneTickBeforePt_10ms", Kind::TOF, {VTR_10ms}, {
        {0, true, 100, true, 0}, {10, false, 100, true, 0}, {90, false, 100, true, 80},
        {100, true, 100, true, 0}, {300, true, 100, true, 0}, {310, false, 100, true, 0},
        {410, false, 100, false, 100}}},
    {"TOF_ReRaisedOneTickBeforePt_25ms", Kind::TOF, {VTR_25ms}, {
        {0, true, 100, true, 0}, {25, false, 100, true, 0}, {75, false, 100, true, 50},
        {100, true, 100, true, 0}, {300, true, 100, true, 0}, {325, false, 100, true, 0},
        {425, false, 100, false, 100}}},
    {"TOF_ReRaisedOneTickBeforePt_50ms", Kind::TOF, {VTR_50ms}, {
        {0, true, 100, true, 0}, {50, false, 100, true, 0}, {100, true, 100, true, 0},
        {300, true, 100, true, 0}, {350, false, 100, true, 0}, {400, false, 100, true, 50},
        {450, false, 100, false, 100}}},
    // TP
    {"TP_PulsesForPt", Kind::TP, kAll, {
        {0, false, 100, false, 0}, {50, true, 100, true, 0}, {100, true, 100, true, 50},
        {150, true, 100, false, 100}, {200, true, 100, false, 100}, {250, false, 100, false, 0},
        {300, true, 100, true, 0}, {350, false, 100, true, 50}, {400, false, 100, false, 0}}},
    {"TP_IsNotRetriggeredDuringThePulse", Kind::TP, kAll, {
        {0, true, 150, true, 0}, {50, false, 150, true, 50}, {100, true, 150, true, 100},
        {150, false, 150, false, 0}, {200, true, 150, true, 0}, {250, false, 150, true, 50},
        {300, true, 150, true, 100}, {350, true, 150, false, 150}, {400, false, 150, false, 0}}},
    {"TP_PtZeroMakesNoPulse", Kind::TP, kAll, {
        {0, true, 0, false, 0}, {50, true, 0, false, 0}, {100, false, 0, false, 0},
        {150, true, 0, false, 0}}},
    {"TP_PtChangedDuringThePulseAppliesFromTheNextPulse", Kind::TP, kAll, {
        {0, true, 100, true, 0}, {50, true, 500, true, 50}, {100, true, 500, false, 100},
        {150, false, 50, false, 0}, {200, true, 50, true, 0}, {250, true, 100, false, 50}}},
    {"TP_Pt60RoundsUpToTicks_25ms", Kind::TP, {VTR_25ms}, {
        {0, true, 60, true, 0}, {50, true, 60, true, 50}, {75, true, 60, false, 60},
        {100, false, 60, false, 0}}},
    {"TP_InFallsOneTickBeforePt_10ms", Kind::TP, {VTR_10ms}, {
        {0, true, 100, true, 0}, {90, false, 100, true, 90}, {100, false, 100, false, 0}}},
    {"TP_InFallsOneTickBeforePt_25ms", Kind::TP, {VTR_25ms}, {
        {0, true, 100, true, 0}, {75, false, 100, true, 75}, {100, false, 100, false, 0}}},
    {"TP_InFallsOneTickBeforePt_50ms", Kind::TP, {VTR_50ms}, {
        {0, true, 100, true, 0}, {50, false, 100, true, 50}, {100, false, 100, false, 0}}},
};
// clang-format on

enum class Interface { C, Cpp };

// Runs the case's steps at res on a fresh engine, timer 2 of 4: the C
// functions on the process-wide engine, or the classes on an engine object.
void RunSteps(const Case& c, VokTimerResolution res, Interface via)
{
    CVokTimer object;
    const bool process = via == Interface::C;
    ASSERT_EQ(process ? VokTimerInit(4, res) : object.Initialize(4, res), 4);
    Block block = process ? MakeC(c.kind, 2) : MakeCpp(c.kind, &object, 2);
    const unsigned long long start = VokTimerNow();
    for (const Step& step : c.steps) {
        ASSERT_EQ(VokTimerAdvance(static_cast<unsigned long>(start + step.at - VokTimerNow())), 1);
        EXPECT_EQ(block(step.in, step.pt), (Out{step.q, step.et}))
            << "at " << step.at << " ms, IN " << step.in << ", PT " << step.pt;
    }
    if (process)
        VokTimerRelease();
    object.Release();
}

class Steps : public ::testing::TestWithParam<Case>
{
};

TEST_P(Steps, GiveQAndEtOfEveryCall)
{
    for (const VokTimerResolution res : GetParam().resolutions)
        for (const Interface via : {Interface::C, Interface::Cpp}) {
            SCOPED_TRACE(std::to_string(voktest::IncrementOf(res)) + " ms ticks, " +
                         (via == Interface::C ? "C functions" : "C++ class on an engine object"));
            RunSteps(GetParam(), res, via);
        }
}

INSTANTIATE_TEST_SUITE_P(, Steps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A block bound to an engine object uses that engine's timer only.
TEST(EngineObject, BlockStartsTheObjectsTimer)
{
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(4, VTR_25ms), 4);
    vok::TON ton(engine, 1);
    ton(true, 100);
    EXPECT_EQ(engine.tf_test(1), 1);
    EXPECT_EQ(engine.tw_read(1), 100UL);
    EXPECT_EQ(tf_test(1), 0) << "the process-wide engine was touched";
    ASSERT_EQ(VokTimerAdvance(100), 1);
    ton(true, 100);
    EXPECT_EQ(ton.Q, 1);
    engine.Release();
    ton(true, 100);
    EXPECT_EQ(ton.Q, 0) << "a released engine leaves the block idle";
    EXPECT_EQ(ton.ET, 0UL);
}

// ---------------------------------------------------------------------------
// 256 blocks against the model, over a virtual hour

// The rules of the blocks on a clock of ticks, from their descriptions: an
// interval started at tick s with PT p has ET = min(p, (t - s) * tick) at
// tick t and has run out once ET = p; PT is taken when the interval starts.
class Model
{
public:
    Model(Kind kind, unsigned long increment) : kind_(kind), increment_(increment) {}

    Out Call(unsigned long long tick, bool in, unsigned long pt)
    {
        const bool rose = in && !in_, fell = !in && in_;
        in_ = in;
        switch (kind_) {
        case Kind::TON:
            if (rose)
                Begin(tick, pt);
            return in ? Out{RunOut(tick), Et(tick)} : Out{false, 0};
        case Kind::TOF:
            if (in) {
                started_ = false;
                return {true, 0};
            }
            if (fell)
                Begin(tick, pt);
            return started_ ? Out{!RunOut(tick), Et(tick)} : Out{false, 0};
        case Kind::TP:
            if (rose && !started_)
                Begin(tick, pt);
            if (!started_)
                return {false, 0};
            if (!RunOut(tick))
                return {true, Et(tick)};
            if (in)
                return {false, pt_};
            started_ = false;
            return {false, 0};
        }
        return {false, 0};
    }

private:
    void Begin(unsigned long long tick, unsigned long pt)
    {
        started_ = true;
        start_ = tick;
        pt_ = pt;
    }
    unsigned long long Elapsed(unsigned long long tick) const { return (tick - start_) * increment_; }
    bool RunOut(unsigned long long tick) const { return Elapsed(tick) >= pt_; }
    unsigned long Et(unsigned long long tick) const
    {
        return RunOut(tick) ? pt_ : static_cast<unsigned long>(Elapsed(tick));
    }

    const Kind kind_;
    const unsigned long increment_;
    bool in_ = false;
    bool started_ = false;
    unsigned long long start_ = 0;
    unsigned long pt_ = 0;
};

// A block's random drive: IN changes on one call in eight, and each call
// passes one of the block's two PTs, so that some intervals see their PT
// change while they run.
struct Drive
{
    Kind kind;
    Block block;
    Model model;
    unsigned long pts[2];
    bool in = false;
};

TEST(ReferenceModel, TwoHundredFiftySixBlocksOverAVirtualHour)
{
    constexpr int kBlocks = 256;
    constexpr VokTimerResolution kRes = VTR_50ms;
    constexpr unsigned long kInc = voktest::IncrementOf(kRes);
    constexpr unsigned long long kHourTicks = 3600ULL * 1000 / kInc;
    const auto wall = std::chrono::steady_clock::now();
    std::mt19937 random(15); // the same sequence on every run: raw draws, no distribution
    auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };

    ASSERT_EQ(VokTimerInit(kBlocks, kRes), kBlocks);
    std::vector<Drive> drives;
    for (int tnum = 0; tnum < kBlocks; ++tnum) {
        const Kind kind = static_cast<Kind>(tnum % 3);
        // Even numbers through the C functions, odd ones through the classes.
        Block block = tnum % 2 == 0 ? MakeC(kind, tnum) : MakeCpp(kind, nullptr, tnum);
        const unsigned long pt0 = below(8) == 0 ? 0 : below(3000), pt1 = below(3000);
        drives.push_back(Drive{kind, std::move(block), Model(kind, kInc), {pt0, pt1}});
    }

    const unsigned long long start = VokTimerNow();
    unsigned long long tick = 0, calls = 0, scans = 0;
    int mismatches = 0;
    unsigned long long qs = 0;
    while (tick < kHourTicks) {
        for (Drive& d : drives) {
            if (below(8) == 0)
                d.in = !d.in;
            const unsigned long pt = d.pts[below(2)];
            const Out want = d.model.Call(tick, d.in, pt);
            const Out got = d.block(d.in, pt);
            ++calls;
            qs += got.q ? 1 : 0;
            if (!(got == want) && ++mismatches <= 5)
                ADD_FAILURE() << "block " << (&d - drives.data()) << " (" << NameOf(d.kind) << ") at tick " << tick
                              << ", IN " << d.in << ", PT " << pt << ": " << got << ", model " << want;
        }
        ++scans;
        const unsigned long step =
            static_cast<unsigned long>(std::min<unsigned long long>(1 + below(4), kHourTicks - tick));
        tick += step;
        ASSERT_EQ(VokTimerAdvance(step * kInc), 1);
    }
    VokTimerRelease();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(VokTimerNow() - start, tick * kInc);
    EXPECT_GT(qs, calls / 10) << "the drive hardly ever reaches Q";
    std::printf("reference model: %d blocks, %llu ticks of %lu ms (%.0f s virtual), %llu scans, %llu calls, "
                "%llu with Q, in %.2f s\n",
                kBlocks, tick, kInc, static_cast<double>(tick * kInc) / 1e3, scans, calls, qs, seconds);
}

// ---------------------------------------------------------------------------
// Timing diagrams: each block's sequence as a value change dump

// The edge blocks' diagram has R_TRIG and F_TRIG on one CLK.
enum class Subject { TON, TOF, TP, Edges };

// IN (or CLK) takes `in` from `at` ms on.
struct Edge
{
    unsigned long at;
    bool in;
};

struct Diagram
{
    std::string name; // the dump is iec_<name>.vcd
    Subject subject;
    unsigned long pt;
    unsigned long length; // ms
    std::vector<Edge> edges;
};

void PrintTo(const Diagram& d, std::ostream* os)
{
    *os << d.name;
}

constexpr VokTimerResolution kDiagramRes = VTR_50ms;

// clang-format off
const std::vector<Diagram> kDiagrams = {
    // too short for PT, then long enough
    {"ton", Subject::TON, 300, 1300, {{100, true}, {300, false}, {500, true}, {1100, false}}},
    // re-raised during its delay, then the whole delay
    {"tof", Subject::TOF, 300, 1100, {{100, true}, {300, false}, {450, true}, {600, false}}},
    // an edge during the pulse, then IN held past the pulse
    {"tp", Subject::TP, 300, 1300, {{100, true}, {200, false}, {250, true}, {350, false}, {600, true}, {1100, false}}},
    {"trig", Subject::Edges, 0, 1100, {{100, true}, {300, false}, {400, true}, {450, false}, {700, true}, {1000, false}}},
};
// clang-format on

bool InAt(const std::vector<Edge>& edges, unsigned long long t)
{
    bool in = false;
    for (const Edge& e : edges)
        if (e.at <= t)
            in = e.in;
    return in;
}

// One scan per tick, from the callback of timer 0; the block owns timer 1.
// The traced ints are those of the latest scan.
struct DiagramScan
{
    explicit DiagramScan(const Diagram& diagram)
        : d(diagram),
          model(diagram.subject == Subject::Edges ? Kind::TON : static_cast<Kind>(diagram.subject),
                voktest::IncrementOf(kDiagramRes))
    {
        if (d.subject != Subject::Edges)
            block = MakeC(static_cast<Kind>(d.subject), 1);
    }

    void Run()
    {
        const unsigned long long t = VokTimerNow() - start;
        const bool now = InAt(d.edges, t);
        in = now;
        if (d.subject == Subject::Edges) {
            VokR_TRIG(&rising, now);
            VokF_TRIG(&falling, now);
            q = rising.Q;
            q2 = falling.Q;
            return;
        }
        const Out got = block(now, d.pt);
        if (!(got == model.Call(t / voktest::IncrementOf(kDiagramRes), now, d.pt)))
            ++mismatches;
        q = got.q;
        et = static_cast<int>(got.et);
    }

    static void OnTick(int tnum, void* context)
    {
        tw_set(tnum, voktest::IncrementOf(kDiagramRes));
        static_cast<DiagramScan*>(context)->Run();
    }

    const Diagram& d;
    Block block;
    Model model;
    VOK_R_TRIG rising = {0, 0};
    VOK_F_TRIG falling = {0, 0};
    unsigned long long start = 0;
    int mismatches = 0;
    volatile int in = 0, q = 0, q2 = 0, et = 0;
};

class Diagrams : public ::testing::TestWithParam<Diagram>
{
};

// Each block's sequence, checked against the model on every scan and traced
// with IN, Q and ET beside its timer's flag and run-out bit. The dump goes
// to $VOKTEST_DIAGRAM_DUMP (checks/diagram_test.sh draws it), else to a
// temporary file.
TEST_P(Diagrams, TraceTheBlocksSequence)
{
    const Diagram& d = GetParam();
    const char* dump = std::getenv("VOKTEST_DIAGRAM_DUMP");
    const std::string path = dump != nullptr ? dump : ::testing::TempDir() + "iec_" + d.name + ".vcd";
    DiagramScan scan(d);
    ASSERT_EQ(VokSimTraceOpen(path.c_str()), 1) << path;
    const bool edges = d.subject == Subject::Edges;
    EXPECT_EQ(VokSimTraceSignal(edges ? "CLK" : "IN", &scan.in), 1);
    EXPECT_EQ(VokSimTraceSignal(edges ? "R_TRIG_Q" : "Q", &scan.q), 1);
    EXPECT_EQ(VokSimTraceSignal(edges ? "F_TRIG_Q" : "ET", edges ? &scan.q2 : &scan.et), 1);
    ASSERT_EQ(VokTimerInit(2, kDiagramRes), 2);
    scan.start = VokTimerNow();
    scan.Run();
    VokRegisterTimerCallback(0, DiagramScan::OnTick, &scan);
    tf_set(0);
    tw_set(0, voktest::IncrementOf(kDiagramRes));
    ASSERT_EQ(VokTimerAdvance(d.length), 1);
    VokTimerRelease();
    VokSimTraceClose();
    EXPECT_EQ(scan.mismatches, 0);
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    EXPECT_GT(std::ftell(file), 0L) << "an empty dump";
    std::fclose(file);
    if (dump == nullptr)
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(, Diagrams, ::testing::ValuesIn(kDiagrams),
                         [](const ::testing::TestParamInfo<Diagram>& info) { return info.param.name; });

#endif // VOKTEST_VIRTUAL_TIME

} // namespace
