// simtrace.cpp - the trace of libvoktimersim: a value change dump (VCD) of
// every engine and of the program's own signals, sampled after every tick.
//
// The samples are kept in memory as changes and the file is written at
// Close: engines may start after Open, and a VCD declares all its signals
// before the first value. The ticks run one at a time in a fixed order
// (simclock.cpp), so the changes come in time order and the same on
// every run.
#include "internal/simtrace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/nodestructor.h"
#include "internal/reject.h"
#include "internal/tables.h"
#include "voktimersim.h"

namespace vok_trace {

namespace {

// The pulse bits' signals, named as the enumerators of VokTimerClockPulse.
using vok_tables::kPulseNames;

// One line of the dump's header: a 1-bit wire unless the signal ever took
// a value other than 0 and 1, then a 32-bit integer.
struct CSignal
{
    int nScope; // -1: the program's; else the index of the engine
    std::string strName;
    int nWidth;               // bits of an integer's value
    bool bKnown;              // a value has been recorded
    unsigned long long nLast; // the last value recorded, in nWidth bits
    size_t nLastChange;       // its index in the changes
    bool bBoolean;            // every value was 0 or 1
};

struct CChange
{
    unsigned long long nTimeMs;
    size_t nSignal;
    unsigned long long nValue;
};

// The signals of one engine object, in the order of its first tick clock's
// registration among the others.
struct CEngine
{
    const CVokTimer* pEngine;
    unsigned long long nSerial;
    size_t nPulseSignals;             // the first of its 8 pulse signals
    std::vector<size_t> timerSignals; // per timer: flag, then run out
};

// A program's signal: a variable of one of the types, or a function.
struct CProgramSignal
{
    const volatile void* pValue;
    VokSimSignalType type;
    pfnSIMSAMPLER pfnSample;
    void* pContext;
    size_t nSignal;

    // The value in the signal's width (two's complement for a negative one).
    unsigned long long Read() const
    {
        switch (type) {
        case VSST_Bool:
            return *static_cast<const volatile bool*>(pValue) ? 1 : 0;
        case VSST_ULong:
            return *static_cast<const volatile unsigned long*>(pValue);
        case VSST_AtomicInt:
            return static_cast<unsigned int>(
                __atomic_load_n(static_cast<const int*>(const_cast<const void*>(pValue)), __ATOMIC_RELAXED));
        case VSST_Int:
            return static_cast<unsigned int>(*static_cast<const volatile int*>(pValue));
        default:
            return static_cast<unsigned long long>(pfnSample(pContext));
        }
    }
};

// The bits of a signal's values as the dump declares it.
int WidthOf(VokSimSignalType type)
{
    switch (type) {
    case VSST_ULong:
        return static_cast<int>(8 * sizeof(unsigned long));
    case VSST_Invalid: // a sampler
        return 64;
    default:
        return 32;
    }
}

// The trace's name for a signal, as a VCD reader sees it: printable, no
// space, not a keyword.
bool IsValidName(const char* pszName)
{
    if (pszName == nullptr || pszName[0] == '\0' || pszName[0] == '$')
        return false;
    for (const char* p = pszName; *p != '\0'; ++p) {
        if (*p <= ' ' || *p > '~')
            return false;
    }
    return true;
}

// Identifier codes: base 94 over the printable characters '!' to '~'.
std::string CodeOf(size_t nIndex)
{
    std::string strCode;
    do {
        strCode += static_cast<char>('!' + nIndex % 94);
        nIndex /= 94;
    } while (nIndex != 0);
    return strCode;
}

std::string BinaryOf(unsigned long long nBits)
{
    std::string strBits;
    do {
        strBits.insert(strBits.begin(), (nBits & 1U) != 0 ? '1' : '0');
        nBits >>= 1;
    } while (nBits != 0);
    return strBits;
}

class CTrace
{
public:
    static CTrace& Instance() { return *m_trace; }

    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }

    bool Open(const char* pszPath)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            return Refuse("VokSimTraceOpen", "VokSimTraceOpen: Trace already open!");
        if (pszPath == nullptr || pszPath[0] == '\0')
            return Refuse("VokSimTraceOpen", "VokSimTraceOpen: invalid path!");
        m_fd = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            VOK_REJECT(nullptr, "VokSimTraceOpen", 0, "VokSimTraceOpen: cannot create %s!", pszPath);
            return false;
        }
        m_nOpenMs = VokTimerNow();
        m_bOpen.store(true, std::memory_order_release);
        return true;
    }

    // Type VSST_Invalid with pfnSample: a sampling function. pszCaller
    // names the C function for the line of a refusal.
    bool AddSignal(const char* pszCaller, const char* pszName, const CProgramSignal& rSignal)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!MayAdd(pszCaller, pszName) || IsTraced(pszCaller, pszName))
            return false;
        CProgramSignal signal = rSignal;
        signal.nSignal = NewSignal(-1, pszName, WidthOf(signal.type));
        m_program.push_back(signal);
        Record(VokTimerNow(), signal.nSignal, signal.Read());
        return true;
    }

    // A block's Q and ET as name.Q and name.ET, both or neither.
    bool AddBlock(const char* pszName, const volatile int* pQ, const volatile unsigned long* pET)
    {
        constexpr const char* pszCaller = "VokSimTraceBlock";
        if (pQ == nullptr || pET == nullptr)
            return Refuse(pszCaller, "VokSimTraceBlock: null signal pointer!");
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!MayAdd(pszCaller, pszName))
            return false;
        const std::string strQ = std::string(pszName) + ".Q", strET = std::string(pszName) + ".ET";
        if (IsTraced(pszCaller, strQ) || IsTraced(pszCaller, strET))
            return false;
        for (const CProgramSignal& signal : {CProgramSignal{pQ, VSST_Int, nullptr, nullptr, 0},
                                             CProgramSignal{pET, VSST_ULong, nullptr, nullptr, 0}}) {
            m_program.push_back(signal);
            m_program.back().nSignal = NewSignal(-1, signal.type == VSST_Int ? strQ : strET, WidthOf(signal.type));
            Record(VokTimerNow(), m_program.back().nSignal, m_program.back().Read());
        }
        return true;
    }

    // An engine whose thread started after the opening began with an all
    // zero table, at its start; of one that ran before, the values are
    // unknown until its first tick.
    void Sample(const CVokTimer& engine, unsigned long long nSerial, unsigned long long nStartMs,
                unsigned long long nTimeMs, const CSample& sample)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0)
            return;
        const bool bFresh = nStartMs >= m_nOpenMs;
        CEngine& rEngine = EngineOf(engine, nSerial, bFresh, nStartMs, sample.nTimers);
        for (int k = 0; k < VTCP_Last; ++k)
            Record(nTimeMs, rEngine.nPulseSignals + static_cast<size_t>(k), sample.pulses[k]);
        for (int i = 0; i < sample.nTimers; ++i) {
            Record(nTimeMs, rEngine.timerSignals[2 * static_cast<size_t>(i)], sample.flags[i]);
            Record(nTimeMs, rEngine.timerSignals[2 * static_cast<size_t>(i) + 1], sample.runOut[i]);
        }
        for (const CProgramSignal& signal : m_program)
            Record(nTimeMs, signal.nSignal, signal.Read());
    }

    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0) {
            Refuse("VokSimTraceClose", "VokSimTraceClose: Trace not open!");
            return;
        }
        m_bOpen.store(false, std::memory_order_release);
        if (!WriteAll(Dump())) {
            VOK_TRACE("VokSimTraceClose: Failed to write the dump, file emptied!");
            Empty();
        }
        close(m_fd);
        m_fd = -1;
        m_signals.clear();
        m_changes.clear();
        m_engines.clear();
        m_program.clear();
    }

    // A refusal with a line of fixed text; returns false for the caller.
    static bool Refuse(const char* pszCaller, const char* pszLine)
    {
        VOK_REJECT(nullptr, pszCaller, 0, "%s", pszLine);
        return false;
    }

