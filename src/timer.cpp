// timer.cpp - the timer engine: lifecycle, tick thread, operations.
#include "timer.h"

#include <errno.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal/engine.h"
#include "internal/lockturn.h"
#include "internal/recorder.h"
#include "internal/registry.h"
#include "internal/reject.h"
#include "internal/sidecar.h"
#include "internal/simtrace.h"
#include "internal/tables.h"
#include "internal/tickclock.h"
#include "internal/tickprobes.h"
#include "internal/tickscan.h"
#include "internal/tickstats.h"
#include "internal/ticktask.h"
#include "internal/tickwatch.h"
#include "internal/trace.h"

// Made from the one table of half-periods (tables.h).
namespace {
constexpr const int (&kHalfPeriodMs)[VTCP_Last] = vok_tables::kPulseHalfPeriodMs;
static_assert(VTCP_Last == 8, "eight pulse bits");
} // namespace
const int CVokTimer::m_nPulseFreq[VTCP_Last] = {kHalfPeriodMs[0], kHalfPeriodMs[1], kHalfPeriodMs[2], kHalfPeriodMs[3],
                                                kHalfPeriodMs[4], kHalfPeriodMs[5], kHalfPeriodMs[6], kHalfPeriodMs[7]};

// The layout of the exported records and classes on each target: programs
// compiled against the headers allocate them and reach into the records, so
// none of it may change. Recorded here, so that a change fails the build of
// the target it touches (with a 64-bit time_t everywhere, timer.h). GCC
// lays out CVokTimer like a plain struct, although its lock member has a
// virtual destructor; offsetof serves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct CVokTimerLayout
{
    // Size, alignment, then each member's offset in declaration order.
    static constexpr size_t kEngine[] = {sizeof(CVokTimer),
                                         alignof(CVokTimer),
                                         offsetof(CVokTimer, m_pTimer),
                                         offsetof(CVokTimer, m_nTimerCount),
                                         offsetof(CVokTimer, m_nTimerIncrement),
                                         offsetof(CVokTimer, m_nClockCount),
                                         offsetof(CVokTimer, m_nClockPulse),
                                         offsetof(CVokTimer, m_mutex),
                                         offsetof(CVokTimer, m_threadID),
                                         offsetof(CVokTimer, m_timInterval),
                                         offsetof(CVokTimer, m_bProcessTimers),
                                         offsetof(CVokTimer, m_ClkPulseCallbackTable)};
    static constexpr size_t kTimer[] = {sizeof(VOK_TIMER),
                                        alignof(VOK_TIMER),
                                        offsetof(VOK_TIMER, tf),
                                        offsetof(VOK_TIMER, tw),
                                        offsetof(VOK_TIMER, pfnCallback),
                                        offsetof(VOK_TIMER, pContext),
                                        offsetof(VOK_TIMER, bCallScheduled)};
    static constexpr size_t kPulseSlot[] = {sizeof(VOK_TIMER_PULSE_CALLBACK), alignof(VOK_TIMER_PULSE_CALLBACK),
                                            offsetof(VOK_TIMER_PULSE_CALLBACK, pfnCallback),
                                            offsetof(VOK_TIMER_PULSE_CALLBACK, pContext)};
    static constexpr size_t kMutex[] = {sizeof(CLocalMutex), alignof(CLocalMutex)};
    // The figures' record is the same on every target: cbSize names it.
    // Its first size ended with nResetNs; the scan's figures follow.
    static constexpr size_t kStats[] = {sizeof(VOK_TIMER_STATS),
                                        alignof(VOK_TIMER_STATS),
                                        offsetof(VOK_TIMER_STATS, nTicks),
                                        offsetof(VOK_TIMER_STATS, nSlowestCallbackTimer),
                                        offsetof(VOK_TIMER_STATS, nResetNs),
                                        offsetof(VOK_TIMER_STATS, nScans),
                                        offsetof(VOK_TIMER_STATS, nScanSumNs)};
    static constexpr size_t kStatsFirstSize = offsetof(VOK_TIMER_STATS, nScans);

    template <size_t N> static constexpr bool Is(const size_t (&layout)[N], const size_t (&expected)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            if (layout[i] != expected[i])
                return false;
        }
        return true;
    }
};
#pragma GCC diagnostic pop

namespace {
using Layout = CVokTimerLayout;
static_assert(Layout::Is(Layout::kStats, {168, 8, 8, 104, 112, 120, 160}), "VOK_TIMER_STATS changed its layout");
static_assert(Layout::kStatsFirstSize == 120, "VOK_TIMER_STATS's first size changed");
#if defined(__x86_64__)
static_assert(Layout::Is(Layout::kEngine, {256, 8, 0, 8, 16, 24, 32, 40, 96, 104, 120, 128}),
              "CVokTimer changed its layout");
static_assert(Layout::Is(Layout::kTimer, {40, 8, 0, 8, 16, 24, 32}), "VOK_TIMER changed its layout");
static_assert(Layout::Is(Layout::kPulseSlot, {16, 8, 0, 8}), "VOK_TIMER_PULSE_CALLBACK changed its layout");
static_assert(Layout::Is(Layout::kMutex, {56, 8}), "CLocalMutex changed its layout");
#elif defined(__aarch64__)
static_assert(Layout::Is(Layout::kEngine, {272, 8, 0, 8, 16, 24, 32, 40, 112, 120, 136, 144}),
              "CVokTimer changed its layout");
static_assert(Layout::Is(Layout::kTimer, {40, 8, 0, 8, 16, 24, 32}), "VOK_TIMER changed its layout");
static_assert(Layout::Is(Layout::kPulseSlot, {16, 8, 0, 8}), "VOK_TIMER_PULSE_CALLBACK changed its layout");
static_assert(Layout::Is(Layout::kMutex, {72, 8}), "CLocalMutex changed its layout");
#elif defined(__arm__)
// 32-bit words and pointers; the 64-bit clock count and time_t keep
// the class 8-aligned.
static_assert(Layout::Is(Layout::kEngine, {160, 8, 0, 4, 8, 16, 24, 28, 64, 72, 88, 92}),
              "CVokTimer changed its layout");
static_assert(Layout::Is(Layout::kTimer, {20, 4, 0, 4, 8, 12, 16}), "VOK_TIMER changed its layout");
static_assert(Layout::Is(Layout::kPulseSlot, {8, 4, 0, 4}), "VOK_TIMER_PULSE_CALLBACK changed its layout");
static_assert(Layout::Is(Layout::kMutex, {36, 4}), "CLocalMutex changed its layout");
#else
#error "voktimer: no layout of CVokTimer recorded for this target: record it here, with its ABI baselines"
#endif
} // namespace

