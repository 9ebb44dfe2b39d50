/* demo.c - a conveyor controller driven by voktimer timers, in real time.
 *
 * The controller (conveyor.c) runs batches of a belt: a start delay, a run
 * time, a watchdog that trips a fault when no part comes for 2 s, and a
 * reset delay; in the second batch the feeder jams.
 *
 * Everything the controller does happens in timer and clock-pulse callbacks
 * on the library's tick thread; timer T_TICK, re-armed on every tick, counts
 * the ticks. The main thread only watches: it
 * polls the pulse bits with cp_test and the timers with tf_test and tw_read,
 * and draws them, in place on a terminal or as plain lines otherwise. The
 * summary shows the library's own figures of its ticks (VokTimerGetStats).
 *
 * usage: voktimer_demo [seconds]    (default 15; Ctrl-C ends it early)
 */
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <voktimer/voktimer.h>

#include "conveyor.h"

static const char* const kTimerNames[T_COUNT] = {"tick", "start delay", "run time", "watchdog", "reset delay"};
static const char* const kTimerShort[T_COUNT] = {"tick", "delay", "run", "watch", "reset"};
static const char* const kPulseNames[VTCP_Last] = {"250ms", "500ms", "750ms", "1s", "1.5s", "2s", "5s", "10s"};
static const char* const kStateNames[] = {"STARTING", "RUNNING", "FAULT", "SAFE"};

/* The tick timer's count, written on the tick thread and read live. */
typedef struct TickCount
{
    atomic_ulong ticks;
} TickCount;

#define EVENT_SLOTS 32
#define EVENT_TEXT 64

/* Events go from the tick thread to the main thread through a ring with one
 * writer and one reader; the writer publishes a slot by advancing head. */
typedef struct Event
{
    double seconds;
    char text[EVENT_TEXT];
} Event;

static Conveyor g_conveyor;
static TickCount g_ticks;
static Event g_events[EVENT_SLOTS];
static atomic_uint g_eventHead;
static struct timespec g_start;
static volatile sig_atomic_t g_stopRequested;

static long long NanosecondsSince(const struct timespec* from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)(now.tv_sec - from->tv_sec) * 1000000000LL + (now.tv_nsec - from->tv_nsec);
}

static double SecondsSinceStart(void)
{
    return (double)NanosecondsSince(&g_start) / 1e9;
}

static void PostEvent(const char* text)
{
    const unsigned head = atomic_load_explicit(&g_eventHead, memory_order_relaxed);
    Event* event = &g_events[head % EVENT_SLOTS];
    event->seconds = SecondsSinceStart();
    snprintf(event->text, sizeof event->text, "%s", text);
    atomic_store_explicit(&g_eventHead, head + 1, memory_order_release);
}

/* ---- the tick timer's callback: tick thread, library lock held ---- */

/* Re-arming with one tick's worth makes this run on every tick. */
static void OnTick(int tnum, void* context)
{
    TickCount* t = context;
    atomic_fetch_add(&t->ticks, 1);
    ++g_conveyor.calls[tnum];
    tw_set(tnum, TICK_MS);
}

/* ---- drawing: main thread ---- */

#define BAR_WIDTH 30
#define EVENTS_SHOWN 5
#define FRAME_LINES 20

typedef struct View
{
    int ansi;
    int drawn;
    Event recent[EVENTS_SHOWN];
    int recentCount;
    unsigned eventTail;
} View;

static const char* Style(const View* view, const char* code)
{
    return view->ansi ? code : "";
}

static void Line(const View* view, const char* text)
{
    printf("%s%s\n", text, view->ansi ? "\033[K" : "");
}

static void Remember(View* view, const Event* event)
{
    if (view->recentCount == EVENTS_SHOWN) {
        memmove(view->recent, view->recent + 1, sizeof view->recent[0] * (EVENTS_SHOWN - 1));
        --view->recentCount;
    }
    view->recent[view->recentCount++] = *event;
}

/* Takes the new events; on plain output prints them at once. */
static void DrainEvents(View* view)
{
    const unsigned head = atomic_load_explicit(&g_eventHead, memory_order_acquire);
    for (; view->eventTail != head; ++view->eventTail) {
        const Event* event = &g_events[view->eventTail % EVENT_SLOTS];
        if (!view->ansi)
            printf("%5.1f s  %s\n", event->seconds, event->text);
        Remember(view, event);
    }
}

static void PulseLamps(const View* view, char* out, size_t size)
{
    size_t used = 0;
    for (int cp = VTCP_250ms; cp < VTCP_Last && used < size; ++cp) {
        const int lit = cp_test((VokTimerClockPulse)cp);
        used += (size_t)snprintf(out + used, size - used, "   %s%s%s", Style(view, lit ? "\033[1;33m" : "\033[2m"),
                                 lit ? "[##]" : "[  ]", Style(view, "\033[0m"));
    }
}

