/*
 * Drives one engine through a run and collects its callback calls as comparable events. Start
 * opens the recorder and arms the probe under the engine lock; the recording callbacks then go
 * through Record into Recorder::Add on the tick thread. The probe's body ends the run by closing
 * the recorder, and Finish releases the engine before the test reads events and lines.
 */
#include "rig.h"

#include "engine_peer.h"
#include "oracle.h"

namespace voktest {

using Peer = CVokTimerTestPeer;

bool Event::operator==(const Event& other) const
{
    return tick == other.tick && clock == other.clock && source == other.source && number == other.number &&
           state == other.state && context == other.context;
}

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    // Indexed by the enumerator's value, so the order must follow Source.
    static const char* const names[] = {"timer", "other timer", "pulse", "mark"};
    return out << "{tick " << event.tick << " (clock " << event.clock << "), " << names[static_cast<int>(event.source)]
               << " " << event.number << ", state " << event.state << ", context " << event.context << "}";
}

void Recorder::Attach(CVokTimer& engine, VokTimerResolution res)
{
    // Events and the closed-call count of an earlier run are kept; Take empties the events.
    engine_ = &engine;
    increment_ = IncrementOf(res);
    open_ = true;
}

void Recorder::Add(Source source, int number, int state, const void* context)
{
    // Only Attach opens the recorder, so past this check engine_ is set.
    if (!open_) {
        ++closed_calls_;
        return;
    }
    events_.push_back({Peer::Tick(*engine_), Peer::ClockCount(*engine_), source, number, state, context});
}

bool Recorder::KeepUntil(int tick, int last)
{
    // With last = 3, ticks 1 and 2 go on and tick 3 closes. Timers numbered above the probe are
    // called later in that same tick, so their calls are no longer recorded as events.
    if (tick < last)
        return true;
    open_ = false;
    return false;
}

std::vector<Event> Recorder::Take()
{
    return std::exchange(events_, {});
}

Event Recorder::Timer(int tick, int tnum, const void* context, Source source) const
{
    // The clock is derived from the tick, so tick 3 at 25 ms expects 75. This holds only while the
    // test does not move the engine's clock.
    return {tick, tick * static_cast<unsigned long long>(increment_), source, tnum, -1, context};
}

Event Recorder::Pulse(int tick, int cp, int state, const void* context) const
{
    return {tick, tick * static_cast<unsigned long long>(increment_), Source::kPulse, cp, state, context};
}

Event Recorder::Mark(int tick, int number) const
{
    return {tick, tick * static_cast<unsigned long long>(increment_), Source::kMark, number, -1, nullptr};
}

namespace {

void Record(Source source, int number, int state, void* context)
{
    auto* tag = static_cast<Tag*>(context);
    // The tag's own address is stored as the context, so expected events must name the Tag that
    // was registered.
    tag->recorder->Add(source, number, state, tag);
    if (tag->action && tag->recorder->open())
        tag->action(number, state);
}

} // namespace

void RecordTimer(int tnum, void* tag)
{
    Record(Source::kTimer, tnum, -1, tag);
}

void RecordOtherTimer(int tnum, void* tag)
{
    Record(Source::kOtherTimer, tnum, -1, tag);
}

void RecordPulse(VokTimerClockPulse cp, int state, void* tag)
{
    Record(Source::kPulse, cp, state, tag);
}

bool Rig::Start(int count, VokTimerResolution res, int probe_timer, TickProbe::Body body)
{
    // Finish ended the previous capture, so a further run needs a new one.
    if (!capture_)
        capture_.emplace();
    recorder.Attach(engine, res);
    // Holding the lock from before Initialize keeps the new thread from counting down until the
    // probe is armed.
    Peer::Lock(engine);
    const bool started = engine.Initialize(count, res) == CountInForce(count);
    if (started)
        probe_ = std::make_unique<TickProbe>(engine, probe_timer, res, std::move(body));
    // Taken before the first tick can run the probe, however late this
    // thread gets the processor back (a loaded machine, an emulator): what
    // the probe's body writes belongs to the run. The thread's own start-up
    // line may come either side.
    start_lines_ = capture_->Take();
    Peer::Unlock(engine);
    return started;
}

bool Rig::Finish()
{
    // Needs a Start that returned true; without one there may be no probe to wait for.
    const bool done = probe_->WaitDone();
    engine.Release();
    // Taken after Release, so that the thread's exit line and the release line are included.
    lines_ = capture_->Take();
    capture_.reset();
    return done;
}

Tag* Rig::NewTag(std::function<void(int, int)> action)
{
    // A deque does not move its elements on push_back, so tags already registered as contexts keep
    // their addresses.
    tags_.push_back({&recorder, std::move(action)});
    return &tags_.back();
}

std::vector<Tag*> Rig::RecordAllPulses()
{
    std::vector<Tag*> pulses;
    // The loop runs in bit order, so pulses[cp] is the context for bit cp.
    for (int cp = 0; cp < VTCP_Last; ++cp) {
        pulses.push_back(NewTag());
        engine.RegisterClockPulseCallback(static_cast<VokTimerClockPulse>(cp), RecordPulse, pulses.back());
    }
    return pulses;
}

void Rig::ExpectOnlyRoutineLines() const
{
    ExpectLines(WithoutRoutineLines(lines_), {});
}

} // namespace voktest
