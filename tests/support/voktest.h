// voktest.h - the test-support library: everything a test program of this
// suite shares, built once per library variant (libvoktest_d, _q, ...) and
// linked by every test program.
//
//   capture.h    kDiagnostic, StdoutCapture, SplitLines, ExpectLines: the
//                diagnostic library writes exactly the expected lines, the
//                quiet one nothing
//   texts.h      voktest::text, the table of every message the library writes
//   oracle.h     the rules worked out independently of the engine: IncrementOf,
//                TicksFor, WordAfter, kPulseHalfPeriodMs, PulseBitAt, PulseWordAt
//   probe.h      TickProbe and RunTicks (code on the tick thread, once per tick),
//                CountCall/CountPulse, Blocker, Periodic, Eventually
//   rig.h        Rig (engine + probe + capture + Recorder of every callback call
//                with its tick, clock, source, number, state and context)
//   child.h      RunChild: another program's output and exit status
//   emulation.h  UnderQemuUser, VOKTEST_SKIP_UNDER_QEMU_USER: what a cross
//                build's emulator cannot run
//   naming.h     Named and CaseName: short names of parameterised cases
//   engine_peer.h  private members for the tests that need them
//   fault_shim.h   platform calls made to fail (its .cpp goes into the program)
//   forked.h       part of a test in a forked child (include from one source)
//
// Timing: observe the engine from its own callbacks, count ticks, and keep
// wall-clock bounds generous and one-sided.
#ifndef VOKTIMER_TESTS_SUPPORT_VOKTEST_H
#define VOKTIMER_TESTS_SUPPORT_VOKTEST_H

#include <gtest/gtest.h>

#include <voktimer/timer.h>
#include <voktimer/voktimer.h>

#include "capture.h"
#include "child.h"
#include "emulation.h"
#include "engine_peer.h"
#include "naming.h"
#include "oracle.h"
#include "probe.h"
#include "rig.h"
#include "texts.h"

namespace voktest {

// An engine's figures, read whole; the read is expected to succeed.
inline VOK_TIMER_STATS StatsOf(CVokTimer& engine)
{
    VOK_TIMER_STATS stats{};
    stats.cbSize = sizeof stats;
    EXPECT_EQ(engine.GetStats(&stats), 1);
    return stats;
}

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_VOKTEST_H
