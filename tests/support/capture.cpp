/*
 * Sends the process's standard output into a temporary file, hands it back as lines and judges
 * them by build variant. Take() is the one reader: it flushes, reads on from offset_ and splits
 * the text, so no byte is returned twice. The checks and TakeUntil build on it, so checking a
 * capture also consumes what was written.
 */
#include "capture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "texts.h"

namespace voktest {

// "a\nb" gives "a" and "b<no newline>", "a\n" gives just "a", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

StdoutCapture::StdoutCapture()
{
    // Text buffered before the capture must leave through the old descriptor, or it would land in
    // the file.
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    // Take() flushes, so it has to run while descriptor 1 is still the file; the printing below
    // needs the real output back.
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

std::vector<std::string> StdoutCapture::Take()
{
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    // pread leaves the file offset alone: fd 1 shares it, and a tick thread
    // that writes meanwhile must keep appending at the end.
    ssize_t n;
    while ((n = pread(fileno(file_), buffer, sizeof buffer, offset_)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        offset_ += n;
    }
    return SplitLines(text);
}

void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    // The message calls front() only when the check fails, so never on an empty vector.
    if (kDiagnostic)
        EXPECT_EQ(actual, expected);
    else
        EXPECT_TRUE(actual.empty()) << "the quiet library wrote: " << actual.front();
}

void ExpectLines(StdoutCapture& capture, const std::vector<std::string>& expected)
{
    ExpectLines(capture.Take(), expected);
}

std::vector<std::string> TakeUntil(StdoutCapture& capture, const std::string& line)
{
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        // Holding the stream keeps a line that another thread is writing whole.
        flockfile(stdout);
        // The stream lock is recursive, so the fflush inside Take() does not block on it.
        std::vector<std::string> more = capture.Take();
        funlockfile(stdout);
        lines.insert(lines.end(), more.begin(), more.end());
        if (!kDiagnostic || std::find(lines.begin(), lines.end(), line) != lines.end() ||
            std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ExpectEngineStarted(StdoutCapture& capture)
{
    std::vector<std::string> lines = TakeUntil(capture, text::kThreadEnter);
    // The expected list is in sorted order too, so either order of arrival matches.
    std::sort(lines.begin(), lines.end());
    ExpectLines(lines, {text::kSuccess, text::kThreadEnter});
}

void ExpectEngineReleased(StdoutCapture& capture)
{
    ExpectLines(capture, {text::kThreadExit, text::kTimerReleased});
}

std::vector<std::string> WithoutRoutineLines(const std::vector<std::string>& lines)
{
    static const std::string routine[] = {
        text::kSuccess,
        "CVokTimer::LordOfTheTimers: thread ",
        "CVokTimer::RegisterTimerCallback: Timer ",
        "CVokTimer::RegisterClockPulseCallback:  Clock pulse ",
        text::kTimerReleased,
    };
    std::vector<std::string> rest;
    for (const std::string& line : lines) {
        // rfind at position 0 matches a prefix only, so whatever follows it in the line is
        // ignored.
        const bool known = std::any_of(std::begin(routine), std::end(routine),
                                       [&](const std::string& prefix) { return line.rfind(prefix, 0) == 0; });
        if (!known || !kDiagnostic)
            rest.push_back(line);
    }
    return rest;
}

} // namespace voktest
