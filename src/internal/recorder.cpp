// recorder.cpp - the flight recorder's ring, its trigger and its dump
// (recorder.h).
#include "internal/recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/reject.h"
#include "internal/tables.h"
#include "internal/tickclock.h"

namespace vok_rec {

// Keeps an engine's most recent tick samples in a ring of fixed size and writes them out as a
// waveform dump on request. Start builds the recorder and publishes it in the slot; AddSignal,
// AddBlock and Arm then configure it, and Sample fills one slot of the ring from the tick until a
// trigger freezes it. Dump and State read from other threads: the slot's busy flag keeps the
// recorder alive for them, and the sequence count in each slot tells them which samples are whole.
// Stopping takes two steps, Detach to unpublish the recorder and Free to wait for a reader and
// delete it. The counter here goes up with each Start and down with each Detach that found a
// recorder.
std::atomic<unsigned int> g_nRecorders{0};

namespace {

using vok_tables::kMaxTimerCount;
using Word = std::atomic<unsigned long long>;

constexpr unsigned int kMaxSamples = 1000000;
constexpr unsigned int kMaxSignals = 4096;
// The ring is taken and written through at the start, so that the tick
// never faults a page in: at most this much of it.
constexpr unsigned long long kMaxRingBytes = 256ULL << 20;

// A sample in the ring: its sequence count, the tick's rows, the timers'
// flags and run-out bits, then one word per program signal.
enum SampleWord : size_t { kSequence, kTime, kLateness, kWork, kInfo, kFlags };
// One bit per timer, 64 to a word. The division drops a remainder, so the layout relies on
// kMaxTimerCount being a multiple of 64.
constexpr size_t kBitWords = kMaxTimerCount / 64;
constexpr size_t kRunOut = kFlags + kBitWords;
constexpr size_t kValues = kRunOut + kBitWords;

// kInfo: the overrun bit, the pulse bits, the timer count, the signal count.
constexpr unsigned long long Info(bool bOverrun, unsigned long nPulses, int nTimers, unsigned int nSignals)
{
    // Bit 0 is the overrun, bits 8 to 15 the pulses, 16 to 31 the timers, 32 and up the signals:
    // an overrun with pulses 0x05, 3 timers and 2 signals gives 0x200030501. DumpText takes the
    // word apart with the same shifts, so both must change together.
    return (bOverrun ? 1ULL : 0ULL) | (static_cast<unsigned long long>(nPulses & 0xFFUL) << 8) |
           (static_cast<unsigned long long>(nTimers) << 16) | (static_cast<unsigned long long>(nSignals) << 32);
}

// A recorder goes from kRecording to kTriggered to kFrozen, or straight to kFrozen when no samples
// are wanted after the trigger; Arm brings it back to kRecording. kNone is what State answers for
// a slot without a recorder.
enum RecorderState { kNone = 0, kRecording = 1, kTriggered = 2, kFrozen = 3 };

struct CSignal
{
    std::string strName;
    vok_vcd::CSource source;
};

// A copy of the ring's whole samples, for a dump.
struct CSnapshot
{
    std::vector<std::string> names;
    std::vector<int> widths;
    // Counted from the signals present when the copy began, so it may be smaller than the ring's
    // own words per sample, which leave room for the most signals allowed.
    size_t nWords = 0;                     // per sample
    std::vector<unsigned long long> words; // the samples, oldest first
    // A snapshot that was never filled has nWords 0 and counts as empty rather than dividing by
    // zero.
    size_t Count() const { return nWords != 0 ? words.size() / nWords : 0; }
    const unsigned long long* At(size_t n) const { return words.data() + n * nWords; }
};

} // namespace

// The ring and the signal table are allocated whole in the constructor and never grow, so taking a
// sample allocates nothing. One thread writes samples; Snapshot may copy them meanwhile without
// stopping it.
class CRecorder
{
public:
    CRecorder(unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks)
        : m_nSamples(nSamples),
          m_nMaxSignals(nSignals),
          m_nEveryTicks(nEveryTicks),
          m_nWords(kValues + nSignals),
          m_words(new Word[static_cast<size_t>(nSamples) * m_nWords]()),
          m_signals(new CSignal[nSignals])
    {
    }

