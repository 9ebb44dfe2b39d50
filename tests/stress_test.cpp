// Load: 256 timers at 10 ms, caller threads hammering the operations, and
// callbacks that re-arm, re-register and call back into the engine, all
// checked against an exact ledger kept on the tick thread.
//
// The table is split so that every expectation has one writer:
//   0         the conductor: re-arms itself every tick, counts the ticks
//             and arms the ledger timers;
//   1..127    ledger timers: armed, stopped, re-armed and re-registered only
//             from the tick thread, so the tick of every write is known;
//   128..191  caller-written timers: each is written by one caller thread,
//             which therefore knows the last word it wrote;
//   192..255  self-re-arming timers: their callbacks re-arm them and
//             re-register other timers.
// Every registration happens on the tick thread (or before the load), so
// the test always knows which context is in force for every slot.
//
// VOKTIMER_STRESS_SECONDS sets the length of the load (default 3 s); the
// CTest timeout follows the value it had when the build was configured.
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <thread>

#include "voktest.h"

namespace {

using voktest::StdoutCapture;

constexpr int kTimers = 256;
constexpr int kConductor = 0;
constexpr int kLedgerFirst = 1;
constexpr int kLedgerEnd = 128;
constexpr int kCallerFirst = 128;
constexpr int kCallerEnd = 192;
constexpr int kSelfFirst = 192;
constexpr int kSelfEnd = 256;
constexpr unsigned long kIncrement = 10;
constexpr unsigned long kMaxWord = 2000;
constexpr int kCallerThreads = 4;

int StressSeconds()
{
    const char* text = std::getenv("VOKTIMER_STRESS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 3;
}

class Stress;

// One registration of a timer or pulse callback; never freed while the
// engine runs, so a stale pointer is detected rather than dereferenced.
struct Registration
{
    Stress* stress;
    int target; // timer number or pulse
    bool retired;
};

// One write of a word into a ledger timer, from the tick thread.
struct Arm
{
    int timer;
    int armed_tick;
    int due_tick;
    bool cancelled = false; // stopped before it ran out: no call expected
    int calls = 0;
    int call_tick = -1;
};

class Stress
{
public:
    explicit Stress(CVokTimer& engine) : engine_(engine) { current_arm_.fill(-1); }

    // Starts the conductor; its first call registers everything else, so
    // that the test's bookkeeping has one thread only.
    void Start()
    {
        Register(kConductor, &Stress::OnConductor);
        engine_.tf_set(kConductor);
        engine_.tw_set(kConductor, kIncrement);
    }

    // Read only after Release has joined the tick thread.
    void Verify() const
    {
        EXPECT_EQ(failures_, 0) << first_failure_;
        int fired = 0, cancelled = 0, pending = 0;
        for (const Arm& arm : arms_) {
            if (arm.cancelled) {
                ++cancelled;
                EXPECT_EQ(arm.calls, 0) << "stopped timer " << arm.timer << " called back";
            } else if (arm.due_tick <= tick_) {
                ++fired;
                ASSERT_EQ(arm.calls, 1) << "timer " << arm.timer << " armed at tick " << arm.armed_tick;
                ASSERT_EQ(arm.call_tick, arm.due_tick) << "timer " << arm.timer;
            } else {
                ++pending;
                EXPECT_EQ(arm.calls, 0);
            }
        }
        EXPECT_GT(fired, tick_) << "fewer than one expiry per tick";
        EXPECT_GT(cancelled, 10);
        std::fprintf(stderr,
                     "[ledger] ticks %d, arms %zu: %d ran out on their tick, %d stopped, %d pending at release;"
                     " callbacks: %ld timer, %ld pulse; registrations %ld\n",
                     tick_, arms_.size(), fired, cancelled, pending, timer_calls_, pulse_calls_, registrations_);
    }

    long registrations() const { return registrations_; }
    long timer_calls() const { return timer_calls_; }
    long pulse_calls() const { return pulse_calls_; }
    int ticks() const { return tick_; }
    std::atomic<bool> released{false};

private:
    using TimerCallback = void (*)(int, void*);

    static Stress& Of(void* context) { return *static_cast<Registration*>(context)->stress; }

    // Every callback starts here: right thread, right context, not after
    // Release, and not with a registration that was replaced.
    Registration& Enter(int target, void* context, const char* kind)
    {
        auto& registration = *static_cast<Registration*>(context);
        if (released.load())
            Fail(kind, target, "called after Release");
        if (!pthread_equal(pthread_self(), tick_thread_))
            Fail(kind, target, "called off the tick thread");
        if (registration.target != target)
            Fail(kind, target, "called with the context of another slot");
        if (registration.retired)
            Fail(kind, target, "called with a replaced registration");
        return registration;
    }

    void Fail(const char* kind, int target, const char* what)
    {
        if (failures_++ == 0)
            first_failure_ =
                std::string(kind) + " " + std::to_string(target) + ": " + what + " at tick " + std::to_string(tick_);
    }

    Registration* NewRegistration(int target)
    {
        registrations_store_.push_back(Registration{this, target, false});
        ++registrations_;
        return &registrations_store_.back();
    }

    void Register(int timer, TimerCallback callback)
    {
        Registration* registration = NewRegistration(timer);
        engine_.RegisterTimerCallback(timer, callback, registration);
        if (timer_reg_[timer] != nullptr)
            timer_reg_[timer]->retired = true;
        timer_reg_[timer] = registration;
    }

    void RegisterTimer(int timer)
    {
        if (timer < kLedgerEnd)
            Register(timer, &Stress::OnLedger);
        else if (timer < kCallerEnd)
            Register(timer, &Stress::OnCallerWritten);
        else
            Register(timer, &Stress::OnSelf);
    }

    void RegisterPulse(int cp)
    {
        Registration* registration = NewRegistration(cp);
        engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), &Stress::OnPulse, registration);
        if (pulse_reg_[cp] != nullptr)
            pulse_reg_[cp]->retired = true;
        pulse_reg_[cp] = registration;
    }

