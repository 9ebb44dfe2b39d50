// engine_fuzzer - libFuzzer target that runs a sequence of operations, read
// from the input, on one engine and checks the contract after every step.
//
// The engine lives across inputs, initialised with 256 timers at 10 ms, so
// that most inputs cost microseconds; an input that releases it or changes
// the count pays for one restart at its end. Every input begins from the
// same state: no callbacks, every timer stopped with a word of 0.
//
// The flags are written only by this thread (callbacks never write them), so
// the fuzzer keeps an exact model of them; words also fall with the ticks
// and are checked against the last word written. Callbacks check their
// thread, slot and context, and may re-arm their own word, call the reading
// operations and register other callbacks.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include <voktimer/timer.h>

#include "engine_peer.h"

namespace {

using Peer = CVokTimerTestPeer;

constexpr int kMaxTimers = 256;
constexpr int kDefaultCount = 32;
constexpr unsigned long kRearmMax = 1000;

#define FUZZ_CHECK(condition)                                                                           \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::fprintf(stderr, "engine_fuzzer: check failed at line %d: %s\n", __LINE__, #condition); \
            std::abort();                                                                               \
        }                                                                                               \
    } while (0)

enum class Kind : uint8_t { Reader, Rearmer, Registrar, Count };

// Contexts never die, so a stale one is caught by its contents instead of
// being freed memory.
struct Context
{
    uint32_t magic;
    int slot; // the timer or pulse it was registered for
    Kind kind;
    unsigned long word; // Rearmer: the word it writes into its own timer
    int other;          // Registrar: the timer or pulse it registers
};
constexpr uint32_t kMagic = 0x564f4b54;

CVokTimer* g_engine = nullptr;
pthread_t g_fuzz_thread;
Context g_timer_contexts[kMaxTimers][static_cast<int>(Kind::Count)];
Context g_pulse_contexts[VTCP_Last][static_cast<int>(Kind::Count)];
std::atomic<bool> g_rearmed[kMaxTimers];

void OnTimer(int tnum, void* context);
void OnPulse(VokTimerClockPulse cp, int state, void* context);

// Contexts are filled once, before the engine starts, and only read after.
void FillContexts()
{
    for (int slot = 0; slot < kMaxTimers; ++slot)
        for (int kind = 0; kind < static_cast<int>(Kind::Count); ++kind)
            g_timer_contexts[slot][kind] = Context{kMagic, slot, static_cast<Kind>(kind),
                                                   static_cast<unsigned long>(slot * 37 + kind * 11) % (kRearmMax + 1),
                                                   (slot * 13 + kind * 5 + 7) % kMaxTimers};
    for (int slot = 0; slot < VTCP_Last; ++slot)
        for (int kind = 0; kind < static_cast<int>(Kind::Count); ++kind)
            g_pulse_contexts[slot][kind] =
                Context{kMagic, slot, static_cast<Kind>(kind), 0, (slot * 29 + kind) % kMaxTimers};
}

// The flag is set before the registration and cleared only when the tick
// thread has ended, so it covers every write that a re-armer can make.
void RegisterTimer(int tnum, Kind kind)
{
    if (kind == Kind::Rearmer)
        g_rearmed[tnum] = true;
    g_engine->RegisterTimerCallback(tnum, OnTimer, &g_timer_contexts[tnum][static_cast<int>(kind)]);
}

void RegisterPulse(int cp, Kind kind)
{
    g_engine->RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), OnPulse,
                                         &g_pulse_contexts[cp][static_cast<int>(kind)]);
}

void ForgetRearmers()
{
    for (std::atomic<bool>& rearmed : g_rearmed)
        rearmed = false;
}

// What any callback may read, from any slot.
void ReadAround(int count)
{
    for (int t : {0, count - 1, count, -1}) {
        const int flag = g_engine->tf_test(t);
        FUZZ_CHECK(flag == 0 || flag == 1);
        if (t < 0 || t >= count)
            FUZZ_CHECK(flag == 0 && g_engine->tw_read(t) == 0);
    }
    for (int cp = VTCP_Invalid; cp <= VTCP_Last; ++cp) {
        const int bit = g_engine->cp_test(static_cast<VokTimerClockPulse>(cp));
        FUZZ_CHECK(bit == 0 || bit == 1);
    }
}

// A registrar registers a reader or a re-armer for the timer it names, and
// a reader for the pulse it names.
void Registrar(const Context& context, int count)
{
    const int timer = context.other % count;
    const bool rearm = (context.other / count) % 2 == 1;
    RegisterTimer(timer, rearm ? Kind::Rearmer : Kind::Reader);
    RegisterPulse(context.other % VTCP_Last, Kind::Reader);
}

void OnTimer(int tnum, void* pointer)
{
    const auto* context = static_cast<const Context*>(pointer);
    const int count = Peer::TimerCount(*g_engine); // fixed while the thread runs
    FUZZ_CHECK(tnum >= 0 && tnum < count);
    FUZZ_CHECK(!pthread_equal(pthread_self(), g_fuzz_thread));
    FUZZ_CHECK(context != nullptr && context->magic == kMagic && context->slot == tnum);
    ReadAround(count);
    switch (context->kind) {
    case Kind::Rearmer:
        g_engine->tw_set(tnum, context->word);
        break;
    case Kind::Registrar:
        Registrar(*context, count);
        break;
    default:
        break;
    }
}

