// What the tick thread takes from the thread that calls Initialize: its
// scheduling policy and priority, and its CPU affinity; and that raising the
// priority of that thread afterwards does not reach the tick thread.
//
// The tick thread is observed from inside a timer callback. The real-time
// cases are skipped, with the reason, where the process may not use a
// real-time policy. The real-time threads here sleep between ticks and do
// microseconds of work per tick, so they take nothing from other tests.
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "voktest.h"

namespace {

using voktest::StdoutCapture;
using voktest::TickProbe;

struct Scheduling
{
    int policy = SCHED_OTHER;
    int priority = 0;
};

std::ostream& operator<<(std::ostream& out, const Scheduling& s)
{
    const char* name = s.policy == SCHED_FIFO ? "SCHED_FIFO" : s.policy == SCHED_RR ? "SCHED_RR" : "SCHED_OTHER";
    return out << name << " " << s.priority;
}

bool operator==(const Scheduling& a, const Scheduling& b)
{
    return a.policy == b.policy && a.priority == b.priority;
}

Scheduling SchedulingOfThisThread()
{
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    return s;
}

// 0 when the calling thread now runs with s, else the error.
int SetSchedulingOfThisThread(const Scheduling& s)
{
    sched_param param{};
    param.sched_priority = s.priority;
    return pthread_setschedparam(pthread_self(), s.policy, &param);
}

// Empty when a thread of this process may take s; otherwise why not.
std::string Refusal(const Scheduling& s)
{
    int error = 0;
    std::thread([&] { error = SetSchedulingOfThisThread(s); }).join();
    if (error == 0)
        return "";
    std::ostringstream why;
    why << s << " is not permitted to this process: " << std::strerror(error);
    return why.str();
}

// What the tick thread ran with at its first tick.
struct TickThreadView
{
    Scheduling scheduling;
    cpu_set_t cpus;
};

// On a thread of its own: `before` runs, then the engine is initialised and
// `after` runs; the tick thread is then observed from timer 0's callback.
template <typename Before, typename After> TickThreadView ObserveTickThread(Before before, After after)
{
    StdoutCapture capture; // the diagnostic library's lines are not what is tested here
    CVokTimer engine;
    TickThreadView view{};
    std::thread initialiser([&] {
        before();
        ASSERT_EQ(engine.Initialize(4, VTR_10ms), 4);
        after();
        TickProbe probe(engine, 0, VTR_10ms, [&](int) {
            view.scheduling = SchedulingOfThisThread();
            pthread_getaffinity_np(pthread_self(), sizeof view.cpus, &view.cpus);
            return false;
        });
        EXPECT_TRUE(probe.WaitDone());
        engine.Release();
    });
    initialiser.join();
    return view;
}

class TickPolicy : public testing::TestWithParam<Scheduling>
{
};

TEST_P(TickPolicy, FollowsInitialiser)
{
    const Scheduling wanted = GetParam();
    if (const std::string why = Refusal(wanted); !why.empty())
        GTEST_SKIP() << why;
    const TickThreadView view = ObserveTickThread([&] { ASSERT_EQ(SetSchedulingOfThisThread(wanted), 0); }, [] {});
    EXPECT_EQ(view.scheduling, wanted);
}

INSTANTIATE_TEST_SUITE_P(RealTime, TickPolicy,
                         testing::Values(Scheduling{SCHED_FIFO, 1}, Scheduling{SCHED_FIFO, 42},
                                         Scheduling{SCHED_RR, 7}),
                         [](const testing::TestParamInfo<Scheduling>& info) {
                             return std::string(info.param.policy == SCHED_FIFO ? "Fifo" : "RoundRobin") +
                                    std::to_string(info.param.priority);
                         });

TEST(TickThread, KeepsPolicyWhenInitialiserRaisesItLater)
{
    const Scheduling fifo{SCHED_FIFO, 10};
    if (const std::string why = Refusal(fifo); !why.empty())
        GTEST_SKIP() << why;
    const TickThreadView view = ObserveTickThread([] {}, [&] { ASSERT_EQ(SetSchedulingOfThisThread(fifo), 0); });
    EXPECT_EQ(view.scheduling, (Scheduling{SCHED_OTHER, 0}));
}

TEST(TickThread, RunsOnTheCpusOfItsInitialiser)
{
    cpu_set_t allowed;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const TickThreadView view =
        ObserveTickThread([&] { ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0); }, [] {});
    EXPECT_TRUE(CPU_EQUAL(&view.cpus, &one))
        << "the tick thread may run on " << CPU_COUNT(&view.cpus) << " CPUs, its initialiser only on CPU " << cpu;
}

} // namespace