namespace {

using vok_tables::kDefaultTimerCount;
using vok_tables::kMaxTimerCount;
constexpr long kNanosecondsPerMillisecond = 1000000;
constexpr long kNanosecondsPerSecond = 1000000000;

// Milliseconds per tick for each VokTimerResolution; 0 marks a rejected value.
constexpr unsigned long kIncrementMs[VTR_Last] = {0, 10, 25, 50};

unsigned long IncrementOf(VokTimerResolution res)
{
    const unsigned int nIndex = static_cast<unsigned int>(res);
    return nIndex < VTR_Last ? kIncrementMs[nIndex] : 0;
}

bool IsValidPulse(VokTimerClockPulse cp)
{
    return cp >= VTCP_250ms && cp < VTCP_Last;
}

// The rejection of the timer-number check, out of the operations' way. A
// count that a Release cleared meanwhile is no bad timer number: a count of
// 0 beside a table, or a table that went (or was replaced by the next
// Initialize) when it is looked at again, means the engine was released
// under the call. The count tells it also when the next Initialize's table
// has the address of the one Release freed.
[[gnu::cold, gnu::noinline]] bool RejectTimer(const void* pEngine, const LPVOK_TIMER& rTable, LPVOK_TIMER pSeen,
                                              int nCountSeen, int tnum, const char* pszCaller)
{
    if (pSeen == nullptr || nCountSeen == 0 || LoadShared(rTable) != pSeen)
        VOK_REJECT(pEngine, pszCaller, tnum, "%s: Timer not initialized!", pszCaller);
    else
        VOK_REJECT(pEngine, pszCaller, tnum, "%s: Invalid Timer number: %d", pszCaller, tnum);
    return false;
}

// The timer-number check. Every operation makes it before it takes the
// lock, so that a rejected call never waits for a tick, and again once it
// holds the lock: a Release on another thread (at process exit, say) may
// have freed the table in between. Inlined, as ValidateTimer, the exported
// form of the same check, is not.
[[gnu::always_inline]] inline bool CheckTimer(const void* pEngine, const LPVOK_TIMER& rTable, const int& rCount,
                                              int tnum, const char* pszCaller)
{
    VOK_TIMER* const pTimer = LoadShared(rTable);
    const int nCount = pTimer != nullptr ? LoadShared(rCount) : 0;
    // One unsigned comparison for 0 <= tnum < count.
    if (pTimer != nullptr && static_cast<unsigned int>(tnum) < static_cast<unsigned int>(nCount))
        return true;
    return RejectTimer(pEngine, rTable, pTimer, nCount, tnum, pszCaller);
}

// An operation on timer tnum's record: the check, the lock, the check again
// (CheckTimer), then body(record) under the lock. Returns whether the body
// ran; a refusal has written its line.
template <typename Body>
[[gnu::always_inline]] inline bool OnTimer(const void* pEngine, const LPVOK_TIMER& rTable, const int& rCount,
                                           CLocalMutex& mutex, int tnum, const char* pszCaller, Body&& body)
{
    if (!CheckTimer(pEngine, rTable, rCount, tnum, pszCaller))
        return false;
    vok_turn::CCallerLock lock(pEngine, mutex);
    if (!CheckTimer(pEngine, rTable, rCount, tnum, pszCaller))
        return false;
    body(rTable[tnum]);
    return true;
}

using vok_turn::CCallerLock;
using vok_turn::CLockTurn;
using vok_turn::CRecordLock;

} // namespace

// The four steps of a tick. The table pointer, the count and the increment
// are read without the lock: nothing changes them while the thread runs.
struct CVokTimerTick
{
    // pWatch: the watchdog's slot while one is set, where each step says
    // that it begins (tickwatch.h); null otherwise.
    static void Run(CVokTimer& self, vok_stats::CTickMeter& meter, CLockTurn& turn, vok_scan::CScanSlot& scan,
                    vok_watch::CWatchSlot* pWatch)
    {
        CountDown(self, turn);
        unsigned long nScheduled = 0;
        if (UpdateClock(self, turn, nScheduled))
            DispatchPulses(self, turn, nScheduled, pWatch);
        DispatchTimers(self, meter, turn, pWatch);
        if (vok_scan::AnyScan())
            DispatchScan(self, meter, turn, scan, pWatch);
    }