    void UnregisterPulse(int cp)
    {
        engine_.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), nullptr, nullptr);
        ++registrations_;
        if (pulse_reg_[cp] != nullptr)
            pulse_reg_[cp]->retired = true;
        pulse_reg_[cp] = nullptr;
    }

    // A self-re-arming timer or one that a re-registration revived.
    void ArmSelf(int timer)
    {
        engine_.tf_set(timer);
        engine_.tw_set(timer, 1 + rng_() % 300);
    }

    // Re-registering drops a call the tick may owe the timer, so a
    // self-re-arming timer is armed again with it.
    void ReRegisterChaos()
    {
        const int timer = kCallerFirst + static_cast<int>(rng_() % (kSelfEnd - kCallerFirst));
        RegisterTimer(timer);
        if (timer >= kSelfFirst)
            ArmSelf(timer);
    }

    // Operations that every callback makes on the engine it is called from.
    void CallBack(int own)
    {
        const int other = static_cast<int>(rng_() % kTimers);
        const int flag = engine_.tf_test(other);
        if (flag != 0 && flag != 1)
            Fail("flag of timer", other, "neither 0 nor 1");
        if (engine_.tw_read(other) > kMaxWord)
            Fail("word of timer", other, "above every word written");
        const int bit = engine_.cp_test(static_cast<VokTimerClockPulse>(rng_() % VTCP_Last));
        if (bit != 0 && bit != 1)
            Fail("pulse", own, "neither 0 nor 1");
    }

    static void OnConductor(int tnum, void* context)
    {
        Stress& self = Of(context);
        if (self.tick_ == 0)
            self.tick_thread_ = pthread_self();
        self.Enter(tnum, context, "conductor");
        ++self.tick_;
        ++self.timer_calls_;
        self.engine_.tw_set(tnum, kIncrement);
        if (self.tick_ == 1)
            self.RegisterAll();
        self.Conduct();
    }

    void RegisterAll()
    {
        for (int t = kLedgerFirst; t < kTimers; ++t)
            RegisterTimer(t);
        for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
            RegisterPulse(cp);
        for (int t = kSelfFirst; t < kSelfEnd; ++t)
            ArmSelf(t);
    }

    void Conduct()
    {
        for (int n = 0; n < 6; ++n)
            TouchLedgerTimer(kLedgerFirst + static_cast<int>(rng_() % (kLedgerEnd - kLedgerFirst)));
        if (rng_() % 8 == 0) {
            const int cp = static_cast<int>(rng_() % VTCP_Last);
            if (pulse_reg_[cp] == nullptr)
                RegisterPulse(cp);
        }
    }

    // Arms an idle ledger timer, or stops, re-arms or re-registers a
    // pending one; a pending arm is touched only before its due tick, since
    // its call of this tick may already be scheduled.
    void TouchLedgerTimer(int timer)
    {
        const int index = current_arm_[timer];
        if (index < 0) {
            if (rng_() % 4 == 0)
                RegisterTimer(timer);
            engine_.tf_set(timer);
            StartArm(timer, 1 + rng_() % 400);
            return;
        }
        Arm& arm = arms_[index];
        if (arm.due_tick <= tick_)
            return;
        switch (rng_() % 8) {
        case 0:
            engine_.tf_clear(timer);
            arm.cancelled = true;
            current_arm_[timer] = -1;
            break;
        case 1:
            arm.cancelled = true;
            StartArm(timer, 1 + rng_() % 400);
            break;
        case 2:
            RegisterTimer(timer);
            break;
        default:
            break;
        }
    }

    // The word is written on the tick thread after this tick's countdown,
    // so it runs out on the ceil(word / increment)-th tick from here.
    void StartArm(int timer, unsigned long word)
    {
        engine_.tw_set(timer, word);
        current_arm_[timer] = static_cast<int>(arms_.size());
        arms_.push_back(Arm{timer, tick_, tick_ + static_cast<int>(voktest::TicksFor(word, kIncrement))});
    }

    static void OnLedger(int tnum, void* context)
    {
        Stress& self = Of(context);
        self.Enter(tnum, context, "ledger timer");
        ++self.timer_calls_;
        const int index = self.current_arm_[tnum];
        if (index < 0) {
            self.Fail("ledger timer", tnum, "called back without an arm");
            return;
        }
        Arm& arm = self.arms_[index];
        ++arm.calls;
        arm.call_tick = self.tick_;
        self.current_arm_[tnum] = -1;
        if (self.engine_.tf_test(tnum) != 1 || self.engine_.tw_read(tnum) != 0)
            self.Fail("ledger timer", tnum, "called back while not expired");
        self.CallBack(tnum);
        if (self.rng_() % 2 == 0)
            self.StartArm(tnum, 1 + self.rng_() % 400);
    }

    static void OnCallerWritten(int tnum, void* context)
    {
        Stress& self = Of(context);
        self.Enter(tnum, context, "caller-written timer");
        ++self.timer_calls_;
        self.CallBack(tnum);
        if (self.rng_() % 4 == 0)
            self.ReRegisterChaos();
    }

    static void OnSelf(int tnum, void* context)
    {
        Stress& self = Of(context);
        self.Enter(tnum, context, "self-re-arming timer");
        ++self.timer_calls_;
        self.CallBack(tnum);
        self.engine_.tw_set(tnum, 1 + self.rng_() % 300);
        if (self.rng_() % 4 == 0)
            self.ReRegisterChaos();
    }

    static void OnPulse(VokTimerClockPulse cp, int state, void* context)
    {
        Stress& self = Of(context);
        self.Enter(cp, context, "pulse");
        ++self.pulse_calls_;
        if (state != self.engine_.cp_test(cp))
            self.Fail("pulse", cp, "state differs from the bit");
        self.CallBack(kConductor);
        switch (self.rng_() % 8) {
        case 0:
            self.RegisterPulse(static_cast<int>(self.rng_() % VTCP_Last));
            break;
        case 1:
            self.UnregisterPulse(static_cast<int>(self.rng_() % VTCP_Last));
            break;
        case 2:
            self.ReRegisterChaos();
            break;
        default:
            break;
        }
    }

    CVokTimer& engine_;
    // Tick thread only, once the load has started.
    std::mt19937 rng_{20261222};
    pthread_t tick_thread_{};
    int tick_ = 0;
    std::deque<Registration> registrations_store_;
    Registration* timer_reg_[kTimers] = {};
    Registration* pulse_reg_[VTCP_Last] = {};
    std::vector<Arm> arms_;
    std::array<int, kTimers> current_arm_;
    long timer_calls_ = 0;
    long pulse_calls_ = 0;
    long registrations_ = 0;
    long failures_ = 0;
    std::string first_failure_;
};

