// reject.h - the one way a call is refused: its trace point and its line.
//
// VOK_REJECT(engine, function, value, format, ...) fires the probe
// reject(engine, function, value) (tickprobes.h) and writes the diagnostic
// line format, ... (trace.h). In the quiet files the line is compiled away
// and only the probe's nop stays; without probes, nothing at all. engine is
// the CVokTimer refused, 0 for the virtual-time file's own functions;
// function names the refused operation, value is the int refused (0 where
// nothing numeric was).
//
// Every refusal goes through it, so a tracer and a log see the same
// refusals. The texts are the library's contract (tests/support/texts.h):
// a new refusal gets a new line in the style of the others, an old one keeps
// its line.
//
// Thread-safety: on any thread, as the probe and the line are (tickprobes.h,
// trace.h).
#ifndef VOKTIMER_REJECT_H
#define VOKTIMER_REJECT_H

#include "internal/tickprobes.h"
#include "internal/trace.h"

#define VOK_REJECT(pEngine, pszFunction, nValue, ...)                                                   \
    do {                                                                                                \
        VOK_PROBE3(reject, static_cast<const void*>(pEngine), (pszFunction), static_cast<int>(nValue)); \
        VOK_TRACE(__VA_ARGS__);                                                                         \
    } while (0)

#endif // VOKTIMER_REJECT_H
