// rig.h - one engine driven from a probe, with a recorder of every callback
// call: the fixture of the tests that watch the tick thread at work.
//
// Everything the callbacks record is written on the tick thread and read
// after Release has joined that thread, so the tests count ticks, not
// milliseconds.
#ifndef VOKTIMER_TESTS_SUPPORT_RIG_H
#define VOKTIMER_TESTS_SUPPORT_RIG_H

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <voktimer/timer.h>

#include "capture.h"
#include "probe.h"

namespace voktest {

// Who was called: a timer callback (two distinct functions, to tell a
// replacement from the original), a pulse callback, or a mark that a test
// adds itself.
enum class Source { kTimer, kOtherTimer, kPulse, kMark };

// One callback call: the tick and clock it came in, who was called, with what.
struct Event
{
    int tick;
    unsigned long long clock;
    Source source;
    int number; // timer number or pulse bit
    int state;  // new pulse state; -1 otherwise
    const void* context;

    bool operator==(const Event& other) const;
    bool operator!=(const Event& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& out, const Event& event);

// The calls of one run. Add() runs on the tick thread only; the probe
// closes the recorder on its last call, so that the ticks that come
// between it and Release add nothing.
class Recorder
{
public:
    // Starts recording the ticks of engine at resolution res.
    void Attach(CVokTimer& engine, VokTimerResolution res);
    void Add(Source source, int number, int state, const void* context);
    // For a probe's body: goes on until tick `last`, then closes.
    bool KeepUntil(int tick, int last);
    void Close() { open_ = false; }
    bool open() const { return open_; }
    const std::vector<Event>& events() const { return events_; }
    std::vector<Event> Take();
    // Calls that came while the recorder was closed.
    int closed_calls() const { return closed_calls_; }

    // The events the run should have recorded.
    Event Timer(int tick, int tnum, const void* context, Source source = Source::kTimer) const;
    Event Pulse(int tick, int cp, int state, const void* context) const;
    Event Mark(int tick, int number) const;

private:
    CVokTimer* engine_ = nullptr;
    unsigned long increment_ = 0;
    bool open_ = false;
    std::atomic<int> closed_calls_{0};
    std::vector<Event> events_;
};

// The context of every recording callback. The action, if any, runs after
// the call has been recorded, and only while the recorder is open.
struct Tag
{
    Recorder* recorder;
    std::function<void(int number, int state)> action;
};

// Recording callbacks; their context is a Tag.
void RecordTimer(int tnum, void* tag);
void RecordOtherTimer(int tnum, void* tag);
void RecordPulse(VokTimerClockPulse cp, int state, void* tag);

// An engine with a probe, a recorder and the tags of a test. The members
// are declared so that the engine is destroyed, and its thread joined,
// before everything its callbacks use.
class Rig
{
public:
    // Standard output is captured from the rig's construction to the end of
    // each run. Start initialises the engine with count timers (false unless
    // it makes as many as documented) and starts the probe on timer
    // probe_timer. The probe is armed while the engine lock is held, and the
    // first tick takes that lock before it counts down: probe tick n is
    // engine tick n.
    bool Start(int count, VokTimerResolution res, int probe_timer, TickProbe::Body body);
    // Waits for the probe's last call, releases the engine, ends the capture
    // and keeps the lines of the run.
    bool Finish();

    Tag* NewTag(std::function<void(int number, int state)> action = nullptr);
    // One tag per pulse bit, each registered with RecordPulse.
    std::vector<Tag*> RecordAllPulses();
    // Expects that the last run wrote nothing but start-up, registration
    // and Release lines.
    void ExpectOnlyRoutineLines() const;
    const std::vector<std::string>& lines() const { return lines_; }
    // The lines written from the rig's construction, or the last Finish, to Start.
    const std::vector<std::string>& start_lines() const { return start_lines_; }

    Recorder recorder;

private:
    std::deque<Tag> tags_;
    std::optional<StdoutCapture> capture_{std::in_place};
    std::vector<std::string> start_lines_;
    std::vector<std::string> lines_;
    std::unique_ptr<TickProbe> probe_;

public:
    // Last, so that it is destroyed first.
    CVokTimer engine;
};

} // namespace voktest

#endif // VOKTIMER_TESTS_SUPPORT_RIG_H