    bool Has(const std::string& strName) const { return IndexOf(strName) >= 0; }
    // Asks for room for nMore signals at once: with 3 of 4 places used, one more fits, but a
    // block's two do not.
    bool Full(unsigned int nMore) const { return m_nSignals.load(std::memory_order_relaxed) + nMore > m_nMaxSignals; }
    unsigned int Samples() const { return m_nSamples; }
    int State() const { return m_nState.load(std::memory_order_acquire); }

    // The entry is whole before the count that publishes it.
    void Add(const std::string& strName, const vok_vcd::CSource& source)
    {
        // There is no bounds check here: the caller must have asked Full first, as IsNewName does.
        const unsigned int n = m_nSignals.load(std::memory_order_relaxed);
        m_signals[n] = {strName, source};
        m_nSignals.store(n + 1, std::memory_order_release);
    }

    // No signal is removed while the recorder runs.
    int WidthOf(int nSignal) const { return m_signals[static_cast<std::size_t>(nSignal)].source.Width(); }

    // Names are compared one by one, which is fine for setup calls; the tick uses the index found
    // here and never the name.
    int IndexOf(const std::string& strName) const
    {
        const unsigned int nCount = m_nSignals.load(std::memory_order_relaxed);
        for (unsigned int i = 0; i < nCount; ++i) {
            if (m_signals[i].strName == strName)
                return static_cast<int>(i);
        }
        return -1;
    }

    void Arm(int nSignal, VokRecordCondition condition, unsigned long long nValue, unsigned int nAfter)
    {
        // A call-only condition has no signal to watch, and -1 matches no index in Sample's loop.
        m_nTrigger = condition == VRC_Call ? -1 : nSignal;
        m_condition = condition;
        m_nValue = nValue;
        m_nAfter = nAfter;
        // The first sample after arming only sets the value to compare with, so an edge is never
        // seen against a value from before the arming.
        m_bLastKnown = false;
        // This also wakes a frozen recorder: the ring goes on from where it stopped, over its
        // oldest samples.
        m_nState.store(kRecording, std::memory_order_release);
    }

    void Sample(const VOK_TIMER* pTable, int nTimers, unsigned long nPulses, const CTickRows& rows,
                std::atomic<bool>& bCalled);
    void Snapshot(CSnapshot& snapshot) const;
    void Empty();

private:
    // The index counts samples for the recorder's whole life and only its remainder picks the
    // slot: in a ring of 100, sample 250 lies in slot 50, where samples 50 and 150 were.
    Word* At(unsigned long long nIndex) const { return &m_words[static_cast<size_t>(nIndex % m_nSamples) * m_nWords]; }
    bool Triggers(unsigned long long nValue);
    void Advance(bool bTrigger);