static void TimerBar(const View* view, int tnum, char* out, size_t size)
{
    const unsigned long remaining = tw_read(tnum);
    const int running = tf_test(tnum) && remaining != 0;
    const int filled = running ? (int)((remaining * BAR_WIDTH + kTimerLength[tnum] - 1) / kTimerLength[tnum]) : 0;
    char bar[BAR_WIDTH + 1];
    memset(bar, '#', (size_t)filled);
    memset(bar + filled, '-', (size_t)(BAR_WIDTH - filled));
    bar[BAR_WIDTH] = '\0';
    if (running)
        snprintf(out, size, "   T%d %-11s [%s%s%s] %5lu of %lu", tnum, kTimerNames[tnum], Style(view, "\033[32m"), bar,
                 Style(view, "\033[0m"), remaining, kTimerLength[tnum]);
    else
        snprintf(out, size, "   T%d %-11s [%s] %s", tnum, kTimerNames[tnum], bar,
                 tf_test(tnum) ? "expired" : "stopped");
}

/* The belt moves one step every four ticks while it runs. */
static void Belt(int state, unsigned long ticks, char* out, size_t size)
{
    static const char kMoving[] = ">   ";
    static const char kStopped[] = "xxxx";
    const char* pattern = state == S_FAULT || state == S_SAFE ? kStopped : kMoving;
    const size_t shift = state == S_RUNNING ? (size_t)((ticks / 4) % 4) : 0;
    size_t i;
    for (i = 0; i + 1 < size && i < 16; ++i)
        out[i] = pattern[(i + 4 - shift) % 4];
    out[i] = '\0';
}

static void DrawFrame(View* view, double seconds)
{
    static const char* const kStateStyles[] = {"\033[1;33m", "\033[1;32m", "\033[1;31m", "\033[1;35m"};
    const int state = atomic_load(&g_conveyor.state);
    char text[256];
    char part[160];
    if (view->drawn)
        printf("\033[%dA\r", FRAME_LINES);
    snprintf(text, sizeof text, " voktimer demo: a conveyor driven by timers, %lu ms ticks %6.1f s  Ctrl-C ends",
             TICK_MS, seconds);
    Line(view, text);
    Line(view, "");
    Line(view, " Clock pulses, polled with cp_test():");
    snprintf(text, sizeof text, "  %7s%7s%7s%7s%7s%7s%7s%7s", kPulseNames[0], kPulseNames[1], kPulseNames[2],
             kPulseNames[3], kPulseNames[4], kPulseNames[5], kPulseNames[6], kPulseNames[7]);
    Line(view, text);
    PulseLamps(view, part, sizeof part);
    snprintf(text, sizeof text, "  %s", part);
    Line(view, text);
    Line(view, "");
    Belt(state, atomic_load(&g_ticks.ticks), part, sizeof part);
    snprintf(text, sizeof text, " Conveyor  %s%-8s%s  batch %d  parts %d  faults %d   belt %s",
             Style(view, kStateStyles[state]), kStateNames[state], Style(view, "\033[0m"),
             atomic_load(&g_conveyor.batch), atomic_load(&g_conveyor.parts), atomic_load(&g_conveyor.faults), part);
    Line(view, text);
    Line(view, "");
    Line(view, " Timers, read with tf_test() and tw_read() (remaining ms):");
    for (int tnum = T_START_DELAY; tnum < T_COUNT; ++tnum) {
        TimerBar(view, tnum, text, sizeof text);
        Line(view, text);
    }
    Line(view, "");
    Line(view, " Events, from the callbacks:");
    for (int i = 0; i < EVENTS_SHOWN; ++i) {
        if (i < view->recentCount)
            snprintf(text, sizeof text, "  %5.1f s  %s", view->recent[i].seconds, view->recent[i].text);
        else
            text[0] = '\0';
        Line(view, text);
    }
    fflush(stdout);
    view->drawn = 1;
}

/* One status line for plain output, within 80 columns. */
static void PrintStatus(double seconds)
{
    char lamps[VTCP_Last + 1];
    printf("%5.1f s  %-8s cp ", seconds, kStateNames[atomic_load(&g_conveyor.state)]);
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        lamps[cp] = cp_test((VokTimerClockPulse)cp) ? '#' : '.';
    lamps[VTCP_Last] = '\0';
    printf("%s", lamps);
    for (int tnum = T_START_DELAY; tnum < T_COUNT; ++tnum) {
        if (tf_test(tnum) && tw_read(tnum) != 0)
            printf("  %s %4lu", kTimerShort[tnum], tw_read(tnum));
        else
            printf("  %s    -", kTimerShort[tnum]);
    }
    printf("\n");
    fflush(stdout);
}

static double Ms(unsigned long long ns)
{
    return (double)ns / 1e6;
}

/* The library's figures of its ticks, kept after VokTimerRelease: each
 * tick's lateness against its deadline and the time its work took. */