private:
    // A signal may be added while a trace is open, under a name of the
    // trace's form. The name of a refused one is not written: it may hold
    // any byte, a line feed too.
    bool MayAdd(const char* pszCaller, const char* pszName) const
    {
        if (m_fd < 0) {
            VOK_REJECT(nullptr, pszCaller, 0, "%s: Trace not open!", pszCaller);
            return false;
        }
        if (!IsValidName(pszName)) {
            VOK_REJECT(nullptr, pszCaller, 0, "%s: invalid signal name!", pszCaller);
            return false;
        }
        return true;
    }

    // A name of the program's signals is taken once.
    bool IsTraced(const char* pszCaller, const std::string& strName) const
    {
        if (!HasSignal(strName))
            return false;
        VOK_REJECT(nullptr, pszCaller, 0, "%s: signal %s already traced!", pszCaller, strName.c_str());
        return true;
    }

    size_t NewSignal(int nScope, std::string strName, int nWidth = 32)
    {
        m_signals.push_back({nScope, std::move(strName), nWidth, false, 0, 0, true});
        return m_signals.size() - 1;
    }

    bool HasSignal(const std::string& strName) const
    {
        for (const CProgramSignal& signal : m_program) {
            if (m_signals[signal.nSignal].strName == strName)
                return true;
        }
        return false;
    }

    // One value per signal and time: a second one at the same time (a
    // signal added in a callback, then sampled at the end of its tick)
    // replaces the first.
    void Record(unsigned long long nTimeMs, size_t nSignal, unsigned long long nValue)
    {
        CSignal& signal = m_signals[nSignal];
        if (signal.bKnown && signal.nLast == nValue)
            return;
        if (nValue != 0 && nValue != 1)
            signal.bBoolean = false;
        signal.nLast = nValue;
        if (signal.bKnown && m_changes[signal.nLastChange].nTimeMs == nTimeMs) {
            m_changes[signal.nLastChange].nValue = nValue;
            return;
        }
        signal.bKnown = true;
        signal.nLastChange = m_changes.size();
        m_changes.push_back({nTimeMs, nSignal, nValue});
    }

    // The engine's signals, made on its first sample; a table that grew
    // with a later Initialize gets the new timers' signals.
    CEngine& EngineOf(const CVokTimer& engine, unsigned long long nSerial, bool bFresh, unsigned long long nStartMs,
                      int nTimers)
    {
        auto it =
            std::find_if(m_engines.begin(), m_engines.end(), [&](const CEngine& e) { return e.pEngine == &engine; });
        if (it == m_engines.end()) {
            const int nScope = static_cast<int>(m_engines.size());
            CEngine rNew{&engine, nSerial, m_signals.size(), {}};
            for (const char* pszPulse : kPulseNames)
                NewSignal(nScope, pszPulse);
            m_engines.push_back(rNew);
            it = m_engines.end() - 1;
            if (bFresh)
                for (int k = 0; k < VTCP_Last; ++k)
                    Record(nStartMs, it->nPulseSignals + static_cast<size_t>(k), 0);
        }
        const int nScope = static_cast<int>(it - m_engines.begin());
        for (size_t i = it->timerSignals.size() / 2; i < static_cast<size_t>(nTimers); ++i) {
            const std::string strTimer = "t" + std::to_string(i);
            it->timerSignals.push_back(NewSignal(nScope, strTimer + "_tf"));
            it->timerSignals.push_back(NewSignal(nScope, strTimer + "_expired"));
            if (bFresh) {
                Record(nStartMs, it->timerSignals[2 * i], 0);
                Record(nStartMs, it->timerSignals[2 * i + 1], 0);
            }
        }
        return *it;
    }

    // The whole dump as text. No stdio: like the quiet file, this one
    // imports no output function of the C library.
    std::string Dump()
    {
        // An engine first sampled late may have recorded its start values
        // after other changes: order by time, keeping the order within one.
        std::stable_sort(m_changes.begin(), m_changes.end(),
                         [](const CChange& a, const CChange& b) { return a.nTimeMs < b.nTimeMs; });
        std::vector<std::string> codes(m_signals.size());
        for (size_t i = 0; i < m_signals.size(); ++i)
            codes[i] = CodeOf(i);
        std::string strDump = "$version libvoktimersim " + std::to_string(VOKTIMER_VERSION_MAJOR) + "." +
                              std::to_string(VOKTIMER_VERSION_MINOR) + "." + std::to_string(VOKTIMER_VERSION_PATCH) +
                              " $end\n$timescale 1 ms $end\n";
        DumpScopes(codes, strDump);
        DumpChanges(codes, strDump);
        return strDump;
    }

    // The engines in the order of their initialisation, then the program.
    void DumpScopes(const std::vector<std::string>& codes, std::string& strDump) const
    {
        std::vector<size_t> order(m_engines.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [this](size_t a, size_t b) { return m_engines[a].nSerial < m_engines[b].nSerial; });
        for (size_t n = 0; n < order.size(); ++n)
            DumpScope("engine" + std::to_string(n), static_cast<int>(order[n]), codes, strDump);
        if (!m_program.empty())
            DumpScope("program", -1, codes, strDump);
        strDump += "$enddefinitions $end\n";
    }

    void DumpScope(const std::string& strScope, int nScope, const std::vector<std::string>& codes,
                   std::string& strDump) const
    {
        strDump += "$scope module " + strScope + " $end\n";
        for (size_t i = 0; i < m_signals.size(); ++i) {
            const CSignal& signal = m_signals[i];
            if (signal.nScope == nScope)
                strDump += std::string("$var ") +
                           (signal.bBoolean ? "wire 1 " : "integer " + std::to_string(signal.nWidth) + " ") + codes[i] +
                           " " + signal.strName + " $end\n";
        }
        strDump += "$upscope $end\n";
    }

    // Every signal's value at the opening in $dumpvars (x while unknown),
    // then the changes after it, one time stamp per time.
    void DumpChanges(const std::vector<std::string>& codes, std::string& strDump) const
    {
        std::vector<const CChange*> initial(m_signals.size(), nullptr);
        size_t nNext = 0;
        for (; nNext < m_changes.size() && m_changes[nNext].nTimeMs <= m_nOpenMs; ++nNext)
            initial[m_changes[nNext].nSignal] = &m_changes[nNext];
        strDump += "#" + std::to_string(m_nOpenMs) + "\n$dumpvars\n";
        for (size_t i = 0; i < m_signals.size(); ++i)
            DumpValue(i, initial[i] != nullptr, initial[i] != nullptr ? initial[i]->nValue : 0, codes, strDump);
        strDump += "$end\n";
        unsigned long long nStampMs = m_nOpenMs;
        for (; nNext < m_changes.size(); ++nNext) {
            const CChange& change = m_changes[nNext];
            if (change.nTimeMs != nStampMs) {
                nStampMs = change.nTimeMs;
                strDump += "#" + std::to_string(nStampMs) + "\n";
            }
            DumpValue(change.nSignal, true, change.nValue, codes, strDump);
        }
    }

    void DumpValue(size_t nSignal, bool bKnown, unsigned long long nValue, const std::vector<std::string>& codes,
                   std::string& strDump) const
    {
        if (m_signals[nSignal].bBoolean)
            strDump += bKnown ? (nValue != 0 ? '1' : '0') : 'x';
        else
            strDump += "b" + (bKnown ? BinaryOf(nValue) : std::string("x")) + " ";
        strDump += codes[nSignal] + "\n";
    }

    bool WriteAll(const std::string& strDump) const
    {
        size_t nDone = 0;
        while (nDone < strDump.size()) {
            const ssize_t nWritten = write(m_fd, strDump.data() + nDone, strDump.size() - nDone);
            if (nWritten < 0 && errno == EINTR)
                continue;
            if (nWritten <= 0)
                return false;
            nDone += static_cast<size_t>(nWritten);
        }
        return true;
    }

    // A dump that could not be written whole is left empty, so that no
    // reader takes the part that was for all of it.
    void Empty() const
    {
        struct stat st;
        if (fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode))
            (void)!ftruncate(m_fd, 0);
    }

    // Made at load and never destroyed, like the clock: engines may tick
    // during exit.
    static CNoDestructor<CTrace> m_trace;

    std::mutex m_mutex;
    std::atomic<bool> m_bOpen{false};
    int m_fd = -1; // the dump's file while a trace is open
    unsigned long long m_nOpenMs = 0;
    std::vector<CSignal> m_signals;
    std::vector<CChange> m_changes;
    std::vector<CEngine> m_engines;
    std::vector<CProgramSignal> m_program;
};

