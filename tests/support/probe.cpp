/*
 * Runs test code on the tick thread from a timer callback that writes its own word again, and
 * hands the result to the test thread through a mutex and a condition variable. Constructing a
 * probe registers and starts its timer; each expiry counts a tick and calls the body, which
 * decides between another round and waking WaitDone. RunTicks adds a gate that holds the body back
 * until the registration line has been checked.
 */
#include "probe.h"

#include <gtest/gtest.h>

#include <voktimer/voktimer.h>

#include "oracle.h"
#include "texts.h"

namespace voktest {

TickProbe::TickProbe(CVokTimer& engine, int tnum, VokTimerResolution res, Body body)
    : engine_(&engine), tnum_(tnum), increment_(IncrementOf(res)), body_(std::move(body))
{
    engine_->RegisterTimerCallback(tnum_, &TickProbe::OnExpiry, this);
    // The flag goes on before the word is written: a tick that found the timer stopped would clear
    // the word without a call, and the probe would never run.
    engine_->tf_set(tnum_);
    Arm();
}

TickProbe::TickProbe(int tnum, VokTimerResolution res, Body body)
    : engine_(nullptr), tnum_(tnum), increment_(IncrementOf(res)), body_(std::move(body))
{
    VokRegisterTimerCallback(tnum_, &TickProbe::OnExpiry, this);
    tf_set(tnum_);
    Arm();
}

bool TickProbe::WaitDone()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a probe that finished before this call, and on timeout its value
    // is the result.
    return done_cv_.wait_for(lock, kWaitLimit, [this] { return done_; });
}

int TickProbe::ticks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tick_;
}

std::string TickProbe::RegisteredLine() const
{
    return text::TimerRegistered(tnum_, &TickProbe::OnExpiry, this);
}

void TickProbe::Arm()
{
    // A null engine_ selects the C functions. The word is one increment, so at 25 ms a word of 25
    // reaches 0 on the very next tick.
    if (engine_ != nullptr)
        engine_->tw_set(tnum_, increment_);
    else
        tw_set(tnum_, increment_);
}

void TickProbe::OnExpiry(int, void* context)
{
    auto* self = static_cast<TickProbe*>(context);
    int tick;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        tick = ++self->tick_;
    }
    // The body runs with the mutex free, so it may call ticks() itself without deadlock.
    if (self->body_(tick)) {
        self->Arm();
        return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->done_ = true;
    // Notifying under the lock keeps a waiter inside WaitDone until notify_all has returned, so
    // the probe cannot be destroyed during the call.
    self->done_cv_.notify_all();
}

bool RunTicks(CVokTimer& engine, int tnum, VokTimerResolution res, StdoutCapture& capture,
              std::function<bool(int tick)> body)
{
    std::atomic<bool> open{false};
    int tick = 0; // touched on the tick thread only
    // While the gate is closed the probe re-arms without counting. If two ticks pass before it
    // opens, the probe's tick 3 is the body's tick 1.
    TickProbe probe(engine, tnum, res, [&](int) { return !open.load() || body(++tick); });
    ExpectLines(capture, {probe.RegisteredLine()});
    open = true;
    const bool done = probe.WaitDone();
    // After a timeout the tick thread may still call into the probe and the locals its lambda
    // refers to, so the engine is released before they go out of scope.
    if (!done)
        engine.Release();
    return done;
}

void CountCall(int, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

void CountPulse(VokTimerClockPulse, int, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

void Blocker::OnExpiry(int, void* context)
{
    auto* self = static_cast<Blocker*>(context);
    // A promise can be set only once, so later calls skip it; they also pass the wait at once when
    // proceed has been set.
    if (++self->calls == 1)
        self->entered.set_value();
    self->let_go = self->proceed_future.wait_for(kWaitLimit) == std::future_status::ready;
    self->finished = true;
}

bool Blocker::WaitEntered()
{
    // get_future throws on a second call, so wait at most once per Blocker.
    return entered.get_future().wait_for(kWaitLimit) == std::future_status::ready;
}

void Periodic::OnExpiry(int tnum, void* context)
{
    auto* self = static_cast<Periodic*>(context);
    ++self->calls;
    // The callback comes after the tick's countdown, so the new word first counts down in the next
    // tick: 60 at 25 ms gives a call every 3 ticks.
    self->engine->tw_set(tnum, self->word);
}

void Periodic::Start(int tnum)
{
    engine->RegisterTimerCallback(tnum, &OnExpiry, this);
    engine->tf_set(tnum);
    engine->tw_set(tnum, word);
}

} // namespace voktest
