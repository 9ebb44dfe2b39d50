// The standard blocks of <voktimer/iec.h> against the standard's own
// definitions.
//
// The reference below is written from IEC 61131-3's bodies of the blocks
// (their Structured Text, call by call, on a continuous CURRENT_TIME) and
// from its tables, not from this header. Built for every variant: the
// truth tables of the edges, counters and bistables, the rejections (a null
// block, an engine that is not initialised: result 0, the start state, no
// line), and, on the two real-time files, the timer blocks' ends measured
// on CLOCK_MONOTONIC for intervals started at phases spread over a tick.
// Built against the virtual-time file as well (VOKTEST_VIRTUAL_TIME), where
// it runs the standard's timing charts, the same phases at every virtual
// millisecond of a tick, random runs against the reference at each
// resolution, from the test's thread and from a scan on the tick thread,
// and draws each block's timing diagram.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <voktimer/iec.h>

#include "voktest.h"

#if defined(VOKTEST_VIRTUAL_TIME)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <voktimer/voktimersim.h>
#endif

namespace {

using voktest::ExpectEngineReleased;
using voktest::ExpectEngineStarted;
using voktest::ExpectLines;
using voktest::StdoutCapture;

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

// ---------------------------------------------------------------------------
// The reference: the standard's bodies, on CURRENT_TIME in ns

constexpr unsigned long long kNsPerMs = 1000000;

// TON, TOF and TP as the standard writes them: a STATE of 0 (idle), 1
// (timing) or 2 (done), PREV_IN, START_TIME; ET := CURRENT_TIME -
// START_TIME while timing, in whole ms.
class Reference
{
public:
    explicit Reference(Kind kind) : kind_(kind) {}

    Out Call(unsigned long long now, bool in, unsigned long pt)
    {
        switch (kind_) {
        case Kind::TON:
            if (state_ == 0 && !prev_in_ && in) {
                state_ = 1;
                q_ = false;
                start_ = now;
            } else if (!in) {
                et_ = 0;
                q_ = false;
                state_ = 0;
            } else if (state_ == 1) {
                if (Passed(now, pt)) {
                    state_ = 2;
                    q_ = true;
                    et_ = pt;
                } else {
                    et_ = Et(now);
                }
            }
            break;
        case Kind::TOF:
            if (state_ == 0 && prev_in_ && !in) {
                state_ = 1;
                start_ = now;
            } else if (in) {
                et_ = 0;
                state_ = 0;
            } else if (state_ == 1) {
                if (Passed(now, pt)) {
                    state_ = 2;
                    et_ = pt;
                } else {
                    et_ = Et(now);
                }
            }
            q_ = in || state_ == 1;
            break;
        case Kind::TP:
            if (state_ == 0 && !prev_in_ && in) {
                state_ = 1;
                q_ = true;
                start_ = now;
            } else if (state_ == 1) {
                if (Passed(now, pt)) {
                    state_ = 2;
                    q_ = false;
                    et_ = pt;
                } else {
                    et_ = Et(now);
                }
            }
            if (state_ == 2 && !in) {
                et_ = 0;
                state_ = 0;
            }
            break;
        }
        prev_in_ = in;
        return {q_, et_};
    }

private:
    // START_TIME + PT <= CURRENT_TIME, without overflow for any PT: the
    // time passed in whole ms is at least PT exactly when the ns are.
    bool Passed(unsigned long long now, unsigned long pt) const { return (now - start_) / kNsPerMs >= pt; }
    unsigned long Et(unsigned long long now) const { return static_cast<unsigned long>((now - start_) / kNsPerMs); }

    const Kind kind_;
    int state_ = 0;
    bool prev_in_ = false;
    bool q_ = false;
    unsigned long et_ = 0;
    unsigned long long start_ = 0;
};

// R_TRIG: Q := CLK AND NOT M; M := CLK. F_TRIG: Q := NOT CLK AND NOT M;
// M := NOT CLK, with M TRUE at the start (the first edition's and the
// common runtimes' start: no falling edge on a first call with CLK 0).
struct RefEdges
{
    bool m_rise = false;
    bool m_fall = true;
    bool Rise(bool clk)
    {
        const bool q = clk && !m_rise;
        m_rise = clk;
        return q;
    }
    bool Fall(bool clk)
    {
        const bool q = !clk && !m_fall;
        m_fall = !clk;
        return q;
    }
};

// The counters of type INT, each input marked R_EDGE through an R_TRIG of
// its own; PVmax and PVmin are the limits of INT.
struct RefCounters
{
    RefEdges cu_edge, cd_edge;
    int cv = 0;

