// vcd.cpp - the program's signals and the value change dump of both timing
// diagrams (vcd.h).
#include "internal/vcd.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vok_vcd {

namespace {

// Identifier codes: base 94 over the printable characters '!' to '~'.
std::string CodeOf(size_t nIndex)
{
    // Digits come out lowest first and the loop runs at least once, so index 0 gives "!", 93 gives
    // "~" and 94 gives "!" followed by a double quote. Different indices never share a code.
    std::string strCode;
    do {
        strCode += static_cast<char>('!' + nIndex % 94);
        nIndex /= 94;
    } while (nIndex != 0);
    return strCode;
}

std::string BinaryOf(unsigned long long nBits)
{
    // The highest bit ends up first and there are no leading zeros: 5 becomes "101", and 0 still
    // becomes "0" because the loop body runs before its test.
    std::string strBits;
    do {
        strBits.insert(strBits.begin(), (nBits & 1U) != 0 ? '1' : '0');
        nBits >>= 1;
    } while (nBits != 0);
    return strBits;
}

} // namespace

bool IsValidName(const char* pszName)
{
    if (pszName == nullptr || pszName[0] == '\0' || pszName[0] == '$')
        return false;
    for (const char* p = pszName; *p != '\0'; ++p) {
        // Bytes above 127 fail here whether char is signed (negative, so below the space) or
        // unsigned (above '~').
        if (*p <= ' ' || *p > '~')
            return false;
    }
    return true;
}

unsigned long long CSource::Read() const
{
    // Nothing is checked here: the source must have passed IsValidVariable or IsValidSampler
    // before, since the pointer is used as it is.
    switch (type) {
    case VSST_Bool:
        return *static_cast<const volatile bool*>(pValue) ? 1 : 0;
    case VSST_ULong:
        return *static_cast<const volatile unsigned long*>(pValue);
    case VSST_AtomicInt:
        // Going through unsigned int keeps a negative value at 32 bits: -1 reads as 4294967295,
        // not as 64 one-bits, which would not fit the width of 32 that Width gives.
        return static_cast<unsigned int>(
            __atomic_load_n(static_cast<const int*>(const_cast<const void*>(pValue)), __ATOMIC_RELAXED));
    case VSST_Int:
        return static_cast<unsigned int>(*static_cast<const volatile int*>(pValue));
    default:
        return static_cast<unsigned long long>(pfnSample(pContext));
    }
}

int CSource::Width() const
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

bool IsValidVariable(const CSource& source)
{
    return source.pValue != nullptr && source.type > VSST_Invalid && source.type < VSST_Last;
}

bool IsValidSampler(const CSource& source)
{
    return source.type == VSST_Invalid && source.pfnSample != nullptr;
}

std::string BlockQ(const char* pszName)
{
    return std::string(pszName) + ".Q";
}

std::string BlockET(const char* pszName)
{
    return std::string(pszName) + ".ET";
}

size_t CDump::NewSignal(int nScope, std::string strName, int nWidth)
{
    // Signals are only ever appended, so the index stays valid and also picks the identifier code.
    // A signal starts out as boolean; one that never gets a value is declared as a 1-bit wire and
    // dumped as x.
    m_signals.push_back({nScope, std::move(strName), nWidth, false, 0, 0, true});
    return m_signals.size() - 1;
}

void CDump::Record(unsigned long long nTime, size_t nSignal, unsigned long long nValue)
{
    CSignal& signal = m_signals[nSignal];
    if (signal.bKnown && signal.nLast == nValue)
        return;
    // This is never set back: a single 7 makes the signal an integer for the whole dump, even if
    // another value replaces it at the same time.
    if (nValue != 0 && nValue != 1)
        signal.bBoolean = false;
    signal.nLast = nValue;
    if (signal.bKnown && m_changes[signal.nLastChange].nTime == nTime) {
        m_changes[signal.nLastChange].nValue = nValue;
        return;
    }
    signal.bKnown = true;
    // The index holds only while changes are appended. Text sorts them, so all recording comes
    // before it.
    signal.nLastChange = m_changes.size();
    m_changes.push_back({nTime, nSignal, nValue});
}