    // A callback begins and ends, for the watchdog.
    static void Enter(vok_watch::CWatchSlot* pWatch, VokTimerStep step, int nNumber)
    {
        if (pWatch != nullptr)
            pWatch->At(step, nNumber);
    }

    // The lock is taken per record, never for the whole table (the
    // contract), and a caller that waits for it goes first after each
    // record: it waits for one record at most, a callback at worst.
    // The table, count and increment are taken once: the locks between the
    // records would make the compiler load them again for each one.
    static void CountDown(CVokTimer& self, CLockTurn& turn)
    {
        VOK_TIMER* const pTable = self.m_pTimer;
        const int nCount = self.m_nTimerCount;
        const unsigned long nIncrement = self.m_nTimerIncrement;
        for (int i = 0; i < nCount; ++i) {
            CRecordLock lock(self.m_mutex, turn);
            VOK_TIMER& timer = pTable[i];
            if (timer.tf == 0) {
                timer.tw = 0;
            } else if (timer.tw > nIncrement) {
                timer.tw -= nIncrement;
            } else if (timer.tw != 0) {
                timer.tw = 0;
                if (timer.pfnCallback != nullptr)
                    timer.bCallScheduled = true;
            }
        }
    }

    // Advances the clock and toggles the pulse bits whose half-period the
    // clock has reached. Returns whether this is a pulse tick; nScheduled
    // then holds the bits that changed.
    static bool UpdateClock(CVokTimer& self, CLockTurn& turn, unsigned long& nScheduled)
    {
        CRecordLock lock(self.m_mutex, turn);
        self.m_nClockCount += self.m_nTimerIncrement;
        if (self.m_nClockCount % CVokTimer::m_nPulseFreq[VTCP_250ms] != 0)
            return false;
        const unsigned long nPrevClockPulse = self.m_nClockPulse.load(std::memory_order_relaxed);
        unsigned long nClockPulse = nPrevClockPulse;
        for (int k = VTCP_250ms; k < VTCP_Last; ++k) {
            if (self.m_nClockCount % static_cast<unsigned long long>(CVokTimer::m_nPulseFreq[k]) == 0)
                nClockPulse ^= 1UL << k;
        }
        self.m_nClockPulse.store(nClockPulse, std::memory_order_relaxed);
        nScheduled = nClockPulse ^ nPrevClockPulse;
        return true;
    }

    // Each slot is read just before its own call, without holding the lock
    // during the call, so a callback may re-register the later slots.
    static void DispatchPulses(CVokTimer& self, CLockTurn& turn, unsigned long nScheduled,
                               vok_watch::CWatchSlot* pWatch)
    {
        for (int k = VTCP_250ms; k < VTCP_Last; ++k) {
            VOK_TIMER_PULSE_CALLBACK slot;
            int nState;
            {
                CRecordLock lock(self.m_mutex, turn);
                slot = self.m_ClkPulseCallbackTable[k];
                nState = static_cast<int>((self.m_nClockPulse.load(std::memory_order_relaxed) >> k) & 1UL);
            }
            if (((nScheduled >> k) & 1UL) == 0)
                continue;
            VOK_PROBE3(pulse_edge, &self, k, nState);
            if (slot.pfnCallback != nullptr) {
                Enter(pWatch, VTS_Pulse, k);
                slot.pfnCallback(static_cast<VokTimerClockPulse>(k), nState, slot.pContext);
                Enter(pWatch, VTS_Dispatch, -1);
            }
        }
    }

    // Timer callbacks run with the lock held, so a registration that
    // returns on another thread is never overtaken by the old callback.
    // The flag's thread-local address is found once per tick, not twice per
    // callback: a library's thread-local takes a call to find, and the
    // compiler would rather make that call again after each callback than
    // keep the address, unless it cannot see what the address is.
    static void DispatchTimers(CVokTimer& self, vok_stats::CTickMeter& meter, CLockTurn& turn,
                               vok_watch::CWatchSlot* pWatch)
    {
        bool* pInLockedCallback = &t_bInLockedCallback;
        __asm__("" : "+r"(pInLockedCallback));
        bool& bInLockedCallback = *pInLockedCallback;
        VOK_TIMER* const pTable = self.m_pTimer;
        const int nCount = self.m_nTimerCount;
        for (int i = 0; i < nCount; ++i) {
            CRecordLock lock(self.m_mutex, turn);
            VOK_TIMER& timer = pTable[i];
            if (timer.pfnCallback != nullptr && timer.tf != 0 && timer.bCallScheduled && timer.tw == 0) {
                timer.bCallScheduled = false;
                bInLockedCallback = true;
                Enter(pWatch, VTS_Timer, i);
                meter.CallbackStart(i);
                timer.pfnCallback(i, timer.pContext);
                meter.CallbackEnd(i);
                Enter(pWatch, VTS_Dispatch, -1);
                bInLockedCallback = false;
            }
        }
    }

    static void DispatchScan(CVokTimer& self, vok_stats::CTickMeter& meter, CLockTurn& turn, vok_scan::CScanSlot& slot,
                             vok_watch::CWatchSlot* pWatch);

    // The virtual-time file's trace (simtrace.h) samples the engine through
    // its own operations (the quiet file writes nothing for them); the tick
    // is over, so they wait for nobody.
    static void Trace(CVokTimer& self, const vok_clock::CTickClock& clock)
    {
        if (!vok_trace::IsOpen())
            return;
        vok_trace::CSample sample;
        sample.nTimers = std::min(self.m_nTimerCount, kMaxTimerCount);
        for (int i = 0; i < sample.nTimers; ++i) {
            sample.flags[i] = self.tf_test(i) != 0 ? 1 : 0;
            sample.runOut[i] = sample.flags[i] != 0 && self.tw_read(i) == 0 ? 1 : 0;
        }
        for (int k = 0; k < VTCP_Last; ++k)
            sample.pulses[k] = static_cast<unsigned char>(self.cp_test(static_cast<VokTimerClockPulse>(k)));
        vok_trace::Ticked(self, sample, clock);
    }

