// capture.h - the library's standard output, as lines, and the checks on
// them that hold for both variants: the diagnostic library writes exactly
// the expected lines, the quiet one nothing at all.
#ifndef VOKTIMER_TESTS_SUPPORT_CAPTURE_H
#define VOKTIMER_TESTS_SUPPORT_CAPTURE_H

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace voktest {

// Which library this program is linked against: defined in variant.cpp,
// the one source that the test-support library compiles per variant, so
// that the test sources are compiled once for all variants. A run-time
// constant: test it with if, not if constexpr or #if.
extern const bool kDiagnostic;

// Generous one-sided bound for anything that waits on the tick thread.
constexpr std::chrono::seconds kWaitLimit{60};

// The lines of text; an unfinished last line is marked as such.
std::vector<std::string> SplitLines(const std::string& text);

// Redirects file descriptor 1 into a temporary file while it lives. A
// failing test's messages went into the file too: the destructor shows
// them, with whatever the library wrote that nobody took.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // The lines written since the capture began or since the last Take().
    std::vector<std::string> Take();

private:
    std::FILE* file_ = nullptr;
    int saved_fd_ = -1;
    off_t offset_ = 0;
};

// The lines that the diagnostic build must have written, in order; the
// quiet build must have written nothing.
void ExpectLines(StdoutCapture& capture, const std::vector<std::string>& expected);
// The same on lines already taken, so that a test can end the capture first
// and have its failures printed where they can be read.
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// The lines written so far; the diagnostic build keeps reading until `line`
// has come (or kWaitLimit ran out), for lines that another thread writes.
std::vector<std::string> TakeUntil(StdoutCapture& capture, const std::string& line);

// After a successful Initialize: its success line and the tick thread's
// enter line, which come from two threads in no fixed order.
void ExpectEngineStarted(StdoutCapture& capture);
// After Release of an initialised engine: the thread ends before Release reports.
void ExpectEngineReleased(StdoutCapture& capture);

// Lines without those of a start-up, a registration and a Release, which a
// run writes around what a test looks at; quiet lines pass unchanged.
std::vector<std::string> WithoutRoutineLines(const std::vector<std::string>& lines);

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_CAPTURE_H