static void PrintTickFigures(void)
{
    VOK_TIMER_STATS s;
    s.cbSize = sizeof s;
    if (!VokTimerGetStats(&s) || s.nTicks == 0)
        return;
    printf("  lateness      last %.3f, mean %.3f, max %.3f ms (a tick's start after its deadline)\n",
           Ms(s.nLatenessLastNs), Ms(s.nLatenessSumNs / s.nTicks), Ms(s.nLatenessMaxNs));
    printf("  work          last %.3f, mean %.3f, max %.3f ms (countdown and callbacks of a tick)\n", Ms(s.nWorkLastNs),
           Ms(s.nWorkSumNs / s.nTicks), Ms(s.nWorkMaxNs));
    printf("  late ticks    %llu, overruns %llu", s.nLateTicks, s.nOverruns);
    if (s.nSlowestCallbackTimer >= 0)
        printf(", slowest callback %.3f ms (T%d %s)", Ms(s.nSlowestCallbackNs), s.nSlowestCallbackTimer,
               kTimerNames[s.nSlowestCallbackTimer]);
    printf("\n");
}

/* The time is the ticks' own: what the engine counted, not the wall clock. */
static void PrintSummary(int stopped)
{
    const Conveyor* c = &g_conveyor;
    const unsigned long ticks = atomic_load(&g_ticks.ticks);
    printf("\nSummary after %lu ticks of %lu ms, %.3f s%s\n", ticks, TICK_MS, (double)(ticks * TICK_MS) / 1e3,
           stopped ? " (stopped by Ctrl-C)" : "");
    PrintTickFigures();
    printf("  timer calls  ");
    for (int tnum = 0; tnum < T_COUNT; ++tnum)
        printf("%7s", kTimerShort[tnum]);
    printf("\n               ");
    for (int tnum = 0; tnum < T_COUNT; ++tnum)
        printf("%7d", c->calls[tnum]);
    printf("\n  pulse edges  ");
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        printf("%7s", kPulseNames[cp]);
    printf("\n               ");
    for (int cp = VTCP_250ms; cp < VTCP_Last; ++cp)
        printf("%7d", c->edges[cp]);
    printf("\n  conveyor      batches %d, parts %d, faults %d\n", atomic_load(&g_conveyor.batch),
           atomic_load(&g_conveyor.parts), atomic_load(&g_conveyor.faults));
}

/* ---- main ---- */

/* Draws in place only on a terminal that can hold the whole frame. */
static int UseAnsi(void)
{
    const char* term = getenv("TERM");
    struct winsize size;
    if (!isatty(STDOUT_FILENO) || term == NULL || strcmp(term, "dumb") == 0)
        return 0;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && (size.ws_row <= FRAME_LINES || size.ws_col < 78))
        return 0;
    return 1;
}

static void OnSignal(int signo)
{
    (void)signo;
    g_stopRequested = 1;
}

/* The tick thread inherits the signal mask of the thread that starts it:
 * blocking the signals around VokTimerInit keeps their handling on main. */
static void SetSignals(int block)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, NULL);
}

static void InstallSignalHandler(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

static int StartController(void)
{
    clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_conveyor.onEvent = PostEvent;
    /* The task supervised: 100 ms, sensitivity 3 (a hung callback: the safe
     * state). Refused only for bad values, so its result is not needed. */
    ConveyorSupervise(&g_conveyor, 100, 3);
    if (!ConveyorStart(&g_conveyor))
        return 0;
    VokRegisterTimerCallback(T_TICK, OnTick, &g_ticks);
    StartTimer(T_TICK);
    return 1;
}

int main(int argc, char** argv)
{
    const double duration = argc > 1 ? atof(argv[1]) : 15.0;
    const struct timespec frame = {0, 50000000L}; /* 50 ms between frames */
    View view = {0};
    double seconds = 0.0;
    double nextStatus = 0.0;
    if (argc > 2 || duration <= 0.0) {
        fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    view.ansi = UseAnsi();
    InstallSignalHandler();
    SetSignals(1);
    if (!StartController()) {
        fprintf(stderr, "VokTimerInit failed\n");
        return 1;
    }
    SetSignals(0);
    if (view.ansi)
        printf("\033[?25l"); /* hide the cursor while drawing */
    while (!g_stopRequested && (seconds = SecondsSinceStart()) < duration) {
        DrainEvents(&view);
        if (view.ansi) {
            DrawFrame(&view, seconds);
        } else if (seconds >= nextStatus) {
            PrintStatus(seconds);
            nextStatus += 1.0;
        }
        nanosleep(&frame, NULL);
    }
    VokTimerRelease(); /* returns after the last callback */
    DrainEvents(&view);
    if (view.ansi)
        printf("\033[?25h");
    PrintSummary(g_stopRequested);
    return 0;
}
