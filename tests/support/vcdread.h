// vcdread.h - a value change dump (VCD) read back, as the virtual-time
// trace and the flight recorder write it, by a small reader that also
// checks the file's form (IEEE 1364: declarations, $enddefinitions, rising
// time stamps, values only of declared codes).
#ifndef VOKTIMER_TESTS_SUPPORT_VCDREAD_H
#define VOKTIMER_TESTS_SUPPORT_VCDREAD_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace voktest {

using Changes = std::vector<std::pair<unsigned long long, std::string>>; // (time after the opening, value)

struct Var
{
    std::string type;
    int width = 0;
};

// A dump read back: the variables by their full name (scope.name), their
// values over time (the $dumpvars values at the first stamp), and the
// faults of form found on the way.
struct Dump
{
    std::string timescale;
    std::vector<std::string> order; // full names in the order of the header
    std::map<std::string, Var> vars;
    std::map<std::string, Changes> changes;
    std::vector<std::string> faults;

    const Changes& of(const std::string& name) const
    {
        static const Changes none;
        const auto it = changes.find(name);
        return it == changes.end() ? none : it->second;
    }
};

// Reads the dump at path; a file that cannot be read is a fault.
Dump ReadDump(const std::string& path);

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_VCDREAD_H
