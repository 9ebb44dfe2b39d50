// trace.h - the one place where the library writes diagnostic messages.
//
// VOK_TRACE(format, ...) writes one line, the formatted text and a newline,
// on standard output in the diagnostic build (VOKTIMER_DIAGNOSTIC=1). In the
// quiet build (VOKTIMER_DIAGNOSTIC=0) the call is type-checked but compiled
// away, so that library contains no call into stdio at all.
//
// Thread-safety: any thread may trace; a line is written and flushed under
// the stream's lock, so lines of different threads never interleave.
//
// VOK_TRACE_PAST_STDIO() is for the end of the process-wide engine: from
// then on every line goes straight to the file descriptor, whole, in one
// write, and the call returns once no line is on its way through the
// stream. At exit, threads that still call the library write their lines
// while the C library takes stdio down after the last destructor, which
// tries the stream's lock only briefly and then goes ahead without it: a
// line written through the stream then crashes the process now and again.
#ifndef VOKTIMER_TRACE_H
#define VOKTIMER_TRACE_H

#include <cstdio>

#ifndef VOKTIMER_DIAGNOSTIC
#error "build with VOKTIMER_DIAGNOSTIC set to 1 (diagnostic) or 0 (quiet)"
#endif

#if VOKTIMER_DIAGNOSTIC
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>

namespace vok_detail {

// Whether lines bypass the stream, and how many are on their way through it.
inline std::atomic<bool> g_bPastStdio{false};
inline std::atomic<int> g_nOnStream{0};

// One line in one write: lines of different threads stay whole.
inline void WriteLine(const char* pszFormat, va_list args)
{
    char szLine[512];
    const int nFormatted = std::vsnprintf(szLine, sizeof szLine - 1, pszFormat, args);
    if (nFormatted < 0)
        return;
    std::size_t nLength = static_cast<std::size_t>(nFormatted);
    if (nLength > sizeof szLine - 2)
        nLength = sizeof szLine - 2;
    szLine[nLength++] = '\n';
    for (std::size_t nDone = 0; nDone < nLength;) {
        const ssize_t nWritten = write(STDOUT_FILENO, szLine + nDone, nLength - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return;
        nDone += static_cast<std::size_t>(nWritten);
    }
}

[[gnu::format(printf, 1, 2)]] static inline void Trace(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Counted before the test, so that PastStdio, which sets the flag before
    // it waits for the count, never misses a line on its way.
    g_nOnStream.fetch_add(1);
    if (g_bPastStdio.load()) {
        g_nOnStream.fetch_sub(1);
        WriteLine(pszFormat, args);
    } else {
        flockfile(stdout);
        std::vfprintf(stdout, pszFormat, args);
        std::fputc('\n', stdout);
        // Flushed at once, so a line survives a crash and keeps its place
        // among the lines that other streams and processes write to the
        // same file.
        std::fflush(stdout);
        funlockfile(stdout);
        g_nOnStream.fetch_sub(1);
    }
    va_end(args);
}

inline void PastStdio()
{
    g_bPastStdio.store(true);
    while (g_nOnStream.load() != 0)
        sched_yield();
}

} // namespace vok_detail

#define VOK_TRACE(...) ::vok_detail::Trace(__VA_ARGS__)
#define VOK_TRACE_PAST_STDIO() ::vok_detail::PastStdio()
#else
#define VOK_TRACE(...)                \
    do {                              \
        if (false)                    \
            std::printf(__VA_ARGS__); \
    } while (0)
#define VOK_TRACE_PAST_STDIO() \
    do {                       \
    } while (0)
#endif

#endif // VOKTIMER_TRACE_H