    std::pair<bool, int> Ctu(bool cu, bool r, int pv)
    {
        const bool up = cu_edge.Rise(cu);
        if (r)
            cv = 0;
        else if (up && cv < INT_MAX)
            cv = cv + 1;
        return {cv >= pv, cv};
    }
    std::pair<bool, int> Ctd(bool cd, bool ld, int pv)
    {
        const bool down = cd_edge.Rise(cd);
        if (ld)
            cv = pv;
        else if (down && cv > INT_MIN)
            cv = cv - 1;
        return {cv <= 0, cv};
    }
    // QU, QD, CV.
    std::tuple<bool, bool, int> Ctud(bool cu, bool cd, bool r, bool ld, int pv)
    {
        const bool up = cu_edge.Rise(cu), down = cd_edge.Rise(cd);
        if (r) {
            cv = 0;
        } else if (ld) {
            cv = pv;
        } else if (!(up && down)) {
            if (up && cv < INT_MAX)
                cv = cv + 1;
            else if (down && cv > INT_MIN)
                cv = cv - 1;
        }
        return {cv >= pv, cv <= 0, cv};
    }
};

// ---------------------------------------------------------------------------
// The blocks, through either interface

// One timer block, whichever interface it is called through; the result is
// the block function's.
struct TimerBlock
{
    std::function<bool(bool in, unsigned long pt)> call;
    std::function<Out()> out;
};

template <typename Fb> TimerBlock CBlock(int (*eval)(Fb*, int, unsigned long))
{
    auto fb = std::make_shared<Fb>();
    *fb = Fb{}; // zero-initialised: the start state on the process-wide engine
    return {[fb, eval](bool in, unsigned long pt) { return eval(fb.get(), in ? 1 : 0, pt) != 0; },
            [fb] {
                return Out{fb->Q != 0, fb->ET};
            }};
}

template <typename B> TimerBlock CppBlock(std::shared_ptr<B> b)
{
    return {[b](bool in, unsigned long pt) { return (*b)(in, pt); }, [b] { return Out{b->Q != 0, b->ET}; }};
}

// The C functions on the process-wide engine.
TimerBlock MakeC(Kind kind)
{
    switch (kind) {
    case Kind::TON:
        return CBlock<VOK_TON>(VokTON);
    case Kind::TOF:
        return CBlock<VOK_TOF>(VokTOF);
    case Kind::TP:
        break;
    }
    return CBlock<VOK_TP>(VokTP);
}

// The C++ classes, on the process-wide engine (null) or an engine object.
TimerBlock MakeCpp(Kind kind, CVokTimer* engine)
{
    switch (kind) {
    case Kind::TON:
        return CppBlock(engine ? std::make_shared<vok::TON>(*engine) : std::make_shared<vok::TON>());
    case Kind::TOF:
        return CppBlock(engine ? std::make_shared<vok::TOF>(*engine) : std::make_shared<vok::TOF>());
    case Kind::TP:
        break;
    }
    return CppBlock(engine ? std::make_shared<vok::TP>(*engine) : std::make_shared<vok::TP>());
}

// ---------------------------------------------------------------------------
// Truth tables: edges, counters, bistables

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
    RefEdges ref;
    int call = 0;
    for (const EdgeStep& step : kEdgeSteps) {
        SCOPED_TRACE("call " + std::to_string(++call) + ", CLK " + std::to_string(step.clk));
        EXPECT_EQ(VokR_TRIG(&r, step.clk), 1);
        EXPECT_EQ(VokF_TRIG(&f, step.clk), 1);
        cr(step.clk != 0);
        cf(step.clk != 0);
        EXPECT_EQ(r.Q, step.rose ? 1 : 0);
        EXPECT_EQ(f.Q, step.fell ? 1 : 0);
        EXPECT_EQ(cr.Q, r.Q);
        EXPECT_EQ(cf.Q, f.Q);
        EXPECT_EQ(ref.Rise(step.clk != 0), step.rose);
        EXPECT_EQ(ref.Fall(step.clk != 0), step.fell);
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

// One call of a counter: inputs, then the outputs it must give.
struct CountStep
{
    bool up, down, reset, load;
    int pv;
    bool q, qd; // CTU, CTD: Q; CTUD: QU and QD
    int cv;
};

// clang-format off
const std::vector<CountStep> kCtuSteps = {
    // up, down, reset, load, pv, Q, -, CV
    {true, false, false, false, 3, false, false, 1},   // a first call with CU 1 is an edge
    {true, false, false, false, 3, false, false, 1},   // held: no edge
    {false, false, false, false, 3, false, false, 1},
    {true, false, false, false, 3, false, false, 2},
    {false, false, false, false, 3, false, false, 2},
    {true, false, false, false, 3, true, false, 3},    // CV reaches PV
    {false, false, false, false, 2, true, false, 3},   // PV read on every call
    {false, false, false, false, 4, false, false, 3},
    {true, false, true, false, 4, false, false, 0},    // RESET wins over an edge
    {false, false, false, false, 0, true, false, 0},   // PV 0: Q with CV 0
    {true, false, false, false, -1, true, false, 1},
};
const std::vector<CountStep> kCtdSteps = {
    {false, false, false, true, 2, false, false, 2},   // LOAD
    {false, true, false, false, 2, false, false, 1},
    {false, true, false, false, 2, false, false, 1},   // held
    {false, false, false, false, 2, false, false, 1},
    {false, true, false, false, 2, true, false, 0},    // Q at CV 0
    {false, false, false, false, 2, true, false, 0},
    {false, true, false, false, 2, true, false, -1},   // on below 0
    {false, false, false, false, 7, true, false, -1},
    {false, true, false, true, 7, false, false, 7},    // LOAD wins over an edge
};
const std::vector<CountStep> kCtudSteps = {
    // up, down, reset, load, pv, QU, QD, CV
    {false, false, false, false, 2, false, true, 0},
    {true, false, false, false, 2, false, false, 1},
    {false, true, false, false, 2, false, true, 0},
    {false, false, false, false, 2, false, true, 0},
    {true, true, false, false, 2, false, true, 0},     // both edges at once: no change
    {false, false, false, false, 2, false, true, 0},
    {true, false, false, false, 2, false, false, 1},
    {false, false, false, false, 2, false, false, 1},
    {true, false, false, false, 2, true, false, 2},
    {false, false, false, true, 5, true, false, 5},    // LOAD
    {false, true, true, true, 5, false, true, 0},      // RESET over LOAD and an edge
    {false, false, false, false, 5, false, true, 0},
    {false, true, false, false, 5, false, true, -1},
    {true, false, false, false, -1, true, true, 0},    // PV -1: QU and QD at CV 0
};
// clang-format on

enum class Counter { CTU, CTD, CTUD };

void RunCounter(Counter which, const std::vector<CountStep>& steps)
{
    VOK_CTU ctu = {};
    VOK_CTD ctd = {};
    VOK_CTUD ctud = {};
    vok::CTU cppCtu;
    vok::CTD cppCtd;
    vok::CTUD cppCtud;
    RefCounters ref;
    int call = 0;
    for (const CountStep& s : steps) {
        SCOPED_TRACE("call " + std::to_string(++call));
        switch (which) {
        case Counter::CTU:
            ASSERT_EQ(VokCTU(&ctu, s.up, s.reset, s.pv), 1);
            cppCtu(s.up, s.reset, s.pv);
            EXPECT_EQ(ctu.Q != 0, s.q);
            EXPECT_EQ(ctu.CV, s.cv);
            EXPECT_EQ(cppCtu.Q, ctu.Q);
            EXPECT_EQ(cppCtu.CV, ctu.CV);
            EXPECT_EQ(ref.Ctu(s.up, s.reset, s.pv), std::make_pair(s.q, s.cv));
            break;
        case Counter::CTD:
            ASSERT_EQ(VokCTD(&ctd, s.down, s.load, s.pv), 1);
            cppCtd(s.down, s.load, s.pv);
            EXPECT_EQ(ctd.Q != 0, s.q);
            EXPECT_EQ(ctd.CV, s.cv);
            EXPECT_EQ(cppCtd.Q, ctd.Q);
            EXPECT_EQ(cppCtd.CV, ctd.CV);
            EXPECT_EQ(ref.Ctd(s.down, s.load, s.pv), std::make_pair(s.q, s.cv));
            break;
        case Counter::CTUD:
            ASSERT_EQ(VokCTUD(&ctud, s.up, s.down, s.reset, s.load, s.pv), 1);
            cppCtud(s.up, s.down, s.reset, s.load, s.pv);
            EXPECT_EQ(ctud.QU != 0, s.q);
            EXPECT_EQ(ctud.QD != 0, s.qd);
            EXPECT_EQ(ctud.CV, s.cv);
            EXPECT_EQ(cppCtud.CV, ctud.CV);
            EXPECT_EQ(ref.Ctud(s.up, s.down, s.reset, s.load, s.pv), std::make_tuple(s.q, s.qd, s.cv));
            break;
        }
    }
}

TEST(Counters, CtuCountsRisingEdgesAndResets)
{
    RunCounter(Counter::CTU, kCtuSteps);
}

TEST(Counters, CtdCountsDownFromTheLoadedValue)
{
    RunCounter(Counter::CTD, kCtdSteps);
}

TEST(Counters, CtudCountsBothWaysResetBeforeLoad)
{
    RunCounter(Counter::CTUD, kCtudSteps);
}

// CV stops at the limits of int instead of wrapping.
TEST(Counters, StopAtTheLimitsOfInt)
{
    VOK_CTUD ud = {};
    VokCTUD(&ud, 0, 0, 0, 1, INT_MAX - 1);
    for (int i = 0; i < 3; ++i) {
        VokCTUD(&ud, 1, 0, 0, 0, INT_MAX);
        VokCTUD(&ud, 0, 0, 0, 0, INT_MAX);
    }
    EXPECT_EQ(ud.CV, INT_MAX);
    EXPECT_EQ(ud.QU, 1);
    VokCTUD(&ud, 0, 0, 0, 1, INT_MIN + 1);
    for (int i = 0; i < 3; ++i) {
        VokCTUD(&ud, 0, 1, 0, 0, 0);
        VokCTUD(&ud, 0, 0, 0, 0, 0);
    }
    EXPECT_EQ(ud.CV, INT_MIN);
    EXPECT_EQ(ud.QD, 1);

    VOK_CTU up = {};
    up.CV = INT_MAX;
    VokCTU(&up, 1, 0, INT_MAX);
    EXPECT_EQ(up.CV, INT_MAX);
    VOK_CTD down = {};
    VokCTD(&down, 0, 1, INT_MIN);
    VokCTD(&down, 1, 0, INT_MIN);
    EXPECT_EQ(down.CV, INT_MIN);
}

// Every input pair from both states of Q1: SR sets, RS resets when both
// are 1.
TEST(Bistables, SetDominantAndResetDominant)
{
    struct Row
    {
        bool before, set, reset, sr, rs;
    };
    const Row rows[] = {
        {false, false, false, false, false}, {false, true, false, true, true}, {false, false, true, false, false},
        {false, true, true, true, false},    {true, false, false, true, true}, {true, true, false, true, true},
        {true, false, true, false, false},   {true, true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("Q1 " + std::to_string(row.before) + ", set " + std::to_string(row.set) + ", reset " +
                     std::to_string(row.reset));
        VOK_SR sr = {row.before ? 1 : 0};
        VOK_RS rs = {row.before ? 1 : 0};
        ASSERT_EQ(VokSR(&sr, row.set, row.reset), 1);
        ASSERT_EQ(VokRS(&rs, row.set, row.reset), 1);
        EXPECT_EQ(sr.Q1 != 0, row.sr);
        EXPECT_EQ(rs.Q1 != 0, row.rs);
        vok::SR csr;
        vok::RS crs;
        csr.Q1 = crs.Q1 = row.before;
        csr(row.set, row.reset);
        crs(row.set, row.reset);
        EXPECT_EQ(csr.Q1, sr.Q1);
        EXPECT_EQ(crs.Q1, rs.Q1);
    }
}

// ---------------------------------------------------------------------------
// Bad input

// A null block: 0, and nothing happens, with no line; a null pointer for
// the time is refused with the diagnostic file's line.
TEST(BadInput, ANullBlockIsRefused)
{
    StdoutCapture capture;
    EXPECT_EQ(VokTONInit(nullptr), 0);
    EXPECT_EQ(VokTOFInit(nullptr), 0);
    EXPECT_EQ(VokTPInit(nullptr), 0);
    EXPECT_EQ(VokTON(nullptr, 1, 10), 0);
    EXPECT_EQ(VokTOF(nullptr, 1, 10), 0);
    EXPECT_EQ(VokTP(nullptr, 1, 10), 0);
    EXPECT_EQ(VokR_TRIG(nullptr, 1), 0);
    EXPECT_EQ(VokF_TRIG(nullptr, 1), 0);
    EXPECT_EQ(VokCTU(nullptr, 1, 0, 1), 0);
    EXPECT_EQ(VokCTD(nullptr, 1, 0, 1), 0);
    EXPECT_EQ(VokCTUD(nullptr, 1, 0, 0, 0, 1), 0);
    EXPECT_EQ(VokSR(nullptr, 1, 0), 0);
    EXPECT_EQ(VokRS(nullptr, 1, 0), 0);
    ExpectLines(capture, {});
    EXPECT_EQ(VokTimerGetTime(nullptr), 0);
    ExpectLines(capture, {voktest::text::kTimeNullPointer});
}

// Before VokTimerInit, and on an engine object not initialised or
// released: result 0, Q 0 and ET 0 whatever IN does, no line; once the
// engine runs, a held IN starts the block as on a first call.
TEST(BadInput, AnEngineNotRunningLeavesTheBlockInItsStartState)
{
    StdoutCapture capture;
    CVokTimer object;
    capture.Take();
    unsigned long long ns = 7;
    EXPECT_EQ(VokTimerGetTime(&ns), 0);
    EXPECT_EQ(object.GetTime(&ns), 0);
    EXPECT_EQ(ns, 7ULL) << "written while not initialised";
    for (const Kind kind : {Kind::TON, Kind::TOF, Kind::TP}) {
        for (CVokTimer* engine : {static_cast<CVokTimer*>(nullptr), &object}) {
            SCOPED_TRACE(std::string(NameOf(kind)) + (engine ? " on an engine object" : " on the process engine"));
            TimerBlock block = engine ? MakeCpp(kind, engine) : MakeC(kind);
            for (const bool in : {true, false, true, true}) {
                EXPECT_FALSE(block.call(in, 0));
                EXPECT_EQ(block.out(), (Out{false, 0}));
            }
            ASSERT_EQ(engine ? engine->Initialize(1, VTR_50ms) : VokTimerInit(1, VTR_50ms), 1);
            ExpectEngineStarted(capture);
            EXPECT_TRUE(block.call(true, 0));
            const Out started = block.out();
            EXPECT_TRUE(block.call(true, 0));
            EXPECT_EQ(block.out(), (Out{kind != Kind::TP, 0})) << "after " << started;
            if (engine)
                engine->Release();
            else
                VokTimerRelease();
            ExpectEngineReleased(capture);
            EXPECT_FALSE(block.call(true, 0));
            EXPECT_EQ(block.out(), (Out{false, 0})) << "a released engine leaves the block in its start state";
        }
    }
    ExpectLines(capture, {});
}

// The clock keeps running across a release and never goes back.
TEST(EngineTime, NeverGoesBackAndIsFinerThanTheTicks)
{
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(1, VTR_50ms), 1);
    unsigned long long first = 0, second = 0;
    ASSERT_EQ(engine.GetTime(&first), 1);
    engine.Release();
    ASSERT_EQ(engine.Initialize(1, VTR_50ms), 1);
    ASSERT_EQ(engine.GetTime(&second), 1);
    EXPECT_GE(second, first);
    engine.Release();
}

#if !defined(VOKTEST_VIRTUAL_TIME)

// ---------------------------------------------------------------------------
// Never early, in real time

unsigned long long MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
}

// Blocks started by the test's thread at phases spread over one tick, each
// evaluated by a scan on every tick; every call is bracketed by two reads
// of CLOCK_MONOTONIC, the clock the blocks read in between.
struct PhaseRun
{
    struct Probe
    {
        Kind kind;
        TimerBlock block;
        bool in = false;
        bool started = false;
        unsigned long long startFrom = 0, startTo = 0; // the starting call's bracket
        unsigned long long lastFrom = 0;               // the last call without the end
        bool ended = false;
        unsigned long long endTo = 0; // the bracket's end of the call that showed the end
        unsigned long et = 0;
        unsigned long long etTo = 0; // the bracket's end of the call with the largest ET
    };

