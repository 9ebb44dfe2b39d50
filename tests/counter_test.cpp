// The calibration of the tick meter's counter (src/internal/tickcounter.cpp,
// compiled into this program): the rate from the clock reads that begin the
// ticks, what a preempted read does to it, and the fall-back for good when
// the rate jumps. The samples are made up, so the cases hold on any machine
// whose build has a counter; the figures' own tests run the real one.
#include <gtest/gtest.h>

#include "internal/tickcounter.h"

namespace {

using vok_counter::CCalibration;

constexpr unsigned long long kTickNs = 10000000ULL; // 10 ms

// A counter of 2.5 units per ns (2.5 GHz) and the clock, from some time on;
// each clock read between two counter reads spread units apart.
struct Machine
{
    unsigned long long ns = 5000000000ULL;
    unsigned long long units_per_ns_x10 = 25;
    unsigned long long units = 123456789ULL;
    unsigned long long spread = 80;

    // elapsed_ns of the counter's time pass; the clock reads clock_extra_ns
    // more than that.
    bool Tick(CCalibration& calibration, unsigned long long elapsed_ns = kTickNs, unsigned long long clock_extra_ns = 0)
    {
        ns += elapsed_ns + clock_extra_ns;
        units += elapsed_ns * units_per_ns_x10 / 10;
        return calibration.Sample(units - spread / 2, ns, units + spread / 2);
    }
};

class Calibration : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!vok_counter::kHasCounter)
            GTEST_SKIP() << "no counter on this target: the meter reads the clock";
    }
};

TEST_F(Calibration, TheRateComesFromTheFirstIntervalAndStaysRight)
{
    CCalibration calibration;
    Machine machine;
    EXPECT_FALSE(machine.Tick(calibration)) << "one sample has no rate";
    EXPECT_TRUE(machine.Tick(calibration));
    // 1 ms of counter units, within the bracket's blur.
    EXPECT_NEAR(static_cast<double>(calibration.NsOf(2500000)), 1e6, 1e6 / 4096);
    for (int i = 0; i < 300; ++i) // past the two seconds of refinement
        ASSERT_TRUE(machine.Tick(calibration)) << "tick " << i;
    EXPECT_NEAR(static_cast<double>(calibration.NsOf(2500000)), 1e6, 2.0);
    EXPECT_FALSE(calibration.Broken());
}

// A tick whose clock read was preempted between the counter reads, first or
// later: it teaches nothing, and breaks nothing.
TEST_F(Calibration, APreemptedReadIsPassedOver)
{
    for (const int preempted : {0, 1, 5}) {
        SCOPED_TRACE("preempted in sample " + std::to_string(preempted));
        CCalibration calibration;
        Machine machine;
        for (int i = 0; i < 8; ++i) {
            machine.spread = i == preempted ? 2500000 : 80; // 1 ms
            machine.Tick(calibration);
        }
        EXPECT_TRUE(machine.Tick(calibration));
        EXPECT_NEAR(static_cast<double>(calibration.NsOf(2500000)), 1e6, 1e6 / 4096);
        EXPECT_FALSE(calibration.Broken());
    }
}

// A rate that changes by more than 1/64 (a machine suspended with its
// counter running, a virtual machine moved): the clock for good, for every
// engine of the process.
TEST_F(Calibration, ARateJumpFallsBackForGood)
{
    CCalibration calibration;
    Machine machine;
    for (int i = 0; i < 10; ++i)
        machine.Tick(calibration);
    ASSERT_TRUE(machine.Tick(calibration));
    machine.units_per_ns_x10 = 30;
    EXPECT_FALSE(machine.Tick(calibration));
    EXPECT_TRUE(calibration.Broken());
    machine.units_per_ns_x10 = 25;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(machine.Tick(calibration));
    EXPECT_FALSE(vok_counter::Usable());
}

// A small drift (the clock slewed by NTP, 500 ppm at most) is no jump.
TEST_F(Calibration, ASlewedClockIsNoJump)
{
    CCalibration calibration;
    Machine machine;
    for (int i = 0; i < 10; ++i)
        machine.Tick(calibration);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(machine.Tick(calibration, kTickNs, kTickNs / 2000)) << "tick " << i;
    EXPECT_FALSE(calibration.Broken());
}

} // namespace
