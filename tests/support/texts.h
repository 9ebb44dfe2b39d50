// texts.h - every line the diagnostic library writes, in one table: the
// fixed texts as constants, the others as builders that fill in their
// numbers and pointers the way printf does.
#ifndef VOKTIMER_TESTS_SUPPORT_TEXTS_H
#define VOKTIMER_TESTS_SUPPORT_TEXTS_H

#include <cstddef>
#include <string>

#include <voktimer/voktimer.h>

namespace voktest {
namespace text {

// The lock.
inline const std::string kMutexCreated = "CLocalMutex::Create: Created Mutex (recursive=true)";
inline const std::string kMutexCreatedPlain = "CLocalMutex::Create: Created Mutex (recursive=false)";
inline const std::string kMutexCreateFailed = "CLocalMutex::Create failed!";
inline const std::string kMutexReleased = "CLocalMutex::Release: Mutex released.";

// The engine's life.
inline const std::string kEngineMutexFailed = "CVokTimer::CVokTimer: failed to create mutex!";
inline const std::string kSuccess = "CVokTimer::Initialize: Success!";
inline const std::string kAlreadyInitialized = "CVokTimer::Initialize: Already initialized!";
inline const std::string kThreadFailed = "CVokTimer::Initialize: Failed to create timer thread!";
inline const std::string kThreadEnter = "CVokTimer::LordOfTheTimers: thread enter.";
inline const std::string kThreadExit = "CVokTimer::LordOfTheTimers: thread exit.";
inline const std::string kTimerReleased = "CVokTimer::Release: Timer released.";
inline const std::string kReleaseIgnored = "CVokTimer::Release: called on the timer thread, ignored!";

std::string InvalidCount(int count);
// The resolution as the signed number that printf's %d shows.
std::string InvalidResolution(unsigned int res);

// The timer-number check, under the name of the rejected operation.
std::string NotInitialized(const std::string& operation);
std::string InvalidTimer(const std::string& operation, int tnum);

// Registrations.
std::string TimerRegistered(int tnum, pfnTIMERCALLBACK callback, const void* context);
std::string TimerUnregistered(int tnum);
std::string PulseRegistered(int cp, pfnPULSECALLBACK callback, const void* context);
std::string PulseUnregistered(int cp);
std::string InvalidPulseRegistration(int cp);

std::string InvalidPulseQuery(int cp);

// The scan, the clock's time and the figures.
inline const std::string kScanNoTicks = "CVokTimer::RegisterScanCallback: invalid tick count: 0!";
inline const std::string kTimeNullPointer = "CVokTimer::GetTime: null time pointer!";
inline const std::string kStatsNullPointer = "CVokTimer::GetStats: null figures pointer!";
inline const std::string kStatsNeverInitialized = "CVokTimer::GetStats: Timer never initialized!";
inline const std::string kResetNeverInitialized = "CVokTimer::ResetStats: Timer never initialized!";
std::string StatsUnknownSize(unsigned int size);

// The virtual-time file's own functions, under the name of the refused one.
std::string InvalidAdvance(const std::string& function, unsigned long ms);
std::string AdvanceOnTickThread(const std::string& function);
inline const std::string kNullCondition = "VokTimerAdvanceUntil: null condition!";
inline const std::string kTraceAlreadyOpen = "VokSimTraceOpen: Trace already open!";
inline const std::string kTraceInvalidPath = "VokSimTraceOpen: invalid path!";
std::string TraceCannotCreate(const std::string& path);
std::string TraceNotOpen(const std::string& function);
std::string InvalidSignalName(const std::string& function);
std::string NullSignal(const std::string& function);
std::string SignalTraced(const std::string& function, const std::string& name);
std::string InvalidSignalType(int type);
inline const std::string kNullSampler = "VokSimTraceSampler: null sampling function!";
inline const std::string kTraceWriteFailed = "VokSimTraceClose: Failed to write the dump, file emptied!";

// The flight recorder.
std::string RecordStarted(unsigned int samples, unsigned int signals, unsigned int every);
inline const std::string kRecordStopped = "CVokTimer::RecordStop: Recorder stopped.";
std::string RecordInvalidSize(unsigned int samples, unsigned int signals, unsigned int every);
inline const std::string kRecordAlready = "CVokTimer::RecordStart: Already recording!";
std::string RecordNotRecording(const std::string& operation);
std::string RecordInvalidName(const std::string& operation);
std::string RecordDuplicate(const std::string& operation, const std::string& name);
std::string RecordNoRoom(const std::string& operation, const std::string& name);
std::string RecordInvalidSignal(int type, const void* address);
inline const std::string kRecordInvalidSampler = "CVokTimer::RecordSampler: invalid sampler!";
std::string RecordInvalidBlock(const void* q, const void* et);
std::string RecordInvalidCondition(int condition);
std::string RecordNoSignal(const std::string& name);
std::string RecordInvalidAfter(unsigned int after, unsigned int samples);
inline const std::string kRecordInvalidPath = "CVokTimer::RecordDump: invalid path!";
inline const std::string kRecordDumpOnTickThread = "CVokTimer::RecordDump: called on the timer thread, refused!";
std::string RecordCannotWrite(const std::string& path, int error);
std::string RecordDumped(size_t samples, const std::string& path);

// printf's rendering of a pointer, as the messages show it.
std::string Pointer(const void* pointer);

} // namespace text
} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_TEXTS_H