    unsigned long pt;
    std::mutex mutex;
    std::vector<Probe> probes;
    int ticks = 0;

    // Q at the interval's end: TON's rises, TOF's and TP's fall.
    static bool Ended(Kind kind, const Out& out) { return kind == Kind::TON ? out.q : !out.q; }

    void Call(Probe& p)
    {
        const unsigned long long from = MonotonicNs();
        p.block.call(p.in, pt);
        const unsigned long long to = MonotonicNs();
        const Out out = p.block.out();
        if (!p.started || p.ended)
            return;
        if (Ended(p.kind, out)) {
            p.ended = true;
            p.endTo = to;
        } else {
            p.lastFrom = from;
        }
        if (out.et >= p.et) {
            p.et = out.et;
            p.etTo = to;
        }
    }

    static void Scan(void* context)
    {
        PhaseRun& run = *static_cast<PhaseRun*>(context);
        std::lock_guard<std::mutex> lock(run.mutex);
        ++run.ticks;
        for (Probe& p : run.probes)
            run.Call(p);
    }
};

class NeverEarly : public ::testing::TestWithParam<VokTimerResolution>
{
};

// Q changes on the first call at which PT has passed since the starting
// call: the call before it began less than PT after that call ended, the
// call that shows it ended at least PT after that call began; ET never
// exceeds the time passed nor PT. For PTs that are and are not whole ticks.
TEST_P(NeverEarly, TheIntervalEndsOnTheFirstCallAfterPt)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = voktest::IncrementOf(res);
    constexpr int kPhases = 8;
    for (const unsigned long pt : {2 * inc, 2 * inc + inc / 2 + 1}) {
        SCOPED_TRACE("PT " + std::to_string(pt) + " at " + std::to_string(inc) + " ms ticks");
        CVokTimer engine;
        PhaseRun run;
        run.pt = pt;
        for (int i = 0; i < 3 * kPhases; ++i) {
            const Kind kind = static_cast<Kind>(i % 3);
            run.probes.push_back({kind, MakeCpp(kind, &engine)});
            run.probes.back().in = kind == Kind::TOF; // a TOF starts on a falling IN
        }
        ASSERT_EQ(engine.Initialize(1, res), 1);
        ASSERT_EQ(engine.RegisterScanCallback(PhaseRun::Scan, &run, 1), 1);
        auto ticks = [&] {
            std::lock_guard<std::mutex> lock(run.mutex);
            return run.ticks;
        };
        const auto deadline = std::chrono::steady_clock::now() + voktest::kWaitLimit;
        while (ticks() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Just after a tick, then at each phase of the interval to the next.
        const int seen = ticks();
        while (ticks() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        for (int phase = 0; phase < kPhases; ++phase) {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                for (int k = 0; k < 3; ++k) {
                    PhaseRun::Probe& p = run.probes[static_cast<size_t>(3 * phase + k)];
                    p.in = !p.in;
                    p.startFrom = MonotonicNs();
                    p.block.call(p.in, pt);
                    p.startTo = MonotonicNs();
                    p.started = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(inc * 1000 / kPhases));
        }
        auto allEnded = [&] {
            std::lock_guard<std::mutex> lock(run.mutex);
            return std::all_of(run.probes.begin(), run.probes.end(), [](const PhaseRun::Probe& p) { return p.ended; });
        };
        while (!allEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine.Release();
        const unsigned long long ptNs = pt * kNsPerMs;
        for (const PhaseRun::Probe& p : run.probes) {
            SCOPED_TRACE(std::string(NameOf(p.kind)) + " started at phase " +
                         std::to_string((&p - run.probes.data()) / 3));
            ASSERT_TRUE(p.ended) << "never ended";
            EXPECT_GE(p.endTo - p.startFrom, ptNs) << "early";
            if (p.lastFrom != 0) {
                EXPECT_LT(p.lastFrom - std::min(p.lastFrom, p.startTo), ptNs) << "a call after PT did not end it";
            }
            EXPECT_LE(p.et, pt);
            EXPECT_LE(p.et * kNsPerMs, p.etTo - p.startFrom) << "ET beyond the time passed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, NeverEarly, ::testing::Values(VTR_10ms, VTR_25ms, VTR_50ms),
                         [](const ::testing::TestParamInfo<VokTimerResolution>& info) {
                             return std::to_string(voktest::IncrementOf(info.param)) + "ms";
                         });

#endif // the real-time files

#if defined(VOKTEST_VIRTUAL_TIME)

const std::vector<VokTimerResolution> kAll = {VTR_10ms, VTR_25ms, VTR_50ms};

unsigned long long NowNs()
{
    return VokTimerNow() * kNsPerMs;
}

// ---------------------------------------------------------------------------
// The standard's timing charts, call by call

// At `at` ms after the start the block is called with IN and PT and must
// give Q and ET. The times need not fall on ticks: the blocks read the
// clock of the call.
struct Step
{
    unsigned long at;
    bool in;
    unsigned long pt;
    bool q;
    unsigned long et;
};

struct Chart
{
    std::string name;
    Kind kind;
    std::vector<Step> steps;
};

void PrintTo(const Chart& c, std::ostream* os)
{
    *os << c.name;
}

constexpr unsigned long kForever = static_cast<unsigned long>(-1); // a negative PT, converted

// clang-format off
const std::vector<Chart> kCharts = {
    // The standard's TON chart: an IN shorter than PT gives no Q; a longer
    // one Q from PT after its rise to its fall.
    {"TON_Chart", Kind::TON, {
        {0, false, 100, false, 0}, {10, true, 100, false, 0}, {60, true, 100, false, 50},
        {100, false, 100, false, 0}, {150, true, 100, false, 0}, {249, true, 100, false, 99},
        {250, true, 100, true, 100}, {400, true, 100, true, 100}, {401, false, 100, false, 0}}},
    // Started between two ticks: Q not before PT has passed.
    {"TON_StartedBetweenTicks", Kind::TON, {
        {24, true, 50, false, 0}, {50, true, 50, false, 26}, {73, true, 50, false, 49},
        {74, true, 50, true, 50}, {75, true, 50, true, 50}}},
    // PT read on every call: shortened to what has passed ends the interval;
    // lengthened, it extends it; an ended interval stays ended.
    {"TON_PtShortenedEnds", Kind::TON, {
        {0, true, 1000, false, 0}, {150, true, 1000, false, 150}, {200, true, 100, true, 100},
        {250, true, 1000, true, 100}}},
    {"TON_PtLengthenedExtends", Kind::TON, {
        {0, true, 100, false, 0}, {50, true, 300, false, 50}, {150, true, 300, false, 150},
        {299, true, 300, false, 299}, {300, true, 300, true, 300}, {350, true, 50, true, 300}}},
    // PT = 0: Q on the call after the starting one.
    {"TON_PtZero", Kind::TON, {
        {0, true, 0, false, 0}, {0, true, 0, true, 0}, {10, false, 0, false, 0},
        {10, true, 0, false, 0}, {11, true, 0, true, 0}}},
    // ET is set when the interval ends, to the PT in force then: a later
    // call with a shorter PT leaves it above that PT (TOF, TP likewise).
    {"TON_EndedEtStaysAboveAShorterPt", Kind::TON, {
        {0, true, 500, false, 0}, {500, true, 500, true, 500}, {600, true, 100, true, 500}}},
    {"TON_PtNearUlongMaxNeverEnds", Kind::TON, {
        {0, true, kForever, false, 0}, {60000, true, kForever, false, 60000}, {60050, false, kForever, false, 0}}},
    // The standard's TOF chart: re-raised during the delay, then the delay.
    {"TOF_Chart", Kind::TOF, {
        {0, false, 100, false, 0}, {10, true, 100, true, 0}, {50, false, 100, true, 0},
        {120, false, 100, true, 70}, {130, true, 100, true, 0}, {200, false, 100, true, 0},
        {299, false, 100, true, 99}, {300, false, 100, false, 100}, {500, false, 100, false, 100},
        {510, true, 100, true, 0}}},
    {"TOF_PtShortenedEnds", Kind::TOF, {
        {0, true, 500, true, 0}, {10, false, 500, true, 0}, {60, false, 500, true, 50},
        {70, false, 50, false, 50}, {80, false, 500, false, 50}}},
    {"TOF_EndedEtStaysAboveAShorterPt", Kind::TOF, {
        {0, true, 500, true, 0}, {10, false, 500, true, 0}, {510, false, 500, false, 500},
        {600, false, 100, false, 500}}},
    {"TOF_PtZero", Kind::TOF, {
        {0, true, 0, true, 0}, {5, false, 0, true, 0}, {5, false, 0, false, 0}, {6, true, 0, true, 0}}},
    // The standard's TP chart: no retrigger during the pulse; ET at PT while
    // IN is held after it, 0 once IN is 0.
    {"TP_Chart", Kind::TP, {
        {0, false, 100, false, 0}, {10, true, 100, true, 0}, {40, false, 100, true, 30},
        {60, true, 100, true, 50}, {109, false, 100, true, 99}, {110, false, 100, false, 0},
        {200, true, 100, true, 0}, {300, true, 100, false, 100}, {400, true, 100, false, 100},
        {401, false, 100, false, 0}}},
    {"TP_PtShortenedEnds", Kind::TP, {
        {0, true, 1000, true, 0}, {200, true, 1000, true, 200}, {210, true, 100, false, 100},
        {220, false, 100, false, 0}}},
    {"TP_EndedEtStaysAboveAShorterPt", Kind::TP, {
        {0, true, 500, true, 0}, {500, true, 500, false, 500}, {600, true, 100, false, 500}}},
    // PT = 0: a pulse of one call.
    {"TP_PtZero", Kind::TP, {
        {0, true, 0, true, 0}, {0, true, 0, false, 0}, {1, false, 0, false, 0}, {2, true, 0, true, 0}}},
};
// clang-format on

class Charts : public ::testing::TestWithParam<Chart>
{
};

// Each chart through the C functions on the process-wide engine and the
// C++ classes on an engine object, at every resolution, and against the
// reference.
TEST_P(Charts, GiveQAndEtOfEveryCall)
{
    const Chart& chart = GetParam();
    for (const VokTimerResolution res : kAll)
        for (const bool process : {true, false}) {
            SCOPED_TRACE(std::to_string(voktest::IncrementOf(res)) + " ms ticks, " +
                         (process ? "C functions" : "C++ class on an engine object"));
            CVokTimer object;
            ASSERT_EQ(process ? VokTimerInit(1, res) : object.Initialize(1, res), 1);
            TimerBlock block = process ? MakeC(chart.kind) : MakeCpp(chart.kind, &object);
            Reference ref(chart.kind);
            const unsigned long long start = VokTimerNow();
            for (const Step& step : chart.steps) {
                ASSERT_EQ(VokTimerAdvance(static_cast<unsigned long>(start + step.at - VokTimerNow())), 1);
                ASSERT_TRUE(block.call(step.in, step.pt));
                EXPECT_EQ(block.out(), (Out{step.q, step.et}))
                    << "at " << step.at << " ms, IN " << step.in << ", PT " << step.pt;
                EXPECT_EQ(ref.Call(NowNs(), step.in, step.pt), (Out{step.q, step.et})) << "the reference";
            }
            VokTimerRelease();
            object.Release();
        }
}

INSTANTIATE_TEST_SUITE_P(, Charts, ::testing::ValuesIn(kCharts),
                         [](const ::testing::TestParamInfo<Chart>& info) { return info.param.name; });

// A C++ timer block's call returns what its C function returns, whether the
// block was evaluated, and not Q: true on every call while the engine runs,
// whatever Q is, and false while it is stopped.
TEST(CppCalls, ReturnWhetherTheBlockWasEvaluatedNotQ)
{
    CVokTimer object;
    vok::TON ton(object);
    vok::TOF tof(object);
    vok::TP tp(object);
    const auto call = [&](bool in) { return std::vector<bool>{ton(in, 20), tof(in, 20), tp(in, 20)}; };
    const auto qs = [&] { return std::vector<bool>{ton.Q != 0, tof.Q != 0, tp.Q != 0}; };
    EXPECT_EQ(call(true), std::vector<bool>(3, false)) << "the engine is not running";
    ASSERT_EQ(object.Initialize(1, VTR_10ms), 1);
    std::vector<bool> sawQ(3, false), sawNotQ(3, false);
    for (const bool in : {true, true, true, true, false, false, false, false}) {
        EXPECT_EQ(call(in), std::vector<bool>(3, true)) << "IN " << in << " at " << VokTimerNow() << " ms";
        const std::vector<bool> q = qs();
        for (size_t i = 0; i < q.size(); ++i)
            (q[i] ? sawQ : sawNotQ)[i] = true;
        ASSERT_EQ(VokTimerAdvance(10), 1);
    }
    EXPECT_EQ(sawQ, std::vector<bool>(3, true)) << "each block's Q was 1 on some call";
    EXPECT_EQ(sawNotQ, std::vector<bool>(3, true)) << "and 0 on another";
    object.Release();
    EXPECT_EQ(call(true), std::vector<bool>(3, false)) << "the engine is released";
}

// ---------------------------------------------------------------------------
// Every phase of a tick, in virtual time

struct PhaseScan
{
    TimerBlock block;
    bool in = false;
    unsigned long pt = 0;
    bool started = false;
    bool ended = false;
    unsigned long long endedAt = 0;
    Kind kind = Kind::TON;

    static void Scan(void* context)
    {
        PhaseScan& s = *static_cast<PhaseScan*>(context);
        s.block.call(s.in, s.pt);
        const Out out = s.block.out();
        if (s.started && !s.ended && (s.kind == Kind::TON ? out.q : !out.q)) {
            s.ended = true;
            s.endedAt = VokTimerNow();
        }
    }
    static int Ended(void* context) { return static_cast<PhaseScan*>(context)->ended ? 1 : 0; }
};

// Started at each millisecond between two ticks and evaluated by a scan on
// every tick: the interval ends on the first tick at or after PT from the
// start, never before, at most one tick after.
TEST(Phases, EveryMillisecondOfATickEndsOnTheFirstTickAfterPt)
{
    for (const VokTimerResolution res : kAll) {
        const unsigned long inc = voktest::IncrementOf(res);
        for (const Kind kind : {Kind::TON, Kind::TOF, Kind::TP})
            for (const unsigned long pt : {3 * inc, 3 * inc + 7})
                for (unsigned long phase = 0; phase < inc; ++phase) {
                    SCOPED_TRACE(std::string(NameOf(kind)) + ", PT " + std::to_string(pt) + ", phase " +
                                 std::to_string(phase) + " of " + std::to_string(inc) + " ms");
                    ASSERT_EQ(VokTimerInit(1, res), 1);
                    const unsigned long long origin = VokTimerNow();
                    PhaseScan scan;
                    scan.block = MakeC(kind);
                    scan.kind = kind;
                    scan.pt = pt;
                    scan.in = kind == Kind::TOF;
                    ASSERT_EQ(VokRegisterScanCallback(PhaseScan::Scan, &scan, 1), 1);
                    ASSERT_EQ(VokTimerAdvance(inc + phase), 1);
                    scan.in = !scan.in;
                    scan.block.call(scan.in, pt);
                    scan.started = true;
                    const unsigned long long started = VokTimerNow();
                    ASSERT_EQ(VokTimerAdvanceUntil(PhaseScan::Ended, &scan, 10 * pt), 1);
                    const unsigned long long firstTick = origin + (started + pt - origin + inc - 1) / inc * inc;
                    EXPECT_EQ(scan.endedAt, firstTick);
                    EXPECT_EQ(VokTimerNow(), scan.endedAt) << "the advance went on after the end";
                    VokTimerRelease();
                }
    }
}

// ---------------------------------------------------------------------------
// Random runs against the reference

// A timer block and its reference, driven at random: IN changes on one call
// in eight, and each call passes one of the block's two PTs, so that some
// intervals see their PT change while they run.
struct TimerDrive
{
    Kind kind;
    TimerBlock block;
    Reference ref;
    unsigned long pts[2];
    bool in = false;
};

// The untimed blocks with their reference.
struct LogicDrive
{
    VOK_R_TRIG rise = {0, 0};
    VOK_F_TRIG fall = {0, 0};
    VOK_CTUD ctud = {};
    VOK_SR sr = {0};
    VOK_RS rs = {0};
    RefEdges edges;
    RefCounters counters;
    bool sr_q = false, rs_q = false;
};

class Differential
{
public:
    Differential(std::uint32_t start, unsigned long inc) : random_(start), inc_(inc) {}

    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

    void AddTimers(int count, CVokTimer* engine)
    {
        for (int i = 0; i < count; ++i) {
            const Kind kind = static_cast<Kind>(i % 3);
            TimerBlock block = engine == nullptr && i % 2 == 0 ? MakeC(kind) : MakeCpp(kind, engine);
            const unsigned long top = static_cast<unsigned long>(12 * inc_);
            const unsigned long pt0 = Below(8) == 0 ? 0 : Below(static_cast<std::uint32_t>(top));
            const unsigned long pt1 = Below(static_cast<std::uint32_t>(top));
            timers_.push_back(TimerDrive{kind, std::move(block), Reference(kind), {pt0, pt1}});
        }
    }

    // One call of every block at the clock's time now.
    void Scan()
    {
        const unsigned long long now = NowNs();
        for (TimerDrive& d : timers_) {
            if (Below(8) == 0)
                d.in = !d.in;
            const unsigned long pt = d.pts[Below(2)];
            const Out want = d.ref.Call(now, d.in, pt);
            d.block.call(d.in, pt);
            Compare(NameOf(d.kind), d.block.out() == want, [&] {
                return "IN " + std::to_string(d.in) + ", PT " + std::to_string(pt) + ": got " + Text(d.block.out()) +
                       ", the reference " + Text(want);
            });
        }
        for (LogicDrive& d : logic_)
            Logic(d);
        ++scans_;
    }

    void AddLogic(int count) { logic_.resize(static_cast<size_t>(count)); }

    unsigned long long calls() const { return calls_; }
    unsigned long long scans() const { return scans_; }
    int mismatches() const { return mismatches_; }
    const std::vector<std::string>& reports() const { return reports_; }

private:
    static std::string Text(const Out& out)
    {
        std::ostringstream os;
        os << out;
        return os.str();
    }

    template <typename F> void Compare(const char* what, bool same, F describe)
    {
        ++calls_;
        if (!same && ++mismatches_ <= 5)
            reports_.push_back(std::string(what) + " at " + std::to_string(VokTimerNow()) + " ms, " + describe());
    }

    void Logic(LogicDrive& d)
    {
        const bool clk = Below(3) == 0, up = Below(3) == 0, down = Below(3) == 0;
        const bool reset = Below(16) == 0, load = Below(16) == 0;
        const int pv = Below(4) == 0 ? INT_MAX - static_cast<int>(Below(3)) : static_cast<int>(Below(9)) - 4;
        VokR_TRIG(&d.rise, clk);
        Compare("R_TRIG", (d.rise.Q != 0) == d.edges.Rise(clk), [] { return std::string(); });
        VokF_TRIG(&d.fall, clk);
        Compare("F_TRIG", (d.fall.Q != 0) == d.edges.Fall(clk), [] { return std::string(); });
        VokCTUD(&d.ctud, up, down, reset, load, pv);
        Compare("CTUD",
                std::make_tuple(d.ctud.QU != 0, d.ctud.QD != 0, d.ctud.CV) ==
                    d.counters.Ctud(up, down, reset, load, pv),
                [] { return std::string(); });
        const bool s = Below(4) == 0, r = Below(4) == 0;
        d.sr_q = s || (!r && d.sr_q);
        d.rs_q = !r && (s || d.rs_q);
        VokSR(&d.sr, s, r);
        VokRS(&d.rs, s, r);
        Compare("SR, RS", (d.sr.Q1 != 0) == d.sr_q && (d.rs.Q1 != 0) == d.rs_q, [] { return std::string(); });
    }

    std::mt19937 random_; // the same sequence on every run: raw draws, no distribution
    const unsigned long inc_;
    std::vector<TimerDrive> timers_;
    std::vector<LogicDrive> logic_;
    unsigned long long calls_ = 0, scans_ = 0;
    int mismatches_ = 0;
    std::vector<std::string> reports_;
};

void ScanOnTick(void* context)
{
    static_cast<Differential*>(context)->Scan();
}

// Fewer calls under the sanitizers, which slow each call tenfold.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr unsigned long long kCallsPerResolution = 800000;
#else
constexpr unsigned long long kCallsPerResolution = 8000000;
#endif

void ExpectNoMismatch(const Differential& d, const char* where)
{
    EXPECT_EQ(d.mismatches(), 0) << where;
    for (const std::string& report : d.reports())
        ADD_FAILURE() << where << ": " << report;
}

class RandomRuns : public ::testing::TestWithParam<VokTimerResolution>
{
};

// More blocks than the table has timers, on the process-wide engine
// through both interfaces and on an engine object, called at random times
// between the ticks from the test's thread and on every tick from a scan;
// the program's own periodic timer keeps its period throughout.
TEST_P(RandomRuns, AgreeWithTheReferenceCallByCall)
{
    const VokTimerResolution res = GetParam();
    const unsigned long inc = voktest::IncrementOf(res);
    const auto wall = std::chrono::steady_clock::now();
    CVokTimer object;
    ASSERT_EQ(VokTimerInit(1, res), 1);
    ASSERT_EQ(object.Initialize(1, res), 1);
    voktest::Periodic periodic{&object, 3 * inc}; // the program's timer: every third tick
    periodic.Start(0);

    Differential between(7, inc), onTick(11, inc);
    between.AddTimers(150, nullptr);
    between.AddTimers(30, &object);
    between.AddLogic(16);
    onTick.AddTimers(150, nullptr);
    onTick.AddLogic(16);
    ASSERT_EQ(VokRegisterScanCallback(ScanOnTick, &onTick, 1), 1);
    std::mt19937 steps(3);
    const unsigned long long start = VokTimerNow();
    while (between.calls() + onTick.calls() < kCallsPerResolution) {
        between.Scan();
        ASSERT_EQ(VokTimerAdvance(static_cast<unsigned long>(steps() % (2 * inc + 1))), 1);
    }
    VokUnregisterScanCallback();
    const unsigned long long ticks = (VokTimerNow() - start) / inc;
    VokTimerRelease();
    object.Release();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    ExpectNoMismatch(between, "called between ticks");
    ExpectNoMismatch(onTick, "called on the ticks");
    EXPECT_NEAR(static_cast<double>(periodic.calls.load()), static_cast<double>(ticks / 3), 1.0)
        << "the program's timer lost its period";
    std::printf("reference: %lu ms ticks, %llu calls between ticks, %llu on %llu ticks, in %.2f s\n", inc,
                between.calls(), onTick.calls(), onTick.scans(), seconds);
}

INSTANTIATE_TEST_SUITE_P(, RandomRuns, ::testing::Values(VTR_10ms, VTR_25ms, VTR_50ms),
                         [](const ::testing::TestParamInfo<VokTimerResolution>& info) {
                             return std::to_string(voktest::IncrementOf(info.param)) + "ms";
                         });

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
    // an ET that changes on every tick for 2 s, then holds
    {"ton_long", Subject::TON, 2000, 2800, {{100, true}, {2600, false}}},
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

// One scan per tick; the traced values are those of the latest scan.
struct DiagramScan
{
    explicit DiagramScan(const Diagram& diagram)
        : d(diagram), ref(diagram.subject == Subject::Edges ? Kind::TON : static_cast<Kind>(diagram.subject))
    {
    }

    void Run()
    {
        const bool now = InAt(d.edges, VokTimerNow() - start);
        in = now;
        if (d.subject == Subject::Edges) {
            VokR_TRIG(&rising, now);
            VokF_TRIG(&falling, now);
            return;
        }
        switch (d.subject) {
        case Subject::TON:
            VokTON(&ton, now, d.pt);
            out = {ton.Q != 0, ton.ET};
            break;
        case Subject::TOF:
            VokTOF(&tof, now, d.pt);
            out = {tof.Q != 0, tof.ET};
            break;
        default:
            VokTP(&tp, now, d.pt);
            out = {tp.Q != 0, tp.ET};
            break;
        }
        if (!(out == ref.Call(NowNs(), now, d.pt)))
            ++mismatches;
        q = out.q;
        et = out.et;
    }

    static void OnScan(void* context) { static_cast<DiagramScan*>(context)->Run(); }

    const Diagram& d;
    Reference ref;
    VOK_TON ton = {};
    VOK_TOF tof = {};
    VOK_TP tp = {};
    VOK_R_TRIG rising = {0, 0};
    VOK_F_TRIG falling = {0, 0};
    Out out = {false, 0};
    unsigned long long start = 0;
    int mismatches = 0;
    volatile bool in = false;
    volatile int q = 0;
    volatile unsigned long et = 0;
};

class Diagrams : public ::testing::TestWithParam<Diagram>
{
};

// Each block's sequence, checked against the reference on every scan and
// traced: IN (a bool), Q and ET. The dump goes to $VOKTEST_DIAGRAM_DUMP
// (checks/diagram_test.sh draws it), else to a temporary file.
TEST_P(Diagrams, TraceTheBlocksSequence)
{
    const Diagram& d = GetParam();
    const char* dump = std::getenv("VOKTEST_DIAGRAM_DUMP");
    // The process's own file: the same case runs against every virtual-time
    // file at once.
    const std::string path =
        dump != nullptr ? dump : ::testing::TempDir() + "iec_" + d.name + "_" + std::to_string(getpid()) + ".vcd";
    DiagramScan scan(d);
    ASSERT_EQ(VokSimTraceOpen(path.c_str()), 1) << path;
    const bool edges = d.subject == Subject::Edges;
    EXPECT_EQ(vok::SimTrace(edges ? "CLK" : "IN", &scan.in), 1);
    if (edges) {
        EXPECT_EQ(vok::SimTrace("R_TRIG_Q", &scan.rising.Q), 1);
        EXPECT_EQ(vok::SimTrace("F_TRIG_Q", &scan.falling.Q), 1);
    } else {
        EXPECT_EQ(VokSimTraceSignal("Q", &scan.q), 1);
        EXPECT_EQ(vok::SimTrace("ET", &scan.et), 1);
    }
    ASSERT_EQ(VokTimerInit(1, kDiagramRes), 1);
    scan.start = VokTimerNow();
    scan.Run();
    ASSERT_EQ(VokRegisterScanCallback(DiagramScan::OnScan, &scan, 1), 1);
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