    // The recorder samples after the tick's last step and its figures, under
    // the lock, which keeps the table and the program's registrations
    // still; only a program with a recorder gets here, and the call stays out
    // of the tick's loop.
    [[gnu::noinline, gnu::cold]] static void Record(CVokTimer& self, CLockTurn& turn, vok_rec::CSlot& slot,
                                                    const vok_stats::CTickMeter& meter)
    {
        const vok_stats::CTickSample& tick = meter.Last();
        const vok_rec::CTickRows rows = {meter.EndNs(), tick.nLatenessNs, tick.nWorkNs,
                                         tick.nWorkNs > tick.nIntervalNs};
        CRecordLock lock(self.m_mutex, turn);
        vok_rec::Sample(slot, self.m_pTimer, self.m_nTimerCount, self.m_nClockPulse.load(std::memory_order_relaxed),
                        rows);
    }
};

// The scan comes after the timer callbacks, under the lock as they run,
// so that it sees what they did; only a program with a scan gets here.
void CVokTimerTick::DispatchScan(CVokTimer& self, vok_stats::CTickMeter& meter, CLockTurn& turn,
                                 vok_scan::CScanSlot& slot, vok_watch::CWatchSlot* pWatch)
{
    CRecordLock lock(self.m_mutex, turn);
    if (slot.pfnScan == nullptr || --slot.nTicksLeft != 0)
        return;
    slot.nTicksLeft = slot.nEveryTicks;
    t_bInLockedCallback = true;
    Enter(pWatch, VTS_Scan, -1);
    meter.ScanStart();
    slot.pfnScan(slot.pContext);
    meter.ScanEnd(slot.nEveryTicks);
    Enter(pWatch, VTS_Dispatch, -1);
    t_bInLockedCallback = false;
}

CVokTimer::CVokTimer()
    : m_pTimer(nullptr),
      m_nTimerCount(0),
      m_nTimerIncrement(0),
      m_nClockCount(0),
      m_nClockPulse(0),
      m_mutex(),
      m_threadID(0),
      m_timInterval{0, 0},
      m_bProcessTimers(false),
      m_ClkPulseCallbackTable{}
{
    if (!m_mutex.Create(true)) {
        VOK_TRACE("CVokTimer::CVokTimer: failed to create mutex!");
        throw -1;
    }
    CVokTimerRegistry::Register(*this);
}

CVokTimer::~CVokTimer()
{
    Release();
    CVokTimerRegistry::Unregister(*this);
    if (vok_watch::CWatchSlot* pWatch = vok_watch::Find(this))
        pWatch->Forget();
    vok_sidecar::Forget(this);
}

int CVokTimer::Initialize(int nTimerCount, VokTimerResolution res)
{
    if (m_pTimer != nullptr) {
        VOK_REJECT(this, "Initialize", nTimerCount, "CVokTimer::Initialize: Already initialized!");
        return m_nTimerCount;
    }
    if (nTimerCount < 0) {
        VOK_REJECT(this, "Initialize", nTimerCount, "CVokTimer::Initialize: invalid timer count: %d!", nTimerCount);
        return 0;
    }
    const unsigned long nIncrement = IncrementOf(res);
    if (nIncrement == 0) {
        VOK_REJECT(this, "Initialize", res, "CVokTimer::Initialize: invalid timer resolution: %d!",
                   static_cast<int>(res));
        return 0;
    }
    const int nCount = nTimerCount == 0 ? kDefaultTimerCount : std::min(nTimerCount, kMaxTimerCount);

    // Allocate before anything is written, so that a failed allocation
    // leaves the engine exactly as it was. The count is published before
    // the table, so that a check which sees the table sees its count. The
    // sidecar lies outside the engine: taking it changes nothing here.
    vok_stats::CTickStats& stats = vok_sidecar::Claim(this).m_stats;
    const vok_task::CTask task = vok_sidecar::Find(this)->m_task.task;
    LPVOK_TIMER pTimer = new VOK_TIMER[static_cast<size_t>(nCount)]();
    StoreShared(m_nTimerCount, nCount);
    StoreShared(m_pTimer, pTimer);
    m_nTimerIncrement = nIncrement;
    m_timInterval = {0, static_cast<long>(nIncrement) * kNanosecondsPerMillisecond};
    m_bProcessTimers = true;
    stats.Restart();

    vok_clock::Expect();
    if (const int nError = vok_task::Start(m_threadID, LordOfTheTimers, this, task)) {
        vok_clock::Cancel();
        errno = nError;
        m_threadID = 0;
        m_bProcessTimers = false;
        VOK_TRACE("CVokTimer::Initialize: Failed to create timer thread!");
        Release();
        return 0;
    }
    vok_watch::CWatchSlot* const pWatch = vok_watch::Find(this);
    if (const int nError = pWatch != nullptr ? pWatch->Start(this) : 0) {
        VOK_TRACE("CVokTimer::Initialize: Failed to create watchdog thread!");
        Release();
        errno = nError;
        return 0;
    }
    VOK_PROBE3(init, this, nCount, nIncrement);
    VOK_TRACE("CVokTimer::Initialize: Success!");
    return m_nTimerCount;
}

