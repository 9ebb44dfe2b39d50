// The tick thread as a task (SetTask, GetThreadId): its policy, priority
// and CPUs given to a running tick thread at once and kept for the next
// Initialize; every refusal changes nothing and says why.
//
// The tick thread is looked at by its ID, as chrt and taskset look at it.
// The real-time cases are skipped, with the reason, where the process may
// not use a real-time policy; the threads sleep between ticks.
#include <errno.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "forked.h"
#include "voktest.h"

namespace {

using voktest::ExpectLines;
using voktest::StdoutCapture;

struct Task
{
    int policy = SCHED_OTHER;
    int priority = 0;
    cpu_set_t cpus{};
    bool operator==(const Task& o) const
    {
        return policy == o.policy && priority == o.priority && CPU_EQUAL(&cpus, &o.cpus);
    }
};

std::ostream& operator<<(std::ostream& out, const Task& t)
{
    return out << "policy " << t.policy << ", priority " << t.priority << ", " << CPU_COUNT(&t.cpus) << " CPUs";
}

// What the thread with that ID runs with now.
Task TaskOf(pid_t tid)
{
    Task t;
    t.policy = sched_getscheduler(tid);
    sched_param param{};
    sched_getparam(tid, &param);
    t.priority = param.sched_priority;
    sched_getaffinity(tid, sizeof t.cpus, &t.cpus);
    return t;
}

pid_t ThisThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The first CPU this thread may run on, alone in a set.
cpu_set_t OneCpu()
{
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

// Empty when a thread of this process may run SCHED_FIFO; otherwise why not.
std::string FifoRefusal()
{
    int error = 0;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }).join();
    return error == 0 ? "" : std::string("SCHED_FIFO is not permitted to this process: ") + std::strerror(error);
}

std::string Applied(int policy, int priority, const char* cpus, const char* when)
{
    const std::string scheduling = policy == VOKTIMER_TASK_INHERITED
                                       ? "policy inherited"
                                       : "policy " + std::to_string(policy) + ", priority " + std::to_string(priority);
    return "CVokTimer::SetTask: " + scheduling + ", CPUs: " + cpus + ", " + when + ".";
}

TEST(TaskThreadId, IsTheTickThreadsWhileInitialised)
{
    CVokTimer engine;
    StdoutCapture capture;
    EXPECT_EQ(engine.GetThreadId(), 0);
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    pid_t seen = 0;
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int) {
        seen = ThisThreadId();
        return false;
    });
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(engine.GetThreadId(), seen);
    EXPECT_NE(seen, ThisThreadId());
    engine.Release();
    EXPECT_EQ(engine.GetThreadId(), 0);
    EXPECT_EQ(VokTimerGetThreadId(), 0) << "the process-wide engine was never initialised";
}

// Applied at once and kept across Release; set before Initialize, the tick
// thread starts with it; a later call replaces it, a null set leaving the
// CPUs as they are.
TEST(Task, AppliesAtOnceAndKeepsForTheNextInitialize)
{
    if (const std::string why = FifoRefusal(); !why.empty())
        GTEST_SKIP() << why;
    CVokTimer engine;
    StdoutCapture capture;
    const cpu_set_t one = OneCpu();
    Task fifo{SCHED_FIFO, 12, one};
    ASSERT_EQ(engine.SetTask(SCHED_FIFO, 12, &one), 1);
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    EXPECT_EQ(TaskOf(engine.GetThreadId()), fifo) << "started with it";
    ASSERT_EQ(engine.SetTask(SCHED_RR, 3, nullptr), 1);
    Task rr{SCHED_RR, 3, one};
    EXPECT_EQ(TaskOf(engine.GetThreadId()), rr) << "applied at once, the CPUs kept";
    engine.Release();
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    cpu_set_t inherited;
    sched_getaffinity(0, sizeof inherited, &inherited);
    rr.cpus = inherited;
    EXPECT_EQ(TaskOf(engine.GetThreadId()), rr) << "kept for Initialize; the CPUs inherited";
    engine.Release();
    std::vector<std::string> lines = voktest::WithoutRoutineLines(capture.Take());
    ExpectLines(lines,
                {Applied(SCHED_FIFO, 12, "1", "kept for Initialize"), Applied(SCHED_RR, 3, "inherited", "applied")});
}

struct BadTask : voktest::Named
{
    int policy;
    int priority;
    bool empty_cpus;
    std::string line;
};

const BadTask kBadTasks[] = {
    {{"Batch"}, SCHED_BATCH, 0, false, "CVokTimer::SetTask: invalid policy: 3!"},
    {{"NegativePolicy"}, -2, 0, false, "CVokTimer::SetTask: invalid policy: -2!"},
    {{"InheritedAboveZero"},
     VOKTIMER_TASK_INHERITED,
     1,
     false,
     "CVokTimer::SetTask: invalid priority 1 for policy -1!"},
    {{"OtherAboveZero"}, SCHED_OTHER, 1, false, "CVokTimer::SetTask: invalid priority 1 for policy 0!"},
    {{"FifoZero"}, SCHED_FIFO, 0, false, "CVokTimer::SetTask: invalid priority 0 for policy 1!"},
    {{"FifoAbove99"}, SCHED_FIFO, 100, false, "CVokTimer::SetTask: invalid priority 100 for policy 1!"},
    {{"RoundRobinNegative"}, SCHED_RR, -5, false, "CVokTimer::SetTask: invalid priority -5 for policy 2!"},
    {{"EmptyCpus"}, SCHED_OTHER, 0, true, "CVokTimer::SetTask: empty CPU set!"},
};