    const unsigned int m_nSamples;
    const unsigned int m_nMaxSignals;
    const unsigned int m_nEveryTicks;
    // Must stay declared before m_words: members are initialised in the order of declaration, and
    // the ring's size is computed from this one.
    const size_t m_nWords; // per sample
    const std::unique_ptr<Word[]> m_words;
    const std::unique_ptr<CSignal[]> m_signals;
    std::atomic<unsigned int> m_nSignals{0};
    std::atomic<unsigned long long> m_nHead{0}; // samples written
    // A new recorder records at once, without being armed. With the defaults below, a call of
    // Trigger then freezes it at the next sample, with none after it.
    std::atomic<int> m_nState{kRecording};
    // The tick thread's, with the engine's lock held.
    unsigned int m_nTicksLeft = 1;
    unsigned int m_nAfterLeft = 0;
    int m_nTrigger = -1; // the signal of the condition; -1: a call only
    VokRecordCondition m_condition = VRC_Call;
    unsigned long long m_nValue = 0;
    unsigned int m_nAfter = 0;
    bool m_bLastKnown = false;
    unsigned long long m_nLast = 0; // the trigger signal's value in the sample before
};

namespace {

// The value as a signal of nWidth bits holds it.
unsigned long long InWidth(long long nValue, int nWidth)
{
    // A negative value becomes its two's complement bits: -1 in a signal of 8 bits is 255, and 300
    // is cut to 44.
    const unsigned long long nBits = static_cast<unsigned long long>(nValue);
    // Shifting a 64-bit one by 64 places is undefined, so the full width returns before the mask
    // is made.
    return nWidth >= 64 ? nBits : nBits & ((1ULL << nWidth) - 1);
}

} // namespace

bool CRecorder::Triggers(unsigned long long nValue)
{
    // The old value is taken aside before the new one replaces it, so the history moves on at
    // every sample, including those that do not trigger.
    const bool bKnown = m_bLastKnown;
    const unsigned long long nLast = m_nLast;
    m_bLastKnown = true;
    m_nLast = nValue;
    if (!bKnown)
        return false;
    switch (m_condition) {
    case VRC_Rising:
        return nLast == 0 && nValue != 0;
    case VRC_Falling:
        return nLast != 0 && nValue == 0;
    case VRC_Value:
        // Fires on arrival at the value, not while it stays: waiting for 5, the samples 4, 5, 5
        // fire once, at the first 5. A signal already at 5 when armed must leave it and come back.
        return nLast != m_nValue && nValue == m_nValue;
    default:
        return false;
    }
}

// Recording, triggered (counting the samples after it), frozen.
void CRecorder::Advance(bool bTrigger)
{
    // A further trigger in this state is ignored, so it cannot prolong the recording. The count
    // cannot start at 0, since kTriggered is only entered with at least one sample to go.
    if (m_nState.load(std::memory_order_relaxed) == kTriggered) {
        if (--m_nAfterLeft == 0)
            m_nState.store(kFrozen, std::memory_order_release);
    } else if (bTrigger) {
        // With m_nAfter 3, the triggering sample sets the count to 3 and the third sample after it
        // freezes the ring, which then ends with the trigger and those three.
        m_nAfterLeft = m_nAfter;
        m_nState.store(m_nAfter == 0 ? kFrozen : kTriggered, std::memory_order_release);
    }
}

// The writer makes the slot's count odd, stores every word with release,
// then the even count with release; a reader loads the count, the words
// and the count again, all with acquire: a word of a later write read by
// the copy would carry that write's odd count into the second load, so a
// copy whose two counts are the sample's own saw its words only. (Release
// and acquire on every word rather than two fences, which ThreadSanitizer
// cannot follow; on x86-64 they are plain moves.)
void CRecorder::Sample(const VOK_TIMER* pTable, int nTimers, unsigned long nPulses, const CTickRows& rows,
                       std::atomic<bool>& bCalled)
{
    // A frozen recorder returns before the countdown, which therefore stands still until it is
    // armed again.
    if (m_nState.load(std::memory_order_relaxed) == kFrozen || --m_nTicksLeft != 0)
        return;
    m_nTicksLeft = m_nEveryTicks;
    const unsigned long long nIndex = m_nHead.load(std::memory_order_relaxed);
    Word* const pWords = At(nIndex);
    // Sample n marks its slot 2n+1 while writing and 2n+2 when done: sample 0 uses 1 and 2, so the
    // 0 of a fresh ring never passes for a written sample.
    pWords[kSequence].store(2 * nIndex + 1, std::memory_order_relaxed);
    const int nCount = std::min(nTimers, kMaxTimerCount);
    const unsigned int nSignals = m_nSignals.load(std::memory_order_relaxed);
    pWords[kTime].store(rows.nEndNs, std::memory_order_release);
    pWords[kLateness].store(rows.nLatenessNs, std::memory_order_release);
    pWords[kWork].store(rows.nWorkNs, std::memory_order_release);
    pWords[kInfo].store(Info(rows.bOverrun, nPulses, nCount, nSignals), std::memory_order_release);
    for (size_t w = 0; w < kBitWords; ++w) {
        unsigned long long nFlags = 0, nRunOut = 0;
        for (int i = static_cast<int>(w * 64); i < nCount && i < static_cast<int>(w * 64 + 64); ++i) {
            const unsigned long long nBit = 1ULL << (i % 64);
            // The run-out bit is set only together with the flag bit: a timer whose tf is 0 gets
            // neither, even if its tw is 0.
            if (pTable[i].tf != 0) {
                nFlags |= nBit;
                if (pTable[i].tw == 0)
                    nRunOut |= nBit;
            }
        }
        pWords[kFlags + w].store(nFlags, std::memory_order_release);
        pWords[kRunOut + w].store(nRunOut, std::memory_order_release);
    }
    // The plain load comes first so that a sample without a pending call does no atomic exchange.
    // The exchange uses the call up, so that it triggers once; several calls between two samples
    // count as one.
    bool bTrigger = bCalled.load(std::memory_order_relaxed) && bCalled.exchange(false, std::memory_order_relaxed);
    for (unsigned int i = 0; i < nSignals; ++i) {
        // Every signal is read and stored even after one has triggered, so the triggering sample
        // is as complete as the others.
        const unsigned long long nValue = m_signals[i].source.Read();
        pWords[kValues + i].store(nValue, std::memory_order_release);
        if (static_cast<int>(i) == m_nTrigger && Triggers(nValue))
            bTrigger = true;
    }
    pWords[kSequence].store(2 * nIndex + 2, std::memory_order_release);
    // The head moves only after the even count is stored, so a reader that sees the new head also
    // finds the sample finished, unless it has been overwritten since.
    m_nHead.store(nIndex + 1, std::memory_order_release);
    Advance(bTrigger);
}

// Whole samples only, oldest first: one that the tick overwrote while it
// was copied ends the copy before it, which then starts after it.
void CRecorder::Snapshot(CSnapshot& snapshot) const
{
    // Pairs with the release in Add: the names and sources below this count are complete. Signals
    // added after this load are left out of the copy.
    const unsigned int nSignals = m_nSignals.load(std::memory_order_acquire);
    for (unsigned int i = 0; i < nSignals; ++i) {
        snapshot.names.push_back(m_signals[i].strName);
        snapshot.widths.push_back(m_signals[i].source.Width());
    }
    snapshot.nWords = kValues + nSignals;
    const unsigned long long nHead = m_nHead.load(std::memory_order_acquire);
    // With 250 samples written to a ring of 100, the copy runs from 150 to 249; with 40 written,
    // from 0 to 39.
    const unsigned long long nFirst = nHead > m_nSamples ? nHead - m_nSamples : 0;
    // Reserving for the largest result makes this and the small buffers the places that can run
    // out of memory, and Dump catches that; the inserts below never reallocate.
    snapshot.words.reserve(static_cast<size_t>(nHead - nFirst) * snapshot.nWords);
    std::vector<unsigned long long> copy(snapshot.nWords);
    for (unsigned long long nIndex = nFirst; nIndex < nHead; ++nIndex) {
        const Word* const pWords = At(nIndex);
        const unsigned long long nBefore = pWords[kSequence].load(std::memory_order_acquire);
        copy[kSequence] = nBefore;
        for (size_t w = 1; w < snapshot.nWords; ++w)
            copy[w] = pWords[w].load(std::memory_order_acquire);
        // The expected count names the very sample: for 150 it is 302, and a slot already reused
        // by sample 250 in a ring of 100 shows 501 or 502 instead. The second load catches a write
        // that began during the copy.
        if (nBefore != 2 * nIndex + 2 || pWords[kSequence].load(std::memory_order_acquire) != nBefore) {
            snapshot.words.clear();
            continue;
        }
        snapshot.words.insert(snapshot.words.end(), copy.begin(), copy.end());
    }
}

// A forked child's ring starts empty; only the forking thread lives there,
// so nothing else writes it meanwhile.
void CRecorder::Empty()
{
    // Steps from one sequence word to the next and leaves the rest: a count of 0 is enough for no
    // reader to accept the old words.
    for (size_t i = 0; i < static_cast<size_t>(m_nSamples) * m_nWords; i += m_nWords)
        m_words[i].store(0, std::memory_order_relaxed);
    m_nHead.store(0, std::memory_order_relaxed);
    m_nTicksLeft = m_nEveryTicks;
    m_bLastKnown = false;
    // The signals and the armed condition are kept, so the child goes on recording with the
    // parent's setup.
    m_nState.store(kRecording, std::memory_order_relaxed);
}

namespace {

// The busy flag is held for a copy of the ring, never for a file: a stop
// waits for the copy only.
void TakeBusy(CSlot& slot)
{
    // Spins with a yield rather than sleeping, since the flag is held only for a copy in memory or
    // a look at the state.
    while (slot.m_bBusy.exchange(true, std::memory_order_acquire))
        sched_yield();
}

void GiveBusy(CSlot& slot)
{
    slot.m_bBusy.store(false, std::memory_order_release);
}

CRecorder* RecorderOf(const CSlot& slot)
{
    return slot.m_pRecorder.load(std::memory_order_acquire);
}

// The dump's rows: scope 0, the engine's; scope -1, the program's.
std::string DumpText(const CSnapshot& snapshot)
{
    // The signals are recorded by position, so the order in which they are created here is fixed:
    // the pulses from 0, two for each timer, lateness, work, overrun, then the program's.
    vok_vcd::CDump dump;
    // The timer count can differ between samples, so signals are made for the largest one found.
    int nTimers = 0;
    for (size_t n = 0; n < snapshot.Count(); ++n)
        nTimers = std::max(nTimers, static_cast<int>((snapshot.At(n)[kInfo] >> 16) & 0xFFFF));
    for (const char* pszPulse : vok_tables::kPulseNames)
        dump.NewSignal(0, pszPulse);
    for (int i = 0; i < nTimers; ++i) {
        dump.NewSignal(0, "t" + std::to_string(i) + "_tf");
        dump.NewSignal(0, "t" + std::to_string(i) + "_expired");
    }
    const size_t nLateness = dump.NewSignal(0, "lateness_ns", 64);
    dump.NewSignal(0, "work_ns", 64);
    const size_t nOverrun = dump.NewSignal(0, "overrun");
    const size_t nProgram = nOverrun + 1;
    for (size_t i = 0; i < snapshot.names.size(); ++i)
        dump.NewSignal(-1, snapshot.names[i], snapshot.widths[i]);
    const unsigned long long nStartNs = snapshot.Count() != 0 ? snapshot.At(0)[kTime] : 0;
    for (size_t n = 0; n < snapshot.Count(); ++n) {
        const unsigned long long* const pWords = snapshot.At(n);
        // Times count from the oldest sample in whole microseconds, the unit given to Text below:
        // a sample 2500 ns after the first stands at 2.
        const unsigned long long nTime = (pWords[kTime] - nStartNs) / 1000;
        const unsigned long long nInfo = pWords[kInfo];
        for (size_t k = 0; k < VTCP_Last; ++k)
            dump.Record(nTime, k, (nInfo >> (8 + k)) & 1U);
        const int nCount = static_cast<int>((nInfo >> 16) & 0xFFFF);
        for (int i = 0; i < nCount; ++i) {
            const size_t w = static_cast<size_t>(i) / 64, b = static_cast<size_t>(i) % 64;
            // Timer 3's pair, for example, lies at VTCP_Last + 6 and + 7.
            dump.Record(nTime, VTCP_Last + 2 * static_cast<size_t>(i), (pWords[kFlags + w] >> b) & 1U);
            dump.Record(nTime, VTCP_Last + 2 * static_cast<size_t>(i) + 1, (pWords[kRunOut + w] >> b) & 1U);
        }
        dump.Record(nTime, nLateness, pWords[kLateness]);
        dump.Record(nTime, nLateness + 1, pWords[kWork]);
        dump.Record(nTime, nOverrun, nInfo & 1U);
        // A sample from before a signal was added holds fewer values than there are names. One
        // taken after the names were read may count more, and those words were not copied.
        const size_t nSignals = std::min(static_cast<size_t>(nInfo >> 32), snapshot.names.size());
        for (size_t i = 0; i < nSignals; ++i)
            dump.Record(nTime, nProgram + i, pWords[kValues + i]);
    }
    std::vector<vok_vcd::CDump::CScope> scopes = {{"engine0", 0}};
    if (!snapshot.names.empty())
        scopes.push_back({"program", -1});
    const std::string strVersion =
        std::string(VOKTIMER_SIM ? "libvoktimersim " : "libvoktimer ") + std::to_string(VOKTIMER_VERSION_MAJOR) + "." +
        std::to_string(VOKTIMER_VERSION_MINOR) + "." + std::to_string(VOKTIMER_VERSION_PATCH);
    return dump.Text(strVersion, "1 us", 0, scopes);
}

// The file is created only once the text is whole.
bool WriteFile(const char* pszPath, const std::string& strText)
{
    const int fd = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool bWritten = vok_vcd::WriteAll(fd, strText);
    if (!bWritten)
        vok_vcd::Empty(fd);
    // Kept from before the close, which may set errno itself, so that a failed write is reported
    // with its own cause.
    const int nErrno = errno;
    const bool bClosed = close(fd) == 0;
    errno = bWritten ? errno : nErrno;
    // A close can report a write error that came late, so it counts towards success too.
    return bWritten && bClosed;
}

bool IsRecording(const void* pEngine, const CSlot& slot, const char* pszCaller)
{
    if (RecorderOf(slot) != nullptr)
        return true;
    VOK_REJECT(pEngine, pszCaller, 0, "CVokTimer::%s: Not recording!", pszCaller);
    return false;
}

// The checks of a new signal's name, as the virtual-time trace makes them.
bool IsNewName(const void* pEngine, const CRecorder& recorder, const char* pszCaller, const char* pszName,
               const std::string& strSignal, unsigned int nPlaces)
{
    if (!vok_vcd::IsValidName(pszName)) {
        VOK_REJECT(pEngine, pszCaller, 0, "CVokTimer::%s: invalid signal name!", pszCaller);
        return false;
    }
    if (recorder.Has(strSignal)) {
        VOK_REJECT(pEngine, pszCaller, 0, "CVokTimer::%s: signal %s already recorded!", pszCaller, strSignal.c_str());
        return false;
    }
    // For a block both places are asked for at each of its two names, before either signal is
    // added.
    if (recorder.Full(nPlaces)) {
        VOK_REJECT(pEngine, pszCaller, 0, "CVokTimer::%s: no room for signal %s!", pszCaller, strSignal.c_str());
        return false;
    }
    return true;
}

} // namespace

// Not inlined into the tick's cold call of it, which is optimised for size.
[[gnu::noinline]] void Sample(CSlot& slot, const VOK_TIMER* pTable, int nTimers, unsigned long nPulses,
                              const CTickRows& rows)
{
    if (CRecorder* pRecorder = slot.m_pRecorder.load(std::memory_order_relaxed))
        pRecorder->Sample(pTable, nTimers, nPulses, rows, slot.m_bCalled);
}

int Start(const void* pEngine, CSlot& slot, unsigned int nSamples, unsigned int nSignals, unsigned int nEveryTicks)
{
    // Arguments large enough to wrap this product are already over the count limits tested beside
    // it. With words of 8 bytes, a ring of 1000000 samples may have at most 33 words per sample.
    const unsigned long long nBytes = static_cast<unsigned long long>(nSamples) * (kValues + nSignals) * sizeof(Word);
    if (nSamples == 0 || nSamples > kMaxSamples || nSignals > kMaxSignals || nEveryTicks == 0 ||
        nBytes > kMaxRingBytes) {
        VOK_REJECT(pEngine, "RecordStart", static_cast<int>(nSamples),
                   "CVokTimer::RecordStart: invalid size: %u samples, %u signals, every %u ticks!", nSamples, nSignals,
                   nEveryTicks);
        return 0;
    }
    if (RecorderOf(slot) != nullptr) {
        VOK_REJECT(pEngine, "RecordStart", 0, "CVokTimer::RecordStart: Already recording!");
        return 0;
    }
    CRecorder* pRecorder = nullptr;
    // The exception must not leave through the caller, so a failed allocation becomes an ordinary
    // rejection; what the constructor had already taken is freed by its members.
    try {
        pRecorder = new CRecorder(nSamples, nSignals, nEveryTicks);
    } catch (const std::bad_alloc&) {
    }
    if (pRecorder == nullptr) {
        VOK_REJECT(pEngine, "RecordStart", 0, "CVokTimer::RecordStart: out of memory!");
        return 0;
    }
    // Drops a call of Trigger made while nothing was recording, which would otherwise freeze the
    // new recorder at its first sample.
    slot.m_bCalled.store(false, std::memory_order_relaxed);
    // The release publishes a finished recorder: whoever loads the pointer with acquire sees its
    // ring and tables built.
    slot.m_pRecorder.store(pRecorder, std::memory_order_release);
    g_nRecorders.fetch_add(1, std::memory_order_relaxed);
    VOK_TRACE("CVokTimer::RecordStart: Recording %u samples of up to %u signals, every %u ticks.", nSamples, nSignals,
              nEveryTicks);
    return 1;
}

// Passes ownership to the caller, who hands the pointer to Free. From here on State and Dump find
// no recorder.
CRecorder* Detach(CSlot& slot)
{
    CRecorder* const pRecorder = slot.m_pRecorder.exchange(nullptr, std::memory_order_acq_rel);
    if (pRecorder != nullptr)
        g_nRecorders.fetch_sub(1, std::memory_order_relaxed);
    return pRecorder;
}

void Free(CSlot& slot, CRecorder* pRecorder)
{
    if (pRecorder == nullptr)
        return;
    // Taking the flag once is enough: a State or Dump that still had the pointer held the flag,
    // and a later one finds the slot empty, provided Detach ran first. It does not wait for
    // Sample, which takes no flag, so the caller must keep the tick out.
    TakeBusy(slot);
    GiveBusy(slot);
    delete pRecorder;
}

int AddSignal(const void* pEngine, CSlot& slot, const char* pszCaller, const char* pszName,
              const vok_vcd::CSource& source, bool bSampler)
{
    if (!IsRecording(pEngine, slot, pszCaller))
        return 0;
    if (bSampler ? !vok_vcd::IsValidSampler(source) : !vok_vcd::IsValidVariable(source)) {
        if (bSampler)
            VOK_REJECT(pEngine, pszCaller, 0, "CVokTimer::%s: invalid sampler!", pszCaller);
        else
            VOK_REJECT(pEngine, pszCaller, source.type, "CVokTimer::%s: invalid signal: type %d, address %p!",
                       pszCaller, static_cast<int>(source.type), const_cast<void*>(source.pValue));
        return 0;
    }
    // Used without another null check, so no Detach may run between IsRecording and the end of
    // this function; the same holds in AddBlock and Arm.
    CRecorder& recorder = *RecorderOf(slot);
    // A std::string cannot be made from a null pointer, so an empty one stands in; the name itself
    // is judged first in IsNewName, before the string is used.
    if (!IsNewName(pEngine, recorder, pszCaller, pszName, pszName != nullptr ? pszName : "", 1))
        return 0;
    recorder.Add(pszName, source);
    return 1;
}

int AddBlock(const void* pEngine, CSlot& slot, const char* pszName, const volatile int* pQ,
             const volatile unsigned long* pET)
{
    if (!IsRecording(pEngine, slot, "RecordBlock"))
        return 0;
    if (pQ == nullptr || pET == nullptr) {
        VOK_REJECT(pEngine, "RecordBlock", 0, "CVokTimer::RecordBlock: invalid block: Q %p, ET %p!",
                   static_cast<void*>(const_cast<int*>(pQ)), static_cast<void*>(const_cast<unsigned long*>(pET)));
        return 0;
    }
    CRecorder& recorder = *RecorderOf(slot);
    const bool bNamed = vok_vcd::IsValidName(pszName);
    const std::string strQ = bNamed ? vok_vcd::BlockQ(pszName) : "", strET = bNamed ? vok_vcd::BlockET(pszName) : "";
    // Both names are checked before either is added, so a block is recorded whole or not at all.
    if (!IsNewName(pEngine, recorder, "RecordBlock", pszName, strQ, 2) ||
        !IsNewName(pEngine, recorder, "RecordBlock", pszName, strET, 2))
        return 0;
    recorder.Add(strQ, {pQ, VSST_Int, nullptr, nullptr});
    recorder.Add(strET, {pET, VSST_ULong, nullptr, nullptr});
    return 1;
}

int Arm(const void* pEngine, CSlot& slot, const char* pszName, VokRecordCondition condition, long long nValue,
        unsigned int nAfter)
{
    if (!IsRecording(pEngine, slot, "RecordArm"))
        return 0;
    CRecorder& recorder = *RecorderOf(slot);
    if (condition <= VRC_Invalid || condition >= VRC_Last) {
        VOK_REJECT(pEngine, "RecordArm", static_cast<int>(condition), "CVokTimer::RecordArm: invalid condition: %d!",
                   static_cast<int>(condition));
        return 0;
    }
    // For a call-only condition the name is ignored, even if it is not a recorded signal.
    const int nSignal = condition == VRC_Call || pszName == nullptr ? -1 : recorder.IndexOf(pszName);
    if (condition != VRC_Call && nSignal < 0) {
        VOK_REJECT(pEngine, "RecordArm", 0, "CVokTimer::RecordArm: no recorded signal %s!",
                   pszName != nullptr ? pszName : "(null)");
        return 0;
    }
    // Keeps the triggering sample in the ring: of 100 samples, 99 after the trigger still leave it
    // as the oldest, and a hundredth would overwrite it.
    if (nAfter >= recorder.Samples()) {
        VOK_REJECT(pEngine, "RecordArm", static_cast<int>(nAfter),
                   "CVokTimer::RecordArm: %u samples after the trigger, of %u!", nAfter, recorder.Samples());
        return 0;
    }
    slot.m_bCalled.store(false, std::memory_order_relaxed);
    // The value is cut to the signal's width first, because the comparison is for equality and the
    // bits above that width would keep a negative one from ever matching.
    recorder.Arm(nSignal, condition, nSignal >= 0 ? InWidth(nValue, recorder.WidthOf(nSignal)) : 0, nAfter);
    return 1;
}

void Trigger(CSlot& slot)
{
    // Touches the slot and not the recorder, so it needs no busy flag and does no harm when
    // nothing is recorded. The next sample taken picks it up, whatever condition is armed.
    slot.m_bCalled.store(true, std::memory_order_relaxed);
}

// Under the busy flag, as a dump: a stop may free the recorder meanwhile.
int State(CSlot& slot)
{
    TakeBusy(slot);
    const CRecorder* const pRecorder = RecorderOf(slot);
    const int nState = pRecorder != nullptr ? pRecorder->State() : kNone;
    GiveBusy(slot);
    return nState;
}

int Dump(const void* pEngine, CSlot& slot, const char* pszPath)
{
    if (pszPath == nullptr || pszPath[0] == '\0') {
        VOK_REJECT(pEngine, "RecordDump", 0, "CVokTimer::RecordDump: invalid path!");
        errno = EINVAL;
        return 0;
    }
    CSnapshot snapshot;
    TakeBusy(slot);
    const CRecorder* const pRecorder = RecorderOf(slot);
    if (pRecorder != nullptr) {
        try {
            pRecorder->Snapshot(snapshot);
        } catch (const std::bad_alloc&) {
            // The flag must be given back on this path too, or the next State, Dump or Free would
            // spin forever.
            GiveBusy(slot);
            VOK_REJECT(pEngine, "RecordDump", ENOMEM, "CVokTimer::RecordDump: out of memory!");
            errno = ENOMEM;
            return 0;
        }
    }
    GiveBusy(slot);
    // The pointer is only compared here, not followed: once the flag is given back, the recorder
    // may be freed.
    if (pRecorder == nullptr) {
        VOK_REJECT(pEngine, "RecordDump", 0, "CVokTimer::RecordDump: Not recording!");
        errno = EINVAL;
        return 0;
    }
    if (!WriteFile(pszPath, DumpText(snapshot))) {
        // Saved first, since reporting the rejection may change errno, which the caller reads for
        // the cause.
        const int nErrno = errno;
        VOK_REJECT(pEngine, "RecordDump", nErrno, "CVokTimer::RecordDump: cannot write %s: %s!", pszPath,
                   strerror(nErrno));
        errno = nErrno;
        return 0;
    }
    VOK_TRACE("CVokTimer::RecordDump: %zu samples written to %s.", snapshot.Count(), pszPath);
    return 1;
}

void ForkChild(CSlot& slot)
{
    // The flag may have been held by a thread that does not exist in the child, and nobody would
    // ever give it back; a new one is made in its place.
    new (&slot.m_bBusy) std::atomic<bool>(false);
    slot.m_bCalled.store(false, std::memory_order_relaxed);
    if (CRecorder* pRecorder = slot.m_pRecorder.load(std::memory_order_relaxed))
        pRecorder->Empty();
}

} // namespace vok_rec

namespace vok_rec {

void Unload(CSlot& slot)
{
    CRecorder* const pRecorder = Detach(slot);
    // Unlike Free, this does not wait: if a reader holds the flag, the recorder is left allocated,
    // because that reader may still be copying from it.
    if (pRecorder == nullptr || slot.m_bBusy.exchange(true, std::memory_order_acquire))
        return;
    GiveBusy(slot);
    delete pRecorder;
}

} // namespace vok_rec