void CVokTimer::Release()
{
    if (LoadShared(m_pTimer) == nullptr)
        return;
    // Joining the calling thread would fail at once and the table would be
    // freed under the running tick: refuse instead.
    if (t_pTickEngine == this) {
        VOK_REJECT(this, "Release", 0, "CVokTimer::Release: called on the timer thread, ignored!");
        return;
    }
    // The watchdog's thread would join itself, and a stuck tick holds the
    // lock: a reaction (exit() from it among them) ends nothing here.
    if (vok_watch::WatchedEngineOfThisThread() == this) {
        VOK_REJECT(this, "Release", 0, "CVokTimer::Release: called on the watchdog thread, ignored!");
        return;
    }
    vok_turn::Lock(this, m_mutex);
    if (m_threadID != 0) {
        m_bProcessTimers = false;
        vok_clock::Wake();
        CVokTimerRegistry::EndPause();
        // The tick thread takes the lock on every tick: let it finish.
        m_mutex.Unlock();
        pthread_join(m_threadID, nullptr);
        vok_turn::Lock(this, m_mutex);
        m_threadID = 0;
    }
    // Its own lock, never the engine's: a reaction in progress returns first.
    if (vok_watch::CWatchSlot* pWatch = vok_watch::Find(this))
        pWatch->Stop();
    CVokTimerTable::Forget(*this);
    m_mutex.Unlock();
    VOK_PROBE1(release, this);
    VOK_TRACE("CVokTimer::Release: Timer released.");
}

void CVokTimer::RegisterTimerCallback(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext)
{
    if (pfnCallback == nullptr)
        pContext = nullptr;
    if (!OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "RegisterTimerCallback", [&](VOK_TIMER& timer) {
            timer.pfnCallback = pfnCallback;
            timer.pContext = pContext;
            timer.bCallScheduled = false;
        }))
        return;
    if (pfnCallback != nullptr)
        VOK_TRACE("CVokTimer::RegisterTimerCallback: Timer %d - callback: %p, context: %p.", tnum,
                  reinterpret_cast<void*>(pfnCallback), pContext);
    else
        VOK_TRACE("CVokTimer::RegisterTimerCallback: Timer %d - Unregister callback.", tnum);
}

void CVokTimer::RegisterClockPulseCallback(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext)
{
    if (!IsValidPulse(cp)) {
        VOK_REJECT(this, "RegisterClockPulseCallback", cp,
                   "CVokTimer::RegisterClockPulseCallback: invalid clock pulse %d!", static_cast<int>(cp));
        return;
    }
    if (pfnCallback == nullptr)
        pContext = nullptr;
    {
        CCallerLock lock(this, m_mutex);
        m_ClkPulseCallbackTable[cp] = {pfnCallback, pContext};
    }
    if (pfnCallback != nullptr)
        VOK_TRACE("CVokTimer::RegisterClockPulseCallback:  Clock pulse %dms: Register callback: %p, context: %p.",
                  m_nPulseFreq[cp], reinterpret_cast<void*>(pfnCallback), pContext);
    else
        VOK_TRACE("CVokTimer::RegisterClockPulseCallback: Clock pulse %dms: Unregister callback.", m_nPulseFreq[cp]);
}

int CVokTimer::tf_test(int tnum)
{
    int nFlag = 0;
    OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "tf_test", [&](const VOK_TIMER& timer) { nFlag = timer.tf; });
    return nFlag;
}

void CVokTimer::tf_set(int tnum)
{
    OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "tf_set", [](VOK_TIMER& timer) { timer.tf = 1; });
}

void CVokTimer::tf_clear(int tnum)
{
    OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "tf_clear", [](VOK_TIMER& timer) { timer.tf = 0; });
}

void CVokTimer::tf_store(int tnum, int fset)
{
    OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "tf_store",
            [=](VOK_TIMER& timer) { timer.tf = fset != 0 ? 1 : 0; });
}

unsigned long CVokTimer::tw_read(int tnum)
{
    unsigned long nWord = 0;
    OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "tw_read", [&](const VOK_TIMER& timer) { nWord = timer.tw; });
    return nWord;
}

void CVokTimer::tw_set(int tnum, unsigned long val)
{
    OnTimer(this, m_pTimer, m_nTimerCount, m_mutex, tnum, "tw_set", [=](VOK_TIMER& timer) { timer.tw = val; });
}

// Reads the pulse word without the lock: polling never waits for a tick.
int CVokTimer::cp_test(VokTimerClockPulse cp)
{
    if (!IsValidPulse(cp)) {
        VOK_REJECT(this, "cp_test", cp, "CVokTimer::cp_test: Invalid clock pulse: %d.", static_cast<int>(cp));
        return 0;
    }
    return static_cast<int>((m_nClockPulse.load(std::memory_order_relaxed) >> cp) & 1UL);
}

// Accepted while initialised; the slot was claimed by Initialize.
int CVokTimer::RegisterScanCallback(pfnSCANCALLBACK pfnScan, void* pContext, unsigned int nEveryTicks)
{
    if (pfnScan != nullptr && nEveryTicks == 0) {
        VOK_REJECT(this, "RegisterScanCallback", nEveryTicks,
                   "CVokTimer::RegisterScanCallback: invalid tick count: %u!", nEveryTicks);
        return 0;
    }
    {
        CCallerLock lock(this, m_mutex);
        vok_sidecar::CSidecar* const pSidecar = vok_sidecar::Find(this);
        if (LoadShared(m_pTimer) != nullptr && pSidecar != nullptr) {
            vok_scan::Store(pSidecar->m_scan, pfnScan, pContext, nEveryTicks);
            return 1;
        }
    }
    VOK_REJECT(this, "RegisterScanCallback", nEveryTicks, "RegisterScanCallback: Timer not initialized!");
    return 0;
}

