/*
 * Reads a value change dump word by word into a Dump, noting errors of form in its faults list and
 * reading on instead of stopping at the first. The declarations come first and fill the variables
 * and the map from code to names; after $enddefinitions, time stamps move the clock and each value
 * is stored under the names its code stands for.
 */
#include "vcdread.h"

#include <fstream>
#include <sstream>

namespace voktest {

// Reads the keyword's text up to its $end.
namespace {

std::string UpToEnd(std::istream& in)
{
    std::string text;
    std::string word;
    // Input that ends before $end gives the text read so far, with no fault noted here.
    while (in >> word && word != "$end")
        text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace

Dump ReadDump(const std::string& path)
{
    Dump dump;
    std::ifstream in(path);
    if (!in) {
        dump.faults.push_back("cannot open " + path);
        return dump;
    }
    std::vector<std::string> scopes;
    // Several variables may share one code, so a value is recorded under each name declared with
    // it.
    std::map<std::string, std::vector<std::string>> by_code;
    std::string word;
    bool definitions = true;
    bool stamped = false;
    unsigned long long start = 0;
    unsigned long long now = 0;
    auto set = [&](const std::string& code, const std::string& value) {
        if (!stamped)
            dump.faults.push_back("a value before the first time stamp");
        const auto it = by_code.find(code);
        if (it == by_code.end()) {
            dump.faults.push_back("a value of the undeclared code " + code);
            return;
        }
        // Times count from the first stamp: with stamps #500 and #750, a value after the second is
        // stored at 250.
        for (const std::string& name : it->second)
            dump.changes[name].emplace_back(now - start, value);
    };
    while (in >> word) {
        if (definitions) {
            if (word == "$timescale") {
                dump.timescale = UpToEnd(in);
            } else if (word == "$scope") {
                std::istringstream scope(UpToEnd(in));
                std::string kind, name;
                scope >> kind >> name;
                scopes.push_back(name);
            } else if (word == "$upscope") {
                UpToEnd(in);
                if (scopes.empty())
                    dump.faults.push_back("$upscope without $scope");
                else
                    scopes.pop_back();
            } else if (word == "$var") {
                std::istringstream var(UpToEnd(in));
                Var v;
                std::string code, name;
                var >> v.type >> v.width >> code >> name;
                // Goes from the innermost scope outwards, so scopes a then b and the name x give
                // b.x, then a.b.x.
                for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
                    name = *it + "." + name;
                dump.vars[name] = v;
                dump.order.push_back(name);
                by_code[code].push_back(name);
            } else if (word == "$enddefinitions") {
                UpToEnd(in);
                definitions = false;
                if (!scopes.empty())
                    dump.faults.push_back("a scope left open");
            } else if (word[0] == '$') {
                UpToEnd(in);
            } else {
                dump.faults.push_back("'" + word + "' among the declarations");
            }
        } else if (word[0] == '#') {
            const unsigned long long stamp = std::stoull(word.substr(1));
            // The first stamp only sets the origin; a later one must be greater than the last, so
            // a repeated stamp is a fault too.
            if (!stamped)
                start = stamp;
            else if (stamp <= now)
                dump.faults.push_back("time stamp " + word + " not after #" + std::to_string(now));
            now = stamp;
            stamped = true;
        } else if (word == "$dumpvars" || word == "$end") {
        } else if (word[0] == 'b') {
            // A vector's code is the next word, as in "b101 !", while a scalar has value and code
            // in one word, as in "1!".
            std::string code;
            in >> code;
            if (word.find_first_not_of("01xz", 1) != std::string::npos)
                dump.faults.push_back("the vector value " + word);
            set(code, word.substr(1));
        } else if (std::string("01xz").find(word[0]) != std::string::npos) {
            set(word.substr(1), word.substr(0, 1));
        } else {
            dump.faults.push_back("'" + word + "' among the values");
        }
    }
    if (definitions)
        dump.faults.push_back("no $enddefinitions");
    return dump;
}

} // namespace voktest
