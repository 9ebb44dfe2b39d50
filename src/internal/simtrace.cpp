// simtrace.cpp - the trace of libvoktimersim: a value change dump (VCD) of
// every engine and of the program's own signals, sampled after every tick.
//
// The samples are kept in memory as changes and the file is written at
// Close: engines may start after Open, and a VCD declares all its signals
// before the first value. The ticks run one at a time in a fixed order
// (simclock.cpp), so the changes come in time order and the same on
// every run.
#include "internal/simtrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/nodestructor.h"
#include "internal/reject.h"
#include "internal/tables.h"
#include "internal/vcd.h"
#include "voktimersim.h"

namespace vok_trace {

namespace {

// The pulse bits' signals, named as the enumerators of VokTimerClockPulse.
using vok_tables::kPulseNames;

// The signals of one engine object, in the order of its first tick clock's
// registration among the others.
struct CEngine
{
    const CVokTimer* pEngine;
    unsigned long long nSerial;
    size_t nPulseSignals;             // the first of its 8 pulse signals
    std::vector<size_t> timerSignals; // per timer: flag, then run out
};

// A program's signal and its index in the dump.
struct CProgramSignal
{
    vok_vcd::CSource source;
    size_t nSignal;
};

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
    bool AddSignal(const char* pszCaller, const char* pszName, const vok_vcd::CSource& source)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!MayAdd(pszCaller, pszName) || IsTraced(pszCaller, pszName))
            return false;
        Add(pszName, source);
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
        const std::string strQ = vok_vcd::BlockQ(pszName), strET = vok_vcd::BlockET(pszName);
        if (IsTraced(pszCaller, strQ) || IsTraced(pszCaller, strET))
            return false;
        Add(strQ, {pQ, VSST_Int, nullptr, nullptr});
        Add(strET, {pET, VSST_ULong, nullptr, nullptr});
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
            m_dump.Record(nTimeMs, rEngine.nPulseSignals + static_cast<size_t>(k), sample.pulses[k]);
        for (int i = 0; i < sample.nTimers; ++i) {
            m_dump.Record(nTimeMs, rEngine.timerSignals[2 * static_cast<size_t>(i)], sample.flags[i]);
            m_dump.Record(nTimeMs, rEngine.timerSignals[2 * static_cast<size_t>(i) + 1], sample.runOut[i]);
        }
        for (const CProgramSignal& signal : m_program)
            m_dump.Record(nTimeMs, signal.nSignal, signal.source.Read());
    }

    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0) {
            Refuse("VokSimTraceClose", "VokSimTraceClose: Trace not open!");
            return;
        }
        m_bOpen.store(false, std::memory_order_release);
        if (!vok_vcd::WriteAll(m_fd, Dump())) {
            VOK_TRACE("VokSimTraceClose: Failed to write the dump, file emptied!");
            vok_vcd::Empty(m_fd);
        }
        close(m_fd);
        m_fd = -1;
        m_dump = vok_vcd::CDump();
        m_nSignals = 0;
        m_engines.clear();
        m_program.clear();
        m_names.clear();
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
        if (!vok_vcd::IsValidName(pszName)) {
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

    size_t NewSignal(int nScope, std::string strName)
    {
        ++m_nSignals;
        return m_dump.NewSignal(nScope, std::move(strName));
    }

    void Add(const std::string& strName, const vok_vcd::CSource& source)
    {
        ++m_nSignals;
        m_program.push_back({source, m_dump.NewSignal(-1, strName, source.Width())});
        m_names.push_back(strName);
        m_dump.Record(VokTimerNow(), m_program.back().nSignal, source.Read());
    }

    bool HasSignal(const std::string& strName) const
    {
        return std::find(m_names.begin(), m_names.end(), strName) != m_names.end();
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
            CEngine rNew{&engine, nSerial, m_nSignals, {}};
            for (const char* pszPulse : kPulseNames)
                NewSignal(nScope, pszPulse);
            m_engines.push_back(rNew);
            it = m_engines.end() - 1;
            if (bFresh)
                for (int k = 0; k < VTCP_Last; ++k)
                    m_dump.Record(nStartMs, it->nPulseSignals + static_cast<size_t>(k), 0);
        }
        const int nScope = static_cast<int>(it - m_engines.begin());
        for (size_t i = it->timerSignals.size() / 2; i < static_cast<size_t>(nTimers); ++i) {
            const std::string strTimer = "t" + std::to_string(i);
            it->timerSignals.push_back(NewSignal(nScope, strTimer + "_tf"));
            it->timerSignals.push_back(NewSignal(nScope, strTimer + "_expired"));
            if (bFresh) {
                m_dump.Record(nStartMs, it->timerSignals[2 * i], 0);
                m_dump.Record(nStartMs, it->timerSignals[2 * i + 1], 0);
            }
        }
        return *it;
    }

    // The engines in the order of their initialisation, then the program.
    std::string Dump()
    {
        std::vector<size_t> order(m_engines.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [this](size_t a, size_t b) { return m_engines[a].nSerial < m_engines[b].nSerial; });
        std::vector<vok_vcd::CDump::CScope> scopes;
        for (size_t n = 0; n < order.size(); ++n)
            scopes.push_back({"engine" + std::to_string(n), static_cast<int>(order[n])});
        if (!m_program.empty())
            scopes.push_back({"program", -1});
        const std::string strVersion = "libvoktimersim " + std::to_string(VOKTIMER_VERSION_MAJOR) + "." +
                                       std::to_string(VOKTIMER_VERSION_MINOR) + "." +
                                       std::to_string(VOKTIMER_VERSION_PATCH);
        return m_dump.Text(strVersion, "1 ms", m_nOpenMs, scopes);
    }

    // Made at load and never destroyed, like the clock: engines may tick
    // during exit.
    static CNoDestructor<CTrace> m_trace;

    std::mutex m_mutex;
    std::atomic<bool> m_bOpen{false};
    int m_fd = -1; // the dump's file while a trace is open
    unsigned long long m_nOpenMs = 0;
    vok_vcd::CDump m_dump;
    size_t m_nSignals = 0; // in the dump
    std::vector<CEngine> m_engines;
    std::vector<CProgramSignal> m_program;
    std::vector<std::string> m_names; // of the program's signals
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
    return CTrace::Instance().AddSignal(pszCaller, name, {p, type, nullptr, nullptr}) ? 1 : 0;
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
    return vok_trace::CTrace::Instance().AddSignal(pszCaller, name, {nullptr, VSST_Invalid, pfnSample, pContext}) ? 1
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