// The tick thread's own clock, read without the lock. The blocks of iec.h
// read it on every call, also while the engine is stopped: that refusal
// writes no line, or a sound program would write one per call.
int CVokTimer::GetTime(unsigned long long* pNs)
{
    if (pNs == nullptr) {
        VOK_REJECT(this, "GetTime", 0, "CVokTimer::GetTime: null time pointer!");
        return 0;
    }
    if (LoadShared(m_pTimer) == nullptr)
        return 0;
    *pNs = vok_clock::NowNs();
    return 1;
}

// The figures live in the engine's sidecar (sidecar.h), never in it.
// A program built when the record was shorter gets its fields, no more.
int CVokTimer::GetStats(VOK_TIMER_STATS* pStats)
{
    if (pStats == nullptr) {
        VOK_REJECT(this, "GetStats", 0, "CVokTimer::GetStats: null figures pointer!");
        return 0;
    }
    const unsigned int nSize = pStats->cbSize;
    if (nSize != sizeof(VOK_TIMER_STATS) && nSize != Layout::kStatsFirstSize) {
        VOK_REJECT(this, "GetStats", nSize, "CVokTimer::GetStats: unknown record size: %u!", nSize);
        return 0;
    }
    const vok_sidecar::CSidecar* pOwn = vok_sidecar::Find(this);
    VOK_TIMER_STATS copy;
    if (pOwn == nullptr || !pOwn->m_stats.Copy(copy)) {
        VOK_REJECT(this, "GetStats", 0, "CVokTimer::GetStats: Timer never initialized!");
        return 0;
    }
    copy.cbSize = nSize;
    std::memcpy(pStats, &copy, nSize);
    return 1;
}

// The figures of an engine never initialised are unreadable (the sidecar
// the process-wide engine holds from the start) or missing: nothing to reset.
void CVokTimer::ResetStats()
{
    vok_sidecar::CSidecar* const pOwn = vok_sidecar::Find(this);
    VOK_TIMER_STATS figures;
    if (pOwn == nullptr || !pOwn->m_stats.Copy(figures)) {
        VOK_REJECT(this, "ResetStats", 0, "CVokTimer::ResetStats: Timer never initialized!");
        return;
    }
    pOwn->m_stats.Reset();
}

// The line of an accepted task; nothing to format in the quiet file.
namespace {
// A refusal's result, with its reason in errno.
int Refused(int nError)
{
    errno = nError;
    return 0;
}

void TraceTask(const vok_task::CTask& task, bool bRunning)
{
#if VOKTIMER_DIAGNOSTIC
    char szPolicy[48] = "policy inherited";
    if (task.bScheduling)
        snprintf(szPolicy, sizeof szPolicy, "policy %d, priority %d", task.nPolicy, task.nPriority);
    char szCpus[16] = "inherited";
    if (task.bCpus)
        snprintf(szCpus, sizeof szCpus, "%d", vok_task::CpuCount(task));
    VOK_TRACE("CVokTimer::SetTask: %s, CPUs: %s, %s.", szPolicy, szCpus, bRunning ? "applied" : "kept for Initialize");
#else
    (void)task, (void)bRunning;
#endif
}
} // namespace

// Applied under the lock, which Release holds while it stops the thread:
// a thread that is running then is joined only after the call. An engine
// without one tries the task on a thread of its own, so that what the next
// Initialize would be refused is refused now.
int CVokTimer::SetTask(int nPolicy, int nPriority, const cpu_set_t* pCpus)
{
    vok_task::CTask task;
    switch (vok_task::Make(nPolicy, nPriority, pCpus, task)) {
    case vok_task::Fault::kPolicy:
        VOK_REJECT(this, "SetTask", nPolicy, "CVokTimer::SetTask: invalid policy: %d!", nPolicy);
        return Refused(EINVAL);
    case vok_task::Fault::kPriority:
        VOK_REJECT(this, "SetTask", nPriority, "CVokTimer::SetTask: invalid priority %d for policy %d!", nPriority,
                   nPolicy);
        return Refused(EINVAL);
    case vok_task::Fault::kCpus:
        VOK_REJECT(this, "SetTask", 0, "CVokTimer::SetTask: empty CPU set!");
        return Refused(EINVAL);
    case vok_task::Fault::kNone:
        break;
    }
    vok_task::CTaskSlot* pSlot = nullptr;
    try {
        pSlot = &vok_sidecar::Claim(this).m_task;
    } catch (const std::bad_alloc&) {
        VOK_REJECT(this, "SetTask", nPolicy, "CVokTimer::SetTask: refused: %s!", strerrordesc_np(ENOMEM));
        return Refused(ENOMEM);
    }
    bool bRunning = false;
    int nError = 0;
    {
        CCallerLock lock(this, m_mutex);
        bRunning = m_threadID != 0 && m_bProcessTimers;
        nError = bRunning ? vok_task::Apply(m_threadID, task) : vok_task::Try(task);
        if (nError == 0)
            pSlot->task = task;
    }
    if (nError != 0) {
        VOK_REJECT(this, "SetTask", nPolicy, "CVokTimer::SetTask: refused: %s!", strerrordesc_np(nError));
        return Refused(nError);
    }
    TraceTask(task, bRunning);
    return 1;
}