// What one caller thread did and found.
struct CallerTally
{
    long operations = 0;
    long invalid_timer = 0;
    long invalid_pulse = 0;
    long failures = 0;
    std::string first_failure;
};

// Arms, re-arms, stops, reads and polls with random timer numbers, valid
// and invalid; writes only its own share of the caller-written timers.
class Caller
{
public:
    Caller(CVokTimer& engine, int index, const std::atomic<bool>& stop)
        : engine_(engine), index_(index), stop_(stop), rng_(1000u + static_cast<unsigned>(index))
    {
        last_written_.fill(0);
    }

    void Run()
    {
        while (!stop_.load()) {
            for (int n = 0; n < 64; ++n)
                Step();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    CallerTally tally;

private:
    int InvalidTimer()
    {
        static const int kInvalid[] = {-1, kTimers, INT_MIN, INT_MAX, -1000, kTimers + 1000};
        return kInvalid[rng_() % (sizeof kInvalid / sizeof kInvalid[0])];
    }

    int OwnTimer()
    {
        const int share = (kCallerEnd - kCallerFirst) / kCallerThreads;
        return kCallerFirst + index_ + kCallerThreads * static_cast<int>(rng_() % share);
    }

    void Fail(const std::string& what)
    {
        if (tally.failures++ == 0)
            tally.first_failure = what;
    }

    void Step()
    {
        ++tally.operations;
        const bool invalid = rng_() % 8 == 0;
        const int own = invalid ? InvalidTimer() : OwnTimer();
        if (invalid)
            ++tally.invalid_timer;
        const unsigned long word = 1 + rng_() % kMaxWord;
        switch (rng_() % 8) {
        case 0: // arm
            engine_.tf_set(own);
            engine_.tw_set(own, word);
            if (invalid)
                ++tally.invalid_timer;
            else
                last_written_[own] = word;
            break;
        case 1: // re-arm
            engine_.tw_set(own, word);
            if (!invalid)
                last_written_[own] = word;
            break;
        case 2:
            engine_.tf_clear(own);
            break;
        case 3:
            engine_.tf_store(own, static_cast<int>(rng_() % 3) - 1);
            break;
        case 4: {
            const unsigned long value = engine_.tw_read(own);
            if (invalid ? value != 0 : value > last_written_[own])
                Fail("tw_read(" + std::to_string(own) + ") = " + std::to_string(value) + " above the last write " +
                     std::to_string(invalid ? 0 : last_written_[own]));
            break;
        }
        case 5: {
            const int flag = engine_.tf_test(own);
            if (invalid ? flag != 0 : flag != 0 && flag != 1)
                Fail("tf_test(" + std::to_string(own) + ") = " + std::to_string(flag));
            break;
        }
        case 6:
            ReadAnyTimer(invalid);
            break;
        default:
            PollPulse(invalid);
            break;
        }
    }

    // tw_read of a timer that others write: bounded by every word written.
    void ReadAnyTimer(bool invalid)
    {
        const int timer = invalid ? InvalidTimer() : static_cast<int>(rng_() % kTimers);
        const int flag = engine_.tf_test(timer);
        const unsigned long value = engine_.tw_read(timer);
        if (invalid ? flag != 0 || value != 0 : (flag != 0 && flag != 1) || value > kMaxWord)
            Fail("timer " + std::to_string(timer) + ": flag " + std::to_string(flag) + ", word " +
                 std::to_string(value));
        if (invalid)
            ++tally.invalid_timer;
    }

    void PollPulse(bool invalid)
    {
        static const int kInvalid[] = {-1, VTCP_Last, INT_MIN, INT_MAX};
        const int cp = invalid ? kInvalid[rng_() % 4] : static_cast<int>(rng_() % VTCP_Last);
        if (invalid) {
            --tally.invalid_timer;
            ++tally.invalid_pulse;
        }
        const int bit = engine_.cp_test(static_cast<VokTimerClockPulse>(cp));
        if (invalid ? bit != 0 : bit != 0 && bit != 1)
            Fail("cp_test(" + std::to_string(cp) + ") = " + std::to_string(bit));
    }

    CVokTimer& engine_;
    const int index_;
    const std::atomic<bool>& stop_;
    std::mt19937 rng_;
    std::array<unsigned long, kTimers> last_written_;
};

// Sends standard output through a pipe to a thread that counts the lines
// by kind as they come, so that a long load costs no memory for its lines.
class LineTally
{
public:
    explicit LineTally(std::vector<std::string> kinds) : kinds_(std::move(kinds)), counts_(kinds_.size(), 0)
    {
        std::fflush(stdout);
        int ends[2];
        if (pipe(ends) != 0)
            std::abort();
        saved_fd_ = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        read_fd_ = ends[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~LineTally() { Stop(); }
    LineTally(const LineTally&) = delete;
    LineTally& operator=(const LineTally&) = delete;

    // Restores standard output and waits for the last line.
    void Stop()
    {
        if (saved_fd_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
        saved_fd_ = -1;
        reader_.join();
        close(read_fd_);
    }

    // Read after Stop().
    long count(size_t kind) const { return counts_[kind]; }
    long lines() const { return lines_; }

private:
    void Read()
    {
        std::string pending;
        char buffer[65536];
        ssize_t n;
        while ((n = read(read_fd_, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                Count(pending.substr(start, end - start));
            pending.erase(0, start);
        }
        if (!pending.empty())
            Count(pending);
    }

    void Count(const std::string& line)
    {
        ++lines_;
        for (size_t k = 0; k < kinds_.size(); ++k)
            counts_[k] += line.find(kinds_[k]) != std::string::npos;
    }

    const std::vector<std::string> kinds_;
    std::vector<long> counts_;
    long lines_ = 0;
    int saved_fd_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
};

TEST(Stress, LedgerHoldsUnderLoad)
{
    // Diverted only while the load runs: a failed check must stay visible.
    enum Kind { kInvalidTimer, kInvalidPulse, kRegistration, kNotInitialised };
    LineTally tally({": Invalid Timer number: ", "CVokTimer::cp_test: Invalid clock pulse: ", "Register",
                     "Timer not initialized!"});
    CVokTimer engine;
    ASSERT_EQ(engine.Initialize(kTimers, VTR_10ms), kTimers);
    Stress stress(engine);
    stress.Start();

    std::atomic<bool> stop{false};
    std::vector<Caller> callers;
    callers.reserve(kCallerThreads);
    for (int i = 0; i < kCallerThreads; ++i)
        callers.emplace_back(engine, i, stop);
    std::vector<std::thread> threads;
    for (Caller& caller : callers)
        threads.emplace_back([&caller] { caller.Run(); });
    std::this_thread::sleep_for(std::chrono::seconds(StressSeconds()));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    engine.Release();
    stress.released = true;

    CallerTally total;
    for (const Caller& caller : callers) {
        EXPECT_EQ(caller.tally.failures, 0) << caller.tally.first_failure;
        total.operations += caller.tally.operations;
        total.invalid_timer += caller.tally.invalid_timer;
        total.invalid_pulse += caller.tally.invalid_pulse;
    }
    tally.Stop();
    if (voktest::kDiagnostic) {
        // One line per rejected call and per registration, and nothing that
        // the load should not have caused.
        EXPECT_EQ(tally.count(kInvalidTimer), total.invalid_timer);
        EXPECT_EQ(tally.count(kInvalidPulse), total.invalid_pulse);
        EXPECT_EQ(tally.count(kRegistration), stress.registrations());
        EXPECT_EQ(tally.count(kNotInitialised), 0);
        EXPECT_EQ(tally.lines(), total.invalid_timer + total.invalid_pulse + stress.registrations() + 5)
            << "mutex, success, thread enter, thread exit and release lines besides";
    } else {
        EXPECT_EQ(tally.lines(), 0);
    }
    stress.Verify();
    std::fprintf(stderr,
                 "[callers] %ld operations, %ld with invalid timer numbers, %ld with invalid pulses; %ld lines\n",
                 total.operations, total.invalid_timer, total.invalid_pulse, tally.lines());
}

} // namespace
