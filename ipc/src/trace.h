// trace.h - the one place where the library writes diagnostic messages.
//
// VOK_TRACE(format, ...) writes one line, the formatted text and a newline,
// on standard output in the diagnostic build (VOKTIMER_DIAGNOSTIC=1). In the
// quiet build (VOKTIMER_DIAGNOSTIC=0) the call is type-checked but compiled
// away, so that library contains no call into stdio at all.
//
// Thread-safety: any thread may trace; a line is written and flushed under
// the stream's lock, so lines of different threads never interleave.
#ifndef VOKTIMER_TRACE_H
#define VOKTIMER_TRACE_H

#include <cstdio>

#ifndef VOKTIMER_DIAGNOSTIC
#error "build with VOKTIMER_DIAGNOSTIC set to 1 (diagnostic) or 0 (quiet)"
#endif

#if VOKTIMER_DIAGNOSTIC
#include <cstdarg>

namespace vok_detail {

[[gnu::format(printf, 1, 2)]] static inline void Trace(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    flockfile(stdout);
    std::vfprintf(stdout, pszFormat, args);
    std::fputc('\n', stdout);
    // Flushed at once, so a line survives a crash and keeps its place among
    // the lines that other streams and processes write to the same file.
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

} // namespace vok_detail

#define VOK_TRACE(...) ::vok_detail::Trace(__VA_ARGS__)
#else
#define VOK_TRACE(...)                \
    do {                              \
        if (false)                    \
            std::printf(__VA_ARGS__); \
    } while (0)
#endif

#endif // VOKTIMER_TRACE_H