// The watchdog's own lock, never the engine's, which a stuck callback
// holds: a reaction may set it too.
int CVokTimer::SetWatchdog(unsigned long nTimeMs, unsigned int nSensitivity, pfnWATCHDOGCALLBACK pfnReaction,
                           void* pContext)
{
    constexpr unsigned long long kNsPerMs = 1000000;
    constexpr unsigned long long kMaxLimitNs = 1ULL << 63;
    if (pfnReaction == nullptr && (nTimeMs != 0 || nSensitivity != 0)) {
        VOK_REJECT(this, "SetWatchdog", 0, "CVokTimer::SetWatchdog: no reaction!");
        return Refused(EINVAL);
    }
    if (pfnReaction != nullptr && (nTimeMs == 0 || nTimeMs > kMaxLimitNs / kNsPerMs)) {
        VOK_REJECT(this, "SetWatchdog", static_cast<int>(nTimeMs), "CVokTimer::SetWatchdog: invalid time: %lu ms!",
                   nTimeMs);
        return Refused(EINVAL);
    }
    if (pfnReaction != nullptr && (nSensitivity == 0 || nSensitivity > kMaxLimitNs / kNsPerMs / nTimeMs)) {
        VOK_REJECT(this, "SetWatchdog", static_cast<int>(nSensitivity),
                   "CVokTimer::SetWatchdog: invalid sensitivity %u for %lu ms!", nSensitivity, nTimeMs);
        return Refused(EINVAL);
    }
    vok_watch::CWatchSlot* pSlot = nullptr;
    try {
        pSlot = &vok_watch::Claim(vok_sidecar::Claim(this));
    } catch (const std::bad_alloc&) {
        VOK_REJECT(this, "SetWatchdog", 0, "CVokTimer::SetWatchdog: refused: %s!", strerrordesc_np(ENOMEM));
        return Refused(ENOMEM);
    }
    vok_watch::CConfig config;
    config.nTimeNs = nTimeMs * kNsPerMs;
    config.nSensitivity = nSensitivity;
    config.pfnReaction = pfnReaction;
    config.pContext = pfnReaction != nullptr ? pContext : nullptr;
    const bool bRunning = m_bProcessTimers && LoadShared(m_pTimer) != nullptr;
    if (const int nError = pSlot->Set(this, config, bRunning)) {
        VOK_REJECT(this, "SetWatchdog", 0, "CVokTimer::SetWatchdog: refused: %s!", strerrordesc_np(nError));
        return Refused(nError);
    }
    if (pfnReaction != nullptr)
        VOK_TRACE("CVokTimer::SetWatchdog: %lu ms, sensitivity %u, reaction: %p, context: %p.", nTimeMs, nSensitivity,
                  reinterpret_cast<void*>(pfnReaction), pContext);
    else
        VOK_TRACE("CVokTimer::SetWatchdog: removed.");
    return 1;
}

// The tick thread writes its ID first thing; one that Initialize has just
// started is waited for, which takes microseconds.
pid_t CVokTimer::GetThreadId()
{
    const vok_sidecar::CSidecar* const pSidecar = vok_sidecar::Find(this);
    if (pSidecar == nullptr)
        return 0;
    const vok_task::CTaskSlot* const pSlot = &pSidecar->m_task;
    while (m_bProcessTimers) {
        if (const pid_t nId = pSlot->nThreadId.load(std::memory_order_acquire))
            return nId;
        sched_yield();
    }
    return 0;
}

// The recorder lives in the engine's sidecar (sidecar.h). An engine other
// than the process-wide one gets its sidecar here if it never had one.
int CVokTimer::RecordStart(unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks)
{
    vok_sidecar::CSidecar* pSidecar;
    try {
        pSidecar = &vok_sidecar::Claim(this);
    } catch (const std::bad_alloc&) {
        VOK_REJECT(this, "RecordStart", 0, "CVokTimer::RecordStart: out of memory!");
        return 0;
    }
    CCallerLock lock(this, m_mutex);
    return vok_rec::Start(this, pSidecar->m_recorder, nSamples, nSignals, nEveryTicks);
}

void CVokTimer::RecordStop()
{
    vok_sidecar::CSidecar* const pSidecar = vok_sidecar::Find(this);
    if (pSidecar == nullptr)
        return;
    vok_rec::CSlot* const pSlot = &pSidecar->m_recorder;
    vok_rec::CRecorder* pRecorder;
    {
        CCallerLock lock(this, m_mutex);
        pRecorder = vok_rec::Detach(*pSlot);
    }
    if (pRecorder == nullptr)
        return;
    vok_rec::Free(*pSlot, pRecorder);
    VOK_TRACE("CVokTimer::RecordStop: Recorder stopped.");
}

// The registrations take the lock that the tick samples under.
namespace {
vok_rec::CSlot& RecorderSlot(const void* pEngine)
{
    static vok_rec::CSlot s_none;
    vok_sidecar::CSidecar* const pSidecar = vok_sidecar::Find(pEngine);
    return pSidecar != nullptr ? pSidecar->m_recorder : s_none;
}
} // namespace

int CVokTimer::RecordSignal(const char* pszName, const volatile void* p, VokSimSignalType type)
{
    CCallerLock lock(this, m_mutex);
    return vok_rec::AddSignal(this, RecorderSlot(this), "RecordSignal", pszName, {p, type, nullptr, nullptr}, false);
}

int CVokTimer::RecordSampler(const char* pszName, pfnSIMSAMPLER pfnSample, void* pContext)
{
    CCallerLock lock(this, m_mutex);
    return vok_rec::AddSignal(this, RecorderSlot(this), "RecordSampler", pszName,
                              {nullptr, VSST_Invalid, pfnSample, pContext}, true);
}