void OnPulse(VokTimerClockPulse cp, int state, void* pointer)
{
    const auto* context = static_cast<const Context*>(pointer);
    FUZZ_CHECK(cp >= VTCP_250ms && cp < VTCP_Last);
    FUZZ_CHECK(state == 0 || state == 1);
    FUZZ_CHECK(!pthread_equal(pthread_self(), g_fuzz_thread));
    FUZZ_CHECK(context != nullptr && context->magic == kMagic && context->slot == cp);
    const int count = Peer::TimerCount(*g_engine);
    ReadAround(count);
    if (context->kind == Kind::Registrar && count > 0)
        Registrar(*context, count);
}

// Reads the input front to back; past its end every read gives 0.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t Word16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A release waits for the rest of the tick thread's sleep and a wait for a
// tick lasts a tick, milliseconds where other inputs take microseconds.
// Granting them at most every 100 ms keeps most of the time for the fast
// inputs; an input run on its own always gets its first one.
bool SlowStepGranted()
{
    using Clock = std::chrono::steady_clock;
    static Clock::time_point last_granted;
    static bool granted_once = false;
    const Clock::time_point now = Clock::now();
    if (granted_once && now - last_granted < std::chrono::milliseconds(100))
        return false;
    granted_once = true;
    last_granted = now;
    return true;
}

class Session
{
public:
    explicit Session(Input& input) : input_(input)
    {
        EnsureStandardEngine();
        Reset();
    }
    ~Session() { EnsureStandardEngine(); }

    void Run()
    {
        while (!input_.empty()) {
            Step();
            CheckCount();
        }
    }

private:
    static void EnsureStandardEngine()
    {
        if (Peer::TimerCount(*g_engine) != kMaxTimers || Peer::Increment(*g_engine) != 10) {
            g_engine->Release();
            ForgetRearmers();
            FUZZ_CHECK(g_engine->Initialize(kMaxTimers, VTR_10ms) == kMaxTimers);
        }
    }

