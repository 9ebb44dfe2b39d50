// support.h - shared fixtures of the test suite.
//
// Every test source is built twice, against the diagnostic and against the
// quiet library; kDiagnostic tells which. StdoutCapture redirects the
// process's standard output into a file so that tests can compare the lines
// the library writes; ExpectLines checks them exactly in the diagnostic build
// and checks that nothing was written in the quiet one. TickProbe runs a test's
// code once per tick on the tick thread, where no tick falls between two
// calls, so tests count ticks instead of milliseconds.
#ifndef VOKTIMER_TESTS_SUPPORT_H
#define VOKTIMER_TESTS_SUPPORT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <voktimer/timer.h>
#include <voktimer/voktimer.h>

#include "engine_peer.h"

namespace voktest {

constexpr bool kDiagnostic = VOKTIMER_TEST_DIAGNOSTIC != 0;

// Generous one-sided bound for anything that waits on the tick thread.
constexpr std::chrono::seconds kWaitLimit{60};

constexpr unsigned long IncrementOf(VokTimerResolution res)
{
    return res == VTR_10ms ? 10 : res == VTR_25ms ? 25 : res == VTR_50ms ? 50 : 0;
}

// The lines of text; an unfinished last line is marked as such.
inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

// Redirects file descriptor 1 into a temporary file while it lives.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_fd_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    // A failing test's messages went into the file too: show them, with
    // whatever the library wrote that nobody took.
    ~StdoutCapture()
    {
        const std::vector<std::string> rest = Take();
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
        std::fclose(file_);
        if (::testing::Test::HasFailure()) {
            for (const std::string& line : rest)
                std::printf("[captured] %s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // The lines written since the capture began or since the last Take().
    std::vector<std::string> Take()
    {
        std::fflush(stdout);
        std::string text;
        char buffer[4096];
        // pread leaves the file offset alone: fd 1 shares it, and a tick
        // thread that writes meanwhile must keep appending at the end.
        ssize_t n;
        while ((n = pread(fileno(file_), buffer, sizeof buffer, offset_)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            offset_ += n;
        }
        return SplitLines(text);
    }

private:
    std::FILE* file_ = nullptr;
    int saved_fd_ = -1;
    off_t offset_ = 0;
};

// The lines that the diagnostic build must have written, in order; the
// quiet build must have written nothing.
inline void ExpectLines(StdoutCapture& capture, const std::vector<std::string>& expected)
{
    const std::vector<std::string> actual = capture.Take();
    if (kDiagnostic)
        EXPECT_EQ(actual, expected);
    else
        EXPECT_TRUE(actual.empty()) << "the quiet library wrote: " << actual.front();
}

// The same check on lines already taken, so that a test can end the capture
// first and have its failures printed where they can be read.
inline void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    if (kDiagnostic)
        EXPECT_EQ(actual, expected);
    else
        EXPECT_TRUE(actual.empty()) << "the quiet library wrote: " << actual.front();
}

// The half-period in ms that each VokTimerClockPulse value names.
constexpr int kPulseHalfPeriodMs[VTCP_Last] = {250, 500, 750, 1000, 1500, 2000, 5000, 10000};

// printf's rendering of a pointer, as the library's messages show it.
inline std::string PointerText(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// Calls body(tick) on the tick thread once per tick, tick 1 being the first
// tick after construction, until body returns false. It does so from the
// callback of its own timer, which re-arms itself with a word of one
// increment; at that point of the tick the whole countdown, the clock update
// and the pulse callbacks are done, and the callbacks of higher-numbered
// timers are still to come.
class TickProbe
{
public:
    using Body = std::function<bool(int tick)>;

    TickProbe(CVokTimer& engine, int tnum, VokTimerResolution res, Body body)
        : engine_(&engine), tnum_(tnum), increment_(IncrementOf(res)), body_(std::move(body))
    {
        engine_->RegisterTimerCallback(tnum_, &TickProbe::OnExpiry, this);
        engine_->tf_set(tnum_);
        Arm();
    }
    // The same on the process-wide engine, through the C functions.
    TickProbe(int tnum, VokTimerResolution res, Body body)
        : engine_(nullptr), tnum_(tnum), increment_(IncrementOf(res)), body_(std::move(body))
    {
        VokRegisterTimerCallback(tnum_, &TickProbe::OnExpiry, this);
        tf_set(tnum_);
        Arm();
    }
    TickProbe(const TickProbe&) = delete;
    TickProbe& operator=(const TickProbe&) = delete;

    // Waits until body has returned false; false if kWaitLimit ran out.
    bool WaitDone()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_cv_.wait_for(lock, kWaitLimit, [this] { return done_; });
    }

    int ticks() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tick_;
    }

    // The line that the diagnostic library wrote for the probe's timer.
    std::string RegisteredLine() const;

private:
    void Arm()
    {
        if (engine_ != nullptr)
            engine_->tw_set(tnum_, increment_);
        else
            tw_set(tnum_, increment_);
    }

    static void OnExpiry(int, void* context)
    {
        auto* self = static_cast<TickProbe*>(context);
        int tick;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            tick = ++self->tick_;
        }
        if (self->body_(tick)) {
            self->Arm();
            return;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->done_ = true;
        self->done_cv_.notify_all();
    }

    CVokTimer* const engine_;
    const int tnum_;
    const unsigned long increment_;
    const Body body_;
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    int tick_ = 0;
    bool done_ = false;
};

// Callbacks that count their calls in the std::atomic<int> of their context.
inline void CountCall(int, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

inline void CountPulse(VokTimerClockPulse, int, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

// The lines of accepted registrations, as the diagnostic build writes them.
inline std::string TimerRegistrationLine(int tnum, pfnTIMERCALLBACK callback, const void* context)
{
    return "CVokTimer::RegisterTimerCallback: Timer " + std::to_string(tnum) +
           " - callback: " + PointerText(reinterpret_cast<const void*>(callback)) +
           ", context: " + PointerText(context) + ".";
}

inline std::string TickProbe::RegisteredLine() const
{
    return TimerRegistrationLine(tnum_, &TickProbe::OnExpiry, this);
}

inline std::string PulseRegistrationLine(int period_ms, pfnPULSECALLBACK callback, const void* context)
{
    return "CVokTimer::RegisterClockPulseCallback:  Clock pulse " + std::to_string(period_ms) +
           "ms: Register callback: " + PointerText(reinterpret_cast<const void*>(callback)) +
           ", context: " + PointerText(context) + ".";
}

// The lines written so far; the diagnostic build keeps reading until `line`
// has come (or kWaitLimit ran out), for lines that another thread writes.
inline std::vector<std::string> TakeUntil(StdoutCapture& capture, const std::string& line)
{
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        // Holding the stream keeps a line that another thread is writing whole.
        flockfile(stdout);
        std::vector<std::string> more = capture.Take();
        funlockfile(stdout);
        lines.insert(lines.end(), more.begin(), more.end());
        if (!kDiagnostic || std::find(lines.begin(), lines.end(), line) != lines.end() ||
            std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// After a successful Initialize: its success line and the tick thread's enter
// line, which come from two threads in no fixed order.
inline void ExpectEngineStarted(StdoutCapture& capture)
{
    std::vector<std::string> lines = TakeUntil(capture, "CVokTimer::LordOfTheTimers: thread enter.");
    std::sort(lines.begin(), lines.end());
    if (kDiagnostic)
        EXPECT_EQ(lines, (std::vector<std::string>{"CVokTimer::Initialize: Success!",
                                                   "CVokTimer::LordOfTheTimers: thread enter."}));
    else
        EXPECT_TRUE(lines.empty()) << "the quiet library wrote: " << lines.front();
}

// After Release of an initialised engine: the thread ends before Release reports.
inline void ExpectEngineReleased(StdoutCapture& capture)
{
    ExpectLines(capture, {"CVokTimer::LordOfTheTimers: thread exit.", "CVokTimer::Release: Timer released."});
}

// Runs body(tick) on the tick thread through a TickProbe on timer tnum until
// body returns false. The probe's registration line is checked and taken
// first; only then does tick 1 come, so every line from tick 1 on is the
// body's. Returns false, with the engine released, if body did not finish
// within kWaitLimit. The probe's timer is left expired with a callback whose
// context is gone: do not write its word again.
inline bool RunTicks(CVokTimer& engine, int tnum, VokTimerResolution res, StdoutCapture& capture,
                     std::function<bool(int tick)> body)
{
    std::atomic<bool> open{false};
    int tick = 0; // touched on the tick thread only
    TickProbe probe(engine, tnum, res, [&](int) { return !open.load() || body(++tick); });
    const std::vector<std::string> lines = capture.Take();
    if (kDiagnostic) {
        const std::string head = "CVokTimer::RegisterTimerCallback: Timer " + std::to_string(tnum) + " - callback: ";
        const std::string tail = ", context: " + PointerText(&probe) + ".";
        EXPECT_EQ(lines.size(), 1u);
        for (const std::string& line : lines)
            EXPECT_TRUE(line.rfind(head, 0) == 0 && line.size() > tail.size() &&
                        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                << line;
    } else {
        EXPECT_TRUE(lines.empty()) << "the quiet library wrote: " << lines.front();
    }
    open = true;
    const bool done = probe.WaitDone();
    if (!done)
        engine.Release();
    return done;
}

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_H
