// vcd.h - what the two timing diagrams share: the program's signals (their
// names, types and reads) and the value change dump (VCD, IEEE 1364) that
// both write, the virtual-time trace (simtrace.cpp) and the engines' flight
// recorder (recorder.cpp).
//
// A dump collects its signals and their changes in time order and is made
// into text once, when the file is written: a VCD declares every signal
// before the first value. No stdio: like the quiet file, every library file
// imports no output function of the C library for it.
#ifndef VOKTIMER_VCD_H
#define VOKTIMER_VCD_H

#include <cstddef>
#include <string>
#include <vector>

#include "voktimer.h"

namespace vok_vcd {

// The name of a signal, as a VCD reader sees it: printable ASCII without
// spaces, not a keyword (not starting with '$').
bool IsValidName(const char* pszName);

// A program's signal: a variable of one of the types, or a function
// (type VSST_Invalid with pfnSample).
struct CSource
{
    const volatile void* pValue;
    VokSimSignalType type;
    pfnSIMSAMPLER pfnSample;
    void* pContext;

    // The value in the signal's width (two's complement for a negative one).
    unsigned long long Read() const;
    // The bits of its values as the dump declares an integer.
    int Width() const;
};

// Whether the source is complete: a variable of a known type, or a
// function (type VSST_Invalid).
bool IsValidVariable(const CSource& source);
bool IsValidSampler(const CSource& source);

// A block's two signals: pszName.Q (an int) and pszName.ET (an unsigned
// long).
std::string BlockQ(const char* pszName);
std::string BlockET(const char* pszName);

class CDump
{
public:
    // A new signal of scope nScope (any number the caller keeps apart);
    // returns its index.
    size_t NewSignal(int nScope, std::string strName, int nWidth = 32);
    // One value per signal and time: a second one at the same time (a
    // signal added in a callback, then sampled at the end of its tick)
    // replaces the first; an unchanged value records nothing.
    void Record(unsigned long long nTime, size_t nSignal, unsigned long long nValue);

    // The scopes in the order they are declared: a name and the nScope of
    // its signals.
    struct CScope
    {
        std::string strName;
        int nScope;
    };
    // The whole dump as text: every signal's value at nStart in $dumpvars
    // (x while unknown), then the changes after it. A signal that only
    // ever held 0 and 1 is a 1-bit wire, any other an integer of its width.
    std::string Text(const std::string& strVersion, const char* pszTimescale, unsigned long long nStart,
                     const std::vector<CScope>& scopes);

private:
    struct CSignal
    {
        int nScope;
        std::string strName;
        int nWidth;
        bool bKnown;              // a value has been recorded
        unsigned long long nLast; // the last value recorded
        size_t nLastChange;       // its index in the changes
        bool bBoolean;            // every value was 0 or 1
    };
    struct CChange
    {
        unsigned long long nTime;
        size_t nSignal;
        unsigned long long nValue;
    };

    void Scope(const CScope& scope, std::string& strDump) const;
    void Changes(unsigned long long nStart, std::string& strDump) const;
    void Value(size_t nSignal, bool bKnown, unsigned long long nValue, std::string& strDump) const;

    std::vector<CSignal> m_signals;
    std::vector<CChange> m_changes;
    std::vector<std::string> m_codes; // the identifier codes, made by Text
};

// Writes the whole text to fd; false, with errno set, when a write failed.
bool WriteAll(int fd, const std::string& strText);
// A dump that could not be written whole is left empty (a regular file cut
// to 0), so that no reader takes the part that was for all of it.
void Empty(int fd);

} // namespace vok_vcd

#endif // VOKTIMER_VCD_H