CNoDestructor<CTrace> CTrace::m_trace;

} // namespace

bool IsOpen()
{
    return CTrace::Instance().IsOpen();
}

void Ticked(const CVokTimer& engine, const CSample& sample, const vok_clock::CTickClock& clock)
{
    CTrace& trace = CTrace::Instance();
    if (trace.IsOpen())
        trace.Sample(engine, clock.Serial(), clock.StartMs(), clock.DueMs(), sample);
}

} // namespace vok_trace

extern "C" {

int VokSimTraceOpen(const char* path)
{
    return vok_trace::CTrace::Instance().Open(path) ? 1 : 0;
}

namespace {

// A program's variable, for the function pszCaller.
int TraceVariable(const char* pszCaller, const char* name, const volatile void* p, VokSimSignalType type)
{
    using vok_trace::CTrace;
    if (p == nullptr) {
        VOK_REJECT(nullptr, pszCaller, 0, "%s: null signal pointer!", pszCaller);
        return 0;
    }
    if (type <= VSST_Invalid || type >= VSST_Last) {
        VOK_REJECT(nullptr, pszCaller, type, "%s: invalid signal type: %d!", pszCaller, static_cast<int>(type));
        return 0;
    }
    return CTrace::Instance().AddSignal(pszCaller, name, {p, type, nullptr, nullptr, 0}) ? 1 : 0;
}

} // namespace

int VokSimTraceSignal(const char* name, const volatile int* p)
{
    return TraceVariable("VokSimTraceSignal", name, p, VSST_Int);
}

int VokSimTraceSignalOf(const char* name, const volatile void* p, VokSimSignalType type)
{
    return TraceVariable("VokSimTraceSignalOf", name, p, type);
}

int VokSimTraceSampler(const char* name, pfnSIMSAMPLER pfnSample, void* pContext)
{
    constexpr const char* pszCaller = "VokSimTraceSampler";
    if (pfnSample == nullptr)
        return vok_trace::CTrace::Refuse(pszCaller, "VokSimTraceSampler: null sampling function!");
    return vok_trace::CTrace::Instance().AddSignal(pszCaller, name, {nullptr, VSST_Invalid, pfnSample, pContext, 0})
               ? 1
               : 0;
}

int VokSimTraceBlock(const char* name, const volatile int* pQ, const volatile unsigned long* pET)
{
    return vok_trace::CTrace::Instance().AddBlock(name, pQ, pET) ? 1 : 0;
}

void VokSimTraceClose(void)
{
    vok_trace::CTrace::Instance().Close();
}

} // extern "C"
