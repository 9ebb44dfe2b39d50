// forked.h - runs part of a test in a forked child process.
//
// RunForked(body) forks; the child sends its standard output to a file,
// runs body and ends with exit(body's result), so that the library's
// exit-time release runs as in any program. The parent waits for it, at
// most kForkLimit, and kills a child that is still running then. The test
// judges the child by how it ended and by what it wrote. ForkedChild does
// the same for a child that goes on from the point of the fork.
// Include it from one source file of a test program.
#ifndef VOKTIMER_TESTS_FORKED_H
#define VOKTIMER_TESTS_FORKED_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "voktest.h"

// A child that creates threads is what these tests are about.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}

namespace voktest {

// Generous: a child that is not hanging ends within a second.
constexpr std::chrono::seconds kForkLimit{30};

struct Forked
{
    bool hung = false;
    int status = 0;                 // as waitpid gives it
    std::vector<std::string> lines; // what the child wrote on standard output

    bool exited_with(int code) const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    // For a failure message.
    std::string how() const
    {
        if (hung)
            return "still running after the limit, killed";
        if (WIFSIGNALED(status))
            return "killed by signal " + std::to_string(WTERMSIG(status));
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
};

// A fork whose child goes its own way; Wait() is for the parent.
class ForkedChild
{
public:
    ForkedChild() : out_(std::tmpfile()) {}
    ~ForkedChild() { std::fclose(out_); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // True in the child, whose standard output then goes to the file.
    bool Fork()
    {
        std::fflush(nullptr); // nothing buffered may be written twice
        pid_ = fork();
        if (pid_ == 0)
            dup2(fileno(out_), STDOUT_FILENO);
        return pid_ == 0;
    }

    Forked Wait()
    {
        Forked run;
        const auto deadline = std::chrono::steady_clock::now() + kForkLimit;
        while (waitpid(pid_, &run.status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                run.hung = true;
                kill(pid_, SIGKILL);
                waitpid(pid_, &run.status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        for (ssize_t n; (n = pread(fileno(out_), buffer, sizeof buffer, offset)) > 0; offset += n)
            text.append(buffer, static_cast<size_t>(n));
        run.lines = SplitLines(text);
        return run;
    }

private:
    std::FILE* out_;
    pid_t pid_ = -1;
};

inline Forked RunForked(const std::function<int()>& body)
{
    ForkedChild child;
    if (child.Fork())
        std::exit(body());
    return child.Wait();
}

} // namespace voktest

#endif // VOKTIMER_TESTS_FORKED_H