std::string CDump::Text(const std::string& strVersion, const char* pszTimescale, unsigned long long nStart,
                        const std::vector<CScope>& scopes)
{
    // A signal may have recorded its first values after later changes of
    // others (an engine first sampled late): order by time, keeping the
    // order within one.
    std::stable_sort(m_changes.begin(), m_changes.end(),
                     [](const CChange& a, const CChange& b) { return a.nTime < b.nTime; });
    // Scope and Changes both read the codes, so they are made first.
    m_codes.resize(m_signals.size());
    for (size_t i = 0; i < m_signals.size(); ++i)
        m_codes[i] = CodeOf(i);
    std::string strDump = "$version " + strVersion + " $end\n$timescale " + pszTimescale + " $end\n";
    for (const CScope& scope : scopes)
        Scope(scope, strDump);
    strDump += "$enddefinitions $end\n";
    Changes(nStart, strDump);
    return strDump;
}

void CDump::Scope(const CScope& scope, std::string& strDump) const
{
    strDump += "$scope module " + scope.strName + " $end\n";
    for (size_t i = 0; i < m_signals.size(); ++i) {
        const CSignal& signal = m_signals[i];
        // A signal whose nScope is in none of the listed scopes gets no declaration, although
        // Changes still writes its values.
        if (signal.nScope == scope.nScope)
            strDump += std::string("$var ") +
                       (signal.bBoolean ? "wire 1 " : "integer " + std::to_string(signal.nWidth) + " ") + m_codes[i] +
                       " " + signal.strName + " $end\n";
    }
    strDump += "$upscope $end\n";
}

void CDump::Changes(unsigned long long nStart, std::string& strDump) const
{
    std::vector<const CChange*> initial(m_signals.size(), nullptr);
    size_t nNext = 0;
    // The changes are sorted, so the last one up to nStart wins: with nStart 20 and changes at 5,
    // 20 and 30, the one at 20 is the initial value and the loop stops at 30.
    for (; nNext < m_changes.size() && m_changes[nNext].nTime <= nStart; ++nNext)
        initial[m_changes[nNext].nSignal] = &m_changes[nNext];
    strDump += "#" + std::to_string(nStart) + "\n$dumpvars\n";
    for (size_t i = 0; i < m_signals.size(); ++i)
        Value(i, initial[i] != nullptr, initial[i] != nullptr ? initial[i]->nValue : 0, strDump);
    strDump += "$end\n";
    // The stamp of nStart is already written and the changes left are all later, so the first gets
    // its own stamp; changes at one time share a stamp.
    unsigned long long nStamp = nStart;
    for (; nNext < m_changes.size(); ++nNext) {
        const CChange& change = m_changes[nNext];
        if (change.nTime != nStamp) {
            nStamp = change.nTime;
            strDump += "#" + std::to_string(nStamp) + "\n";
        }
        Value(change.nSignal, true, change.nValue, strDump);
    }
}

void CDump::Value(size_t nSignal, bool bKnown, unsigned long long nValue, std::string& strDump) const
{
    // The form must match the declaration in Scope, which tests the same flag: a wire's value
    // touches its code ("1!"), an integer's has a space between ("b101 !").
    if (m_signals[nSignal].bBoolean)
        strDump += bKnown ? (nValue != 0 ? '1' : '0') : 'x';
    else
        strDump += "b" + (bKnown ? BinaryOf(nValue) : std::string("x")) + " ";
    strDump += m_codes[nSignal] + "\n";
}

bool WriteAll(int fd, const std::string& strText)
{
    size_t nDone = 0;
    while (nDone < strText.size()) {
        // A write may take only part of the text; the next round goes on from nDone.
        const ssize_t nWritten = write(fd, strText.data() + nDone, strText.size() - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so the caller is given a reason here.
        if (nWritten == 0)
            errno = ENOSPC;
        if (nWritten <= 0)
            return false;
        nDone += static_cast<size_t>(nWritten);
    }
    return true;
}

void Empty(int fd)
{
    // The caller may still want the errno of the failed write, which fstat or ftruncate could
    // overwrite.
    const int nErrno = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)!ftruncate(fd, 0);
    errno = nErrno;
}

} // namespace vok_vcd