int CVokTimer::RecordBlock(const char* pszName, const volatile int* pQ, const volatile unsigned long* pET)
{
    CCallerLock lock(this, m_mutex);
    return vok_rec::AddBlock(this, RecorderSlot(this), pszName, pQ, pET);
}

int CVokTimer::RecordArm(const char* pszName, VokRecordCondition condition, long long nValue, unsigned int nAfter)
{
    CCallerLock lock(this, m_mutex);
    return vok_rec::Arm(this, RecorderSlot(this), pszName, condition, nValue, nAfter);
}

// No lock and no line: a signal handler may call it.
void CVokTimer::RecordTrigger()
{
    if (vok_sidecar::CSidecar* pSidecar = vok_sidecar::Find(this))
        vok_rec::Trigger(pSidecar->m_recorder);
}

int CVokTimer::RecordState()
{
    return vok_rec::State(RecorderSlot(this));
}

// A dump writes a file: never on a tick thread, whose ticks would wait.
int CVokTimer::RecordDump(const char* pszPath)
{
    if (t_pTickEngine != nullptr) {
        VOK_REJECT(this, "RecordDump", 0, "CVokTimer::RecordDump: called on the timer thread, refused!");
        errno = EDEADLK;
        return 0;
    }
    return vok_rec::Dump(this, RecorderSlot(this), pszPath);
}

// The timer-number check of the operations (CheckTimer), as a member.
bool CVokTimer::ValidateTimer(int tnum, const char* pszCaller)
{
    return CheckTimer(this, m_pTimer, m_nTimerCount, tnum, pszCaller);
}

// The engine's figures for a tracer that attaches while it runs (probe
// stats): a copy once a second is cheap, and the last one at the thread's
// end is the figures as they stay. Nothing at all without probes.
namespace {
void PublishStats(CVokTimer& self)
{
#if VOKTIMER_USDT
    VOK_TIMER_STATS stats;
    stats.cbSize = sizeof stats;
    if (self.GetStats(&stats))
        VOK_PROBE2(stats, &self, &stats);
#else
    (void)self;
#endif
}
constexpr unsigned long long kStatsEveryMs = 1000;
} // namespace

// Each deadline is the previous one plus the interval, so late wake-ups
// never shift the schedule; ticks that fell due meanwhile follow at once.
void* CVokTimer::LordOfTheTimers(void* pParam)
{
    CVokTimer& self = *static_cast<CVokTimer*>(pParam);
    t_pTickEngine = &self;
    // Initialize claimed the engine's sidecar before it started this
    // thread, and the sidecar stays the engine's until the engine is
    // destroyed, which joins this thread first: it is always found here.
    vok_sidecar::CSidecar& sidecar = *vok_sidecar::Find(&self);
    sidecar.m_task.nThreadId.store(vok_task::ThisThreadId(), std::memory_order_release);
    pthread_setname_np(pthread_self(), "voktimer");
    VOK_TRACE("CVokTimer::LordOfTheTimers: thread enter.");
    // A normal thread's sleep may end up to its timer slack (50 us by
    // default) after the deadline; the tick wants its deadlines, and asking
    // once here costs nothing per tick.
    prctl(PR_SET_TIMERSLACK, 1UL);
    timespec tsDueTime;
    vok_clock::CTickClock clock(self.m_bProcessTimers, tsDueTime);
    vok_stats::CTickMeter meter(&self, sidecar.m_stats, self.m_timInterval);
    do {
        AddTimeSpecs(tsDueTime, self.m_timInterval, tsDueTime);
        if (!clock.SleepUntil(tsDueTime))
            break;
        CVokTimerRegistry::PauseIfForking(self);
        meter.Begin(tsDueTime);
        vok_watch::CWatchSlot* pWatch = sidecar.m_pWatch.load(std::memory_order_relaxed);
        if (pWatch != nullptr && !pWatch->Watched())
            pWatch = nullptr;
        if (pWatch != nullptr)
            pWatch->Begin(meter.Tick(), meter.BeginNs());
        CVokTimerTick::Run(self, meter, sidecar.m_turn, sidecar.m_scan, pWatch);
        meter.End();
        if (pWatch != nullptr)
            pWatch->End(meter.WorkNs());
        if (vok_rec::AnyRecorder())
            CVokTimerTick::Record(self, sidecar.m_turn, sidecar.m_recorder, meter);
        if constexpr (vok_trace::kTraced) // not even a nop in the shipped files
            CVokTimerTick::Trace(self, clock);
        if (self.m_nClockCount % kStatsEveryMs == 0)
            PublishStats(self);
    } while (self.m_bProcessTimers);
    PublishStats(self);
    sidecar.m_task.nThreadId.store(0, std::memory_order_release);
    VOK_TRACE("CVokTimer::LordOfTheTimers: thread exit.");
    t_pTickEngine = nullptr;
    return nullptr;
}

void CVokTimer::AddTimeSpecs(const timespec& ts1, const timespec& ts2, timespec& tsResult)
{
    const long long ns = static_cast<long long>(ts1.tv_nsec) + ts2.tv_nsec;
    const long long s = static_cast<long long>(ts1.tv_sec) + ts2.tv_sec;
    tsResult.tv_sec = static_cast<time_t>(s + ns / kNanosecondsPerSecond);
    tsResult.tv_nsec = static_cast<long>(ns % kNanosecondsPerSecond);
}
