// The tick path and the operations allocate nothing: this program counts
// every heap allocation of chosen threads while the engine runs.
//
// Counted are the operator new family (forwarded to the next definition,
// which is a sanitizer's when one is built in) and, without sanitizers, the
// C allocation functions, forwarded to the C library's own entry points.
// The sanitizers replace malloc with their own allocators, which an
// executable cannot sit in front of without carrying memory across two
// allocators; there only operator new is counted.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "interpose.h"
#include "voktest.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOKTEST_COUNT_MALLOC 0
#else
#define VOKTEST_COUNT_MALLOC 1
#endif

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

void Note()
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

using NewFunction = void* (*)(std::size_t);
using AlignedNewFunction = void* (*)(std::size_t, std::align_val_t);

} // namespace

void* operator new(std::size_t size)
{
    static std::atomic<NewFunction> next{nullptr};
    Note();
    return voktest::NextDefinition(next, voktest::mangled::kNew)(size);
}

void* operator new[](std::size_t size)
{
    static std::atomic<NewFunction> next{nullptr};
    Note();
    return voktest::NextDefinition(next, voktest::mangled::kNewArray)(size);
}

void* operator new(std::size_t size, std::align_val_t align)
{
    static std::atomic<AlignedNewFunction> next{nullptr};
    Note();
    return voktest::NextDefinition(next, voktest::mangled::kNewAligned)(size, align);
}

void* operator new[](std::size_t size, std::align_val_t align)
{
    static std::atomic<AlignedNewFunction> next{nullptr};
    Note();
    return voktest::NextDefinition(next, voktest::mangled::kNewArrayAligned)(size, align);
}

// The nothrow forms of the runtime call the throwing ones above.

#if VOKTEST_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size)
{
    Note();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    Note();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size)
{
    Note();
    return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t align, std::size_t size)
{
    Note();
    return __libc_memalign(align, size);
}

void* memalign(std::size_t align, std::size_t size)
{
    Note();
    return __libc_memalign(align, size);
}

int posix_memalign(void** pointer, std::size_t align, std::size_t size)
{
    Note();
    *pointer = __libc_memalign(align, size);
    return *pointer != nullptr ? 0 : ENOMEM;
}
} // extern "C"
#endif

namespace {

constexpr int kTimers = 256;
constexpr int kTicks = 250;

void Rearm(int tnum, void* context)
{
    auto& engine = *static_cast<CVokTimer*>(context);
    engine.tw_set(tnum, 10 + static_cast<unsigned long>(tnum % 20) * 10);
}

void OnPulse(VokTimerClockPulse, int, void* context)
{
    ++*static_cast<long*>(context);
}

// The counter sees what it must see, or a zero below would prove nothing.
// The blocks escape through a volatile so that the compiler keeps the calls.
void* volatile g_escape = nullptr;

TEST(Allocation, CounterSeesAllocations)
{
    g_allocations = 0;
    t_counting = true;
    g_escape = new int(1);
    t_counting = false;
    delete static_cast<int*>(g_escape);
    EXPECT_GE(g_allocations.exchange(0), 1);
    t_counting = true;
    g_escape = std::malloc(16);
    t_counting = false;
    std::free(g_escape);
    EXPECT_EQ(g_allocations.load(), VOKTEST_COUNT_MALLOC);
}

TEST(Allocation, NoneOnTheTickPathOrInTheOperations)
{
    if (!VOKTEST_COUNT_MALLOC)
        std::fprintf(stderr, "[allocation] under a sanitizer: counting operator new only, not malloc\n");
    voktest::StdoutCapture capture;
    CVokTimer engine;
    long pulse_calls = 0;
    ASSERT_EQ(engine.Initialize(kTimers, VTR_10ms), kTimers);

    t_counting = true;
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        engine.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), OnPulse, &pulse_calls);
    for (int t = 1; t < kTimers; ++t) {
        engine.RegisterTimerCallback(t, Rearm, &engine);
        engine.tf_set(t);
        engine.tw_set(t, static_cast<unsigned long>(t));
        (void)engine.tf_test(t);
        (void)engine.tw_read(t);
        (void)engine.cp_test(VTCP_1000ms);
    }
    t_counting = false;
    const long by_operations = g_allocations.exchange(0);

    // The probe's lambda is stored before the first tick, so its storage
    // is not counted; from tick 1 on everything on the tick thread is.
    long on_tick_thread = -1;
    voktest::TickProbe probe(engine, 0, VTR_10ms, [&](int tick) {
        if (tick == 1) {
            t_counting = true;
            g_allocations = 0;
        }
        if (tick < kTicks)
            return true;
        on_tick_thread = g_allocations.load();
        return false;
    });
    ASSERT_TRUE(probe.WaitDone());
    engine.Release();
    capture.Take();
    EXPECT_EQ(by_operations, 0);
    EXPECT_EQ(on_tick_thread, 0) << "over " << kTicks << " ticks of " << kTimers << " running timers";
    EXPECT_GT(pulse_calls, 0);
}

} // namespace