    void Reset()
    {
        count_ = Peer::TimerCount(*g_engine);
        for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
            g_engine->RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), nullptr, nullptr);
        for (int t = 0; t < kMaxTimers; ++t) {
            if (t < count_) {
                g_engine->RegisterTimerCallback(t, nullptr, nullptr);
                g_engine->tf_clear(t);
                g_engine->tw_set(t, 0);
            }
            flags_[t] = 0;
            last_word_[t] = 0;
        }
    }

    // Mostly in range, sometimes just outside it or at the extremes.
    int TimerNumber()
    {
        const uint8_t b = input_.Byte();
        if (b < 0xF0)
            return b;
        const int special[] = {-1, count_, count_ + 1, INT_MIN, INT_MAX, -count_, kMaxTimers, -2};
        return special[b % 8];
    }

    bool Valid(int tnum) const { return tnum >= 0 && tnum < count_; }

    unsigned long WordValue()
    {
        const uint16_t w = input_.Word16();
        if (w == 0xFFFF)
            return ULONG_MAX;
        return w;
    }

    static VokTimerClockPulse Pulse(uint8_t b)
    {
        const int special[] = {VTCP_Invalid, VTCP_Last, INT_MIN, INT_MAX, -2, 9, 100, -100};
        return static_cast<VokTimerClockPulse>(b < 0xF0 ? b % 8 : special[b % 8]);
    }

    static VokTimerResolution Resolution(uint8_t b)
    {
        const unsigned int special[] = {0, 4, 0xFFFFFFFFu, 5, 1, 2, 3, 0x80000000u};
        return static_cast<VokTimerResolution>(b < 0xF0 ? 1 + b % 3 : special[b % 8]);
    }

    void Step()
    {
        const uint8_t op = input_.Byte();
        switch (op % 16) {
        case 0:
        case 1: {
            const int t = TimerNumber();
            g_engine->tf_set(t);
            Wrote(t, 1);
            break;
        }
        case 2: {
            const int t = TimerNumber();
            g_engine->tf_clear(t);
            Wrote(t, 0);
            break;
        }
        case 3: {
            const int t = TimerNumber();
            const int value = static_cast<int8_t>(input_.Byte());
            g_engine->tf_store(t, value);
            Wrote(t, value != 0 ? 1 : 0);
            break;
        }
        case 4:
        case 5: {
            const int t = TimerNumber();
            const unsigned long word = WordValue();
            g_engine->tw_set(t, word);
            if (Valid(t))
                last_word_[t] = word;
            else
                CheckAllFlags();
            CheckWord(t);
            break;
        }
        case 6:
            CheckWord(TimerNumber());
            break;
        case 7:
            CheckFlag(TimerNumber());
            break;
        case 8: {
            const VokTimerClockPulse cp = Pulse(input_.Byte());
            const int bit = g_engine->cp_test(cp);
            FUZZ_CHECK(bit == 0 || bit == 1);
            if (cp < VTCP_250ms || cp >= VTCP_Last)
                FUZZ_CHECK(bit == 0);
            break;
        }
        case 9:
        case 10:
            RegisterTimerOp();
            break;
        case 11:
            RegisterPulseOp();
            break;
        case 12:
            InitializeOp();
            break;
        case 13:
            if (input_.Byte() == 0xA5 && SlowStepGranted())
                ReleaseOp();
            break;
        case 14:
            // Lets the tick thread run the callbacks.
            if (input_.Byte() == 0x5A && SlowStepGranted())
                std::this_thread::sleep_for(std::chrono::milliseconds(12));
            break;
        default:
            CheckAllFlags();
            break;
        }
    }

    void Wrote(int tnum, int flag)
    {
        if (Valid(tnum))
            flags_[tnum] = flag;
        CheckFlag(tnum);
        if (!Valid(tnum))
            CheckAllFlags();
    }

    void RegisterTimerOp()
    {
        const int t = TimerNumber();
        const uint8_t how = input_.Byte();
        if (!Valid(t)) {
            // Rejected: nothing of the table may change.
            g_engine->RegisterTimerCallback(t, OnTimer, &g_timer_contexts[0][0]);
            CheckAllFlags();
            return;
        }
        if (how % 4 == 3)
            g_engine->RegisterTimerCallback(t, nullptr, &g_timer_contexts[t][0]);
        else
            RegisterTimer(t, static_cast<Kind>(how % 4));
        CheckFlag(t);
    }

    void RegisterPulseOp()
    {
        const VokTimerClockPulse cp = Pulse(input_.Byte());
        const uint8_t how = input_.Byte();
        if (cp < VTCP_250ms || cp >= VTCP_Last) {
            g_engine->RegisterClockPulseCallback(cp, OnPulse, &g_pulse_contexts[0][0]);
            return;
        }
        if (how % 3 == 2)
            g_engine->RegisterClockPulseCallback(cp, nullptr, nullptr);
        else
            RegisterPulse(cp, how % 3 == 0 ? Kind::Reader : Kind::Registrar);
    }

    void InitializeOp()
    {
        const int count = static_cast<int16_t>(input_.Word16());
        const VokTimerResolution res = Resolution(input_.Byte());
        const bool was_initialised = count_ > 0;
        const int result = g_engine->Initialize(count, res);
        if (was_initialised) {
            FUZZ_CHECK(result == count_);
            CheckAllFlags();
            return;
        }
        const unsigned int r = static_cast<unsigned int>(res);
        if (count < 0 || r < 1 || r > 3) {
            FUZZ_CHECK(result == 0);
            FUZZ_CHECK(!Peer::HasTable(*g_engine));
            return;
        }
        const int expected = count == 0 ? kDefaultCount : count > kMaxTimers ? kMaxTimers : count;
        FUZZ_CHECK(result == expected);
        count_ = expected;
        for (int t = 0; t < count_; ++t)
            FUZZ_CHECK(g_engine->tf_test(t) == 0 && g_engine->tw_read(t) == 0);
    }

    void ReleaseOp()
    {
        g_engine->Release();
        g_engine->Release();
        count_ = 0;
        ForgetRearmers();
        for (int t = 0; t < kMaxTimers; ++t) {
            flags_[t] = 0;
            last_word_[t] = 0;
        }
        FUZZ_CHECK(g_engine->tf_test(0) == 0 && g_engine->tw_read(0) == 0);
        for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
            FUZZ_CHECK(g_engine->cp_test(static_cast<VokTimerClockPulse>(cp)) == 0);
    }

    void CheckFlag(int tnum)
    {
        const int flag = g_engine->tf_test(tnum);
        FUZZ_CHECK(flag == (Valid(tnum) ? flags_[tnum] : 0));
    }

    void CheckAllFlags()
    {
        for (int t = 0; t < count_; ++t)
            FUZZ_CHECK(g_engine->tf_test(t) == flags_[t]);
    }

    // A word only falls; a callback that re-arms its timer writes at most
    // kRearmMax.
    void CheckWord(int tnum)
    {
        const unsigned long word = g_engine->tw_read(tnum);
        if (!Valid(tnum)) {
            FUZZ_CHECK(word == 0);
            return;
        }
        unsigned long bound = last_word_[tnum];
        if (g_rearmed[tnum] && bound < kRearmMax)
            bound = kRearmMax;
        FUZZ_CHECK(word <= bound);
    }

    void CheckCount()
    {
        FUZZ_CHECK(Peer::TimerCount(*g_engine) == count_);
        FUZZ_CHECK(Peer::HasTable(*g_engine) == (count_ > 0));
        FUZZ_CHECK(Peer::HasThread(*g_engine) == (count_ > 0));
    }

    Input& input_;
    int count_ = 0;
    int flags_[kMaxTimers] = {};
    unsigned long last_word_[kMaxTimers] = {};
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FillContexts();
    g_fuzz_thread = pthread_self();
    static CVokTimer engine;
    g_engine = &engine;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input(data, size);
    Session session(input);
    session.Run();
    return 0;
}
