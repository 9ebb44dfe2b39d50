/*
 * Builds the message lines that a test can hand to ExpectLines as expected text. Each function
 * formats its arguments into one string without a newline and keeps no state, so calls may come in
 * any order. Addresses go through Pointer, directly or by way of FunctionPointer, and valid pulses
 * through Period, which reads the half-periods in oracle.h. Wording, spacing and final punctuation
 * differ between messages and count in an exact comparison.
 */
#include "texts.h"

#include <cstdio>
#include <cstring>

#include "oracle.h"

namespace voktest {
namespace text {

std::string Pointer(const void* pointer)
{
    // The longest usual form, 0x and 16 hex digits, needs 19 bytes with its terminator. What %p
    // prints is up to the C library, glibc giving (nil) for null, so no form is spelled out here.
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

namespace {

std::string FunctionPointer(pfnTIMERCALLBACK callback)
{
    // %p takes an object pointer, hence the cast; the callback is only printed, never called.
    return Pointer(reinterpret_cast<const void*>(callback));
}

std::string FunctionPointer(pfnPULSECALLBACK callback)
{
    return Pointer(reinterpret_cast<const void*>(callback));
}

// The pulse as the messages name it: by its half-period.
std::string Period(int cp)
{
    // cp indexes the table unchecked, so it must be from 0 to VTCP_Last - 1; 3 gives "1000ms".
    return std::to_string(kPulseHalfPeriodMs[cp]) + "ms";
}

} // namespace

std::string StatsUnknownSize(unsigned int size)
{
    return "CVokTimer::GetStats: unknown record size: " + std::to_string(size) + "!";
}

std::string InvalidAdvance(const std::string& function, unsigned long ms)
{
    // ms is unsigned: a -1 passed in prints as the largest unsigned long, whose digits depend on
    // the target's word size.
    return function + ": invalid advance: " + std::to_string(ms) + " ms!";
}

std::string AdvanceOnTickThread(const std::string& function)
{
    return function + ": called on a timer thread, ignored!";
}

std::string TraceCannotCreate(const std::string& path)
{
    return "VokSimTraceOpen: cannot create " + path + "!";
}

std::string TraceNotOpen(const std::string& function)
{
    return function + ": Trace not open!";
}

std::string InvalidSignalName(const std::string& function)
{
    return function + ": invalid signal name!";
}

std::string NullSignal(const std::string& function)
{
    return function + ": null signal pointer!";
}

std::string SignalTraced(const std::string& function, const std::string& name)
{
    return function + ": signal " + name + " already traced!";
}

std::string InvalidSignalType(int type)
{
    return "VokSimTraceSignalOf: invalid signal type: " + std::to_string(type) + "!";
}

std::string InvalidCount(int count)
{
    return "CVokTimer::Initialize: invalid timer count: " + std::to_string(count) + "!";
}

std::string InvalidResolution(unsigned int res)
{
    // Printed as signed, so 4294967295 reads -1.
    return "CVokTimer::Initialize: invalid timer resolution: " + std::to_string(static_cast<int>(res)) + "!";
}

std::string NotInitialized(const std::string& operation)
{
    // The caller gives the whole prefix, class name included, unlike the Record functions below
    // that take an operation.
    return operation + ": Timer not initialized!";
}

std::string InvalidTimer(const std::string& operation, int tnum)
{
    return operation + ": Invalid Timer number: " + std::to_string(tnum);
}

std::string TimerRegistered(int tnum, pfnTIMERCALLBACK callback, const void* context)
{
    // Only the context's address is printed, so the object itself may already be gone.
    return "CVokTimer::RegisterTimerCallback: Timer " + std::to_string(tnum) +
           " - callback: " + FunctionPointer(callback) + ", context: " + Pointer(context) + ".";
}

std::string TimerUnregistered(int tnum)
{
    return "CVokTimer::RegisterTimerCallback: Timer " + std::to_string(tnum) + " - Unregister callback.";
}

std::string PulseRegistered(int cp, pfnPULSECALLBACK callback, const void* context)
{
    // The two spaces after the first colon belong to the text; the unregister line has one.
    return "CVokTimer::RegisterClockPulseCallback:  Clock pulse " + Period(cp) +
           ": Register callback: " + FunctionPointer(callback) + ", context: " + Pointer(context) + ".";
}

std::string PulseUnregistered(int cp)
{
    return "CVokTimer::RegisterClockPulseCallback: Clock pulse " + Period(cp) + ": Unregister callback.";
}

std::string InvalidPulseRegistration(int cp)
{
    // The bare number is printed because Period would read outside its table for an invalid cp.
    return "CVokTimer::RegisterClockPulseCallback: invalid clock pulse " + std::to_string(cp) + "!";
}

std::string InvalidPulseQuery(int cp)
{
    return "CVokTimer::cp_test: Invalid clock pulse: " + std::to_string(cp) + ".";
}

std::string RecordStarted(unsigned int samples, unsigned int signals, unsigned int every)
{
    // All three arguments have the same type, so a swapped pair compiles and shows only as a
    // mismatch.
    return "CVokTimer::RecordStart: Recording " + std::to_string(samples) + " samples of up to " +
           std::to_string(signals) + " signals, every " + std::to_string(every) + " ticks.";
}

std::string RecordInvalidSize(unsigned int samples, unsigned int signals, unsigned int every)
{
    return "CVokTimer::RecordStart: invalid size: " + std::to_string(samples) + " samples, " + std::to_string(signals) +
           " signals, every " + std::to_string(every) + " ticks!";
}

std::string RecordNotRecording(const std::string& operation)
{
    // The class name is added here: pass "RecordArm", not "CVokTimer::RecordArm".
    return "CVokTimer::" + operation + ": Not recording!";
}

std::string RecordInvalidName(const std::string& operation)
{
    return "CVokTimer::" + operation + ": invalid signal name!";
}

std::string RecordDuplicate(const std::string& operation, const std::string& name)
{
    return "CVokTimer::" + operation + ": signal " + name + " already recorded!";
}

std::string RecordNoRoom(const std::string& operation, const std::string& name)
{
    return "CVokTimer::" + operation + ": no room for signal " + name + "!";
}

std::string RecordInvalidSignal(int type, const void* address)
{
    return "CVokTimer::RecordSignal: invalid signal: type " + std::to_string(type) + ", address " + Pointer(address) +
           "!";
}

std::string RecordInvalidBlock(const void* q, const void* et)
{
    return "CVokTimer::RecordBlock: invalid block: Q " + Pointer(q) + ", ET " + Pointer(et) + "!";
}

std::string RecordInvalidCondition(int condition)
{
    return "CVokTimer::RecordArm: invalid condition: " + std::to_string(condition) + "!";
}

std::string RecordNoSignal(const std::string& name)
{
    return "CVokTimer::RecordArm: no recorded signal " + name + "!";
}

std::string RecordInvalidAfter(unsigned int after, unsigned int samples)
{
    // The requested count comes first, then the size it is held against: 10 and 8 give "10 samples
    // after the trigger, of 8!".
    return "CVokTimer::RecordArm: " + std::to_string(after) + " samples after the trigger, of " +
           std::to_string(samples) + "!";
}

std::string RecordCannotWrite(const std::string& path, int error)
{
    // error is an errno value that the caller supplies. strerror may reuse its buffer on a later
    // call, so its text is copied into the result at once; the wording follows the C library and
    // locale.
    return "CVokTimer::RecordDump: cannot write " + path + ": " + std::strerror(error) + "!";
}

std::string RecordDumped(size_t samples, const std::string& path)
{
    // The noun stays plural for every count: 1 gives "1 samples written to".
    return "CVokTimer::RecordDump: " + std::to_string(samples) + " samples written to " + path + ".";
}

} // namespace text
} // namespace voktest