class TaskRefusal : public testing::TestWithParam<BadTask>
{
};

// Refused whether the engine runs or not; the running tick thread and the
// task kept for the next Initialize stay as they were.
TEST_P(TaskRefusal, ChangesNothing)
{
    const BadTask& bad = GetParam();
    CVokTimer engine;
    StdoutCapture capture;
    const cpu_set_t one = OneCpu();
    ASSERT_EQ(engine.SetTask(SCHED_OTHER, 0, &one), 1);
    cpu_set_t empty;
    CPU_ZERO(&empty);
    const cpu_set_t* cpus = bad.empty_cpus ? &empty : nullptr;
    errno = 0;
    EXPECT_EQ(engine.SetTask(bad.policy, bad.priority, cpus), 0);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    const Task before = TaskOf(engine.GetThreadId());
    EXPECT_EQ(before, (Task{SCHED_OTHER, 0, one})) << "the task kept before the refusal";
    errno = 0;
    EXPECT_EQ(engine.SetTask(bad.policy, bad.priority, cpus), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TaskOf(engine.GetThreadId()), before);
    engine.Release();
    std::vector<std::string> lines = voktest::WithoutRoutineLines(capture.Take());
    ExpectLines(lines, {Applied(SCHED_OTHER, 0, "1", "kept for Initialize"), bad.line, bad.line});
}

INSTANTIATE_TEST_SUITE_P(BadInput, TaskRefusal, testing::ValuesIn(kBadTasks), voktest::CaseName());

// The system's refusals: a set of CPUs none of which the process may use,
// and (with its rights to real-time policies dropped, in a child) a
// real-time policy; on a running engine and on one that is not.
TEST(TaskSystemRefusal, ChangesNothing)
{
    const voktest::Forked child = voktest::RunForked([] {
        cpu_set_t nowhere;
        CPU_ZERO(&nowhere);
        CPU_SET(CPU_SETSIZE - 1, &nowhere);
        CVokTimer engine;
        for (int running = 0; running < 2; ++running) {
            errno = 0;
            if (engine.SetTask(SCHED_OTHER, 0, &nowhere) != 0 || errno != EINVAL)
                return 1;
            if (running == 0 && engine.Initialize(2, VTR_10ms) != 2)
                return 2;
        }
        const Task before = TaskOf(engine.GetThreadId());
        rlimit none{0, 0};
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || syscall(SYS_capget, &header, caps) != 0)
            return 77;
        caps[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
        if (syscall(SYS_capset, &header, caps) != 0 || FifoRefusal().empty())
            return 77;
        errno = 0;
        if (engine.SetTask(SCHED_FIFO, 5, nullptr) != 0 || errno != EPERM)
            return 3;
        if (!(TaskOf(engine.GetThreadId()) == before))
            return 4;
        engine.Release();
        errno = 0;
        if (engine.SetTask(SCHED_FIFO, 5, nullptr) != 0 || errno != EPERM)
            return 5;
        return 0;
    });
    if (child.exited_with(77))
        GTEST_SKIP() << "the child could not drop its rights to real-time policies";
    ASSERT_TRUE(child.exited_with(0)) << child.how();
    const std::string no_cpu = "CVokTimer::SetTask: refused: Invalid argument!";
    const std::string no_right = "CVokTimer::SetTask: refused: Operation not permitted!";
    std::vector<std::string> lines;
    for (const std::string& line : voktest::WithoutRoutineLines(child.lines))
        if (line.rfind("CLocalMutex::", 0) != 0)
            lines.push_back(line);
    ExpectLines(lines, {no_cpu, no_cpu, no_right, no_right});
}

// The C functions reach the process-wide engine, and a callback may call
// them on its own tick thread.
TEST(Task, CFunctionsFromACallback)
{
    StdoutCapture capture;
    ASSERT_EQ(VokTimerInit(2, VTR_10ms), 2);
    const cpu_set_t one = OneCpu();
    int result = -1;
    pid_t id = 0;
    voktest::TickProbe probe(0, VTR_10ms, [&](int) {
        result = VokTimerSetTask(SCHED_OTHER, 0, &one);
        id = VokTimerGetThreadId();
        return false;
    });
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(TaskOf(VokTimerGetThreadId()), (Task{SCHED_OTHER, 0, one}));
    EXPECT_EQ(id, VokTimerGetThreadId());
    VokTimerRelease();
    EXPECT_EQ(VokTimerGetThreadId(), 0);
    EXPECT_EQ(VokTimerSetTask(SCHED_OTHER, 0, nullptr), 1) << "the CPUs inherited again";
}

// In a forked child the engines that no thread ticks have no thread ID.
TEST(TaskThreadId, IsNoneInAForkedChild)
{
    VOKTEST_SKIP_UNDER_QEMU_USER("a fork of a process with threads");
    CVokTimer engine;
    StdoutCapture capture;
    ASSERT_EQ(engine.Initialize(2, VTR_10ms), 2);
    ASSERT_NE(engine.GetThreadId(), 0);
    // Not while the tick thread writes its first line: the child would find
    // the stream's lock taken for good.
    voktest::TakeUntil(capture, voktest::text::kThreadEnter);
    const voktest::Forked child = voktest::RunForked([&] { return engine.GetThreadId() == 0 ? 0 : 1; });
    EXPECT_TRUE(child.exited_with(0)) << child.how();
    engine.Release();
}

} // namespace
