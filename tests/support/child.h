// child.h - runs another program of the suite and keeps what it wrote.
#ifndef VOKTIMER_TESTS_SUPPORT_CHILD_H
#define VOKTIMER_TESTS_SUPPORT_CHILD_H

#include <string>
#include <vector>

namespace voktest {

// What a child process wrote and how it ended (a waitpid status).
struct ChildRun
{
    std::string out;
    std::string err;
    int status = -1;
    std::vector<std::string> lines() const;
};

enum class ChildStderr { kKeep, kPassThrough };

// Runs args[0] with args and waits for it. Its standard output is kept; its
// standard error is kept too, or goes to this program's own, where a
// sanitizer report stays visible.
ChildRun RunChild(const std::vector<std::string>& args, ChildStderr err = ChildStderr::kKeep);

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_CHILD_H
