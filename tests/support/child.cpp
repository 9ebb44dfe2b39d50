/*
 * Spawns a program with its output sent to temporary files, waits for it to end, then reads the
 * files back. Files, unlike pipes, need no reader while the child runs, so a large output cannot
 * block it.
 */
#include "child.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "capture.h"

extern char** environ;

namespace voktest {
namespace {

// A temporary file that goes away with the object.
class TempFile
{
public:
    TempFile() : fd_(mkstemp(path_)) {}
    ~TempFile()
    {
        close(fd_);
        unlink(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    std::string Read() const
    {
        // Opening by path gives a new offset at the start; fd_ shares its own with the child,
        // which has moved it.
        std::ifstream file(path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    // Must stay declared before fd_: members are initialised in this order, and mkstemp needs the
    // template, which it overwrites with the real name.
    char path_[32] = "/tmp/voktest-childXXXXXX";
    int fd_;
};

} // namespace

std::vector<std::string> ChildRun::lines() const
{
    return SplitLines(out);
}

ChildRun RunChild(const std::vector<std::string>& args, ChildStderr err)
{
    // The pointers borrow from args, which outlives the spawn call.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    TempFile out_file;
    TempFile err_file;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_file.fd(), STDOUT_FILENO);
    if (err == ChildStderr::kKeep)
        posix_spawn_file_actions_adddup2(&actions, err_file.fd(), STDERR_FILENO);
    ChildRun run;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << args.front();
    if (spawned == 0)
        waitpid(pid, &run.status, 0);
    run.out = out_file.Read();
    run.err = err_file.Read();
    return run;
}

} // namespace voktest
