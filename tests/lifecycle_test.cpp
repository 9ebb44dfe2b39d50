// Engine lifecycle: construction, Initialize, Release, destruction.
#include "support.h"

namespace {

using voktest::ExpectLines;
using voktest::StdoutCapture;

TEST(Lifecycle, InitializeRunsTicksAndReleaseStopsThem)
{
    StdoutCapture capture;
    {
        CVokTimer engine;
        ExpectLines(capture, {"CLocalMutex::Create: Created Mutex (recursive=true)"});
        ASSERT_EQ(engine.Initialize(0, VTR_10ms), 32);
        voktest::TickProbe probe(engine, 31, VTR_10ms, [](int tick) { return tick < 5; });
        ASSERT_TRUE(probe.WaitDone());
        EXPECT_EQ(probe.ticks(), 5);
        engine.Release();
    }
    const auto lines = capture.Take();
    if (voktest::kDiagnostic) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "CLocalMutex::Release: Mutex released.");
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

} // namespace
