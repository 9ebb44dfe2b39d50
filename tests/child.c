/*
 * child.c - a C program that plays one whole-process scenario against the
 * voktimer library, so that process_test can compare everything the process
 * writes on standard output, from the library's load to the process's end.
 *
 * Built from this one source as a program linked against one library file
 * (VOKCHILD_DLOPEN 0) and as a program that links neither and loads the file
 * named on its command line (VOKCHILD_DLOPEN 1). Either way the scenarios
 * reach the library through the same table of functions.
 *
 *   child SCENARIO            (linked)
 *   child SCENARIO LIBRARY    (loading)
 *
 * The program's own lines begin with "child: ", the lines of its callbacks
 * with "cb: "; every other line comes from the library.
 */
#define _GNU_SOURCE /* dl_iterate_phdr, realpath */

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <voktimer/iec.h> /* compiles as strict C99 and C11 */
#include <voktimer/voktimer.h>

#ifndef VOKCHILD_DLOPEN
#error "build with VOKCHILD_DLOPEN set to 1 (load the library) or 0 (linked)"
#endif

/* The C functions that the scenarios use. The types are spelled the way a
 * C caller of the public header writes them. */
struct api
{
    int (*init)(int nTimerCount, VokTimerResolution res);
    void (*release)(void);
    void (*register_timer)(int tnum, pfnTIMERCALLBACK pfnCallback, void* pContext);
    void (*register_pulse)(VokTimerClockPulse cp, pfnPULSECALLBACK pfnCallback, void* pContext);
    int (*flag_test)(int tnum);
    void (*flag_set)(int tnum);
    void (*word_set)(int tnum, unsigned long val);
    int (*pulse_test)(VokTimerClockPulse cp);
};

static struct api api;

static const VokTimerResolution kResolution = VTR_10ms;
static const unsigned long kIncrement = 10;
static const int kTickTimer = 0;
static const int kSlowTimer = 1;
static const VokTimerClockPulse kPulse = VTCP_250ms;

static void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    fputs("child: ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

/* ---- binding ---------------------------------------------------------- */

#if VOKCHILD_DLOPEN
static void* library;            /* the loaded file */
static const char* library_path; /* for loading it again */

/* memcpy instead of a cast: ISO C has no conversion from void* to a
 * function pointer, POSIX guarantees the representation. */
static int bind_function(void* target, size_t size, const char* name)
{
    void* symbol = dlsym(library, name);
    if (symbol == NULL) {
        say("no symbol %s", name);
        return 0;
    }
    memcpy(target, &symbol, size);
    return 1;
}

#define BIND(member, name) bind_function(&api.member, sizeof api.member, name)

static int load(const char* path)
{
    say("loading");
    library_path = path;
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        say("dlopen failed: %s", dlerror());
        return 0;
    }
    say("loaded");
    return BIND(init, "VokTimerInit") && BIND(release, "VokTimerRelease") &&
           BIND(register_timer, "VokRegisterTimerCallback") && BIND(register_pulse, "VokRegisterClockPulseCallback") &&
           BIND(flag_test, "tf_test") && BIND(flag_set, "tf_set") && BIND(word_set, "tw_set") &&
           BIND(pulse_test, "cp_test");
}

static void unload(void)
{
    say("unloading");
    dlclose(library);
    library = NULL;
    say("unloaded");
}
#else
static int load(const char* path)
{
    (void)path;
    api.init = VokTimerInit;
    api.release = VokTimerRelease;
    api.register_timer = VokRegisterTimerCallback;
    api.register_pulse = VokRegisterClockPulseCallback;
    api.flag_test = tf_test;
    api.flag_set = tf_set;
    api.word_set = tw_set;
    api.pulse_test = cp_test;
    return 1;
}
#endif

/* ---- ticking ---------------------------------------------------------- */

/* What the callbacks have seen; guarded by its mutex. */
struct progress
{
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int timer_calls;
    int pulse_calls;
};

static struct progress progress = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};

static void note(int* counter)
{
    pthread_mutex_lock(&progress.mutex);
    ++*counter;
    pthread_cond_broadcast(&progress.changed);
    pthread_mutex_unlock(&progress.mutex);
}

/* Re-arms itself with one increment, so it is called on every tick. */
static void on_timer(int tnum, void* pContext)
{
    struct progress* seen = pContext;
    printf("cb: timer %d\n", tnum);
    fflush(stdout);
    api.word_set(tnum, kIncrement);
    note(&seen->timer_calls);
}

static void on_pulse(VokTimerClockPulse cp, int nState, void* pContext)
{
    struct progress* seen = pContext;
    printf("cb: pulse %d state %d\n", (int)cp, nState);
    fflush(stdout);
    note(&seen->pulse_calls);
}

/* Holds the tick thread for 300 ms on every call and re-arms itself with one
 * increment: the tick falls behind and catches up without ever sleeping. */
static void on_slow_timer(int tnum, void* pContext)
{
    struct progress* seen = pContext;
    struct timespec hold = {0, 300000000L};
    nanosleep(&hold, NULL);
    api.word_set(tnum, kIncrement);
    printf("cb: slow timer %d\n", tnum);
    fflush(stdout);
    note(&seen->timer_calls);
}

/* Waits until *counter has reached calls; the bound is only a guard against
 * a hang. */
static int wait_for(const int* counter, int calls, const char* what)
{
    struct timespec deadline;
    int seen;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&progress.mutex);
    while (*counter < calls) {
        if (pthread_cond_timedwait(&progress.changed, &progress.mutex, &deadline) != 0)
            break;
    }
    seen = *counter;
    pthread_mutex_unlock(&progress.mutex);
    if (seen < calls)
        say("timed out waiting for %s", what);
    return seen >= calls;
}

/* Initialises the engine with 4 timers, none of them called yet, and starts
 * timer tnum with a callback called on its every expiry. */
static int start_engine(int tnum, pfnTIMERCALLBACK pfnCallback)
{
    int count;
    pthread_mutex_lock(&progress.mutex);
    progress.timer_calls = 0;
    progress.pulse_calls = 0;
    pthread_mutex_unlock(&progress.mutex);
    count = api.init(4, kResolution);
    say("VokTimerInit(4, VTR_10ms) = %d", count);
    if (count != 4)
        return 0;
    api.register_timer(tnum, pfnCallback, &progress);
    api.flag_set(tnum);
    api.word_set(tnum, kIncrement);
    return 1;
}

/* Initialises the engine with a timer called on every tick and a pulse
 * callback, and returns once both have run. */
static int start_ticking(void)
{
    api.register_pulse(kPulse, on_pulse, &progress);
    if (!start_engine(kTickTimer, on_timer) || !wait_for(&progress.pulse_calls, 1, "the pulse callback"))
        return 0;
    say("ticking");
    return 1;
}

/* Initialises the engine with a timer whose callback is slower than the
 * tick, and returns once it has run twice: the tick is behind from then on. */
static int start_overloaded(void)
{
    if (!start_engine(kSlowTimer, on_slow_timer) || !wait_for(&progress.timer_calls, 2, "the slow callback"))
        return 0;
    say("overloaded");
    return 1;
}

/* ---- scenarios -------------------------------------------------------- */

/* An exit handler registered after the library was loaded runs before the
 * library's engine is destroyed, and may still use it. */
static void late_user(void)
{
    int count;
    say("late user: tf_test(%d) = %d", kTickTimer, api.flag_test(kTickTimer));
    api.release();
    say("late user: released");
    say("late user: tf_test(%d) = %d", kTickTimer, api.flag_test(kTickTimer));
    say("late user: cp_test(VTCP_250ms) = %d", api.pulse_test(kPulse));
    /* The pulse callback would survive into the new run. */
    api.register_pulse(kPulse, NULL, NULL);
    count = api.init(2, VTR_50ms);
    say("late user: VokTimerInit(2, VTR_50ms) = %d", count);
}

/* Registered before the library is loaded, so it runs after the library's
 * own exit-time destruction. */
static void last_handler(void)
{
    say("exit handlers done");
}

static int report_loaded_object(struct dl_phdr_info* info, size_t size, void* data)
{
    const char* name = info->dlpi_name;
    const char* base = strrchr(name, '/');
    char path[PATH_MAX];
    (void)size;
    (void)data;
    base = base != NULL ? base + 1 : name;
    if (strncmp(base, "libvoktimer", strlen("libvoktimer")) == 0)
        say("mapped %s", realpath(name, path) != NULL ? path : name);
    return 0;
}

#if VOKCHILD_DLOPEN
/* Unloads and loads the file again, round after round; each round's engine
 * ticks first when ticking is set. process_test's kRounds. */
static const int kRounds = 3;

static int unload_rounds(int ticking)
{
    int round;
    for (round = 0; round < kRounds; ++round) {
        if (round > 0 && !load(library_path))
            return 0;
        if (ticking && !start_ticking())
            return 0;
        unload();
    }
    return 1;
}

/* Round after round: the engine runs with timer 0's flag set, a thread
 * calls tf_test(0) for as long as it gives 1, and the file is unloaded
 * while it does; the thread makes no call after its first 0, which the end
 * gives it. So that a call of the thread is in flight when the end begins,
 * whatever the machine's load, the end begins while a timer callback holds
 * the lock for kHoldNs: the thread's call waits behind it, and so does the
 * end. unload_test's kInFlightRounds. */
static const int kInFlightRounds = 15;
static const long kHoldNs = 20000000L;

static pthread_mutex_t caller_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t caller_changed = PTHREAD_COND_INITIALIZER;
static int caller_calling; /* 0 until the first call returned, then 1, or -1 when it did not give 1 */
static int lock_held;      /* the callback holds the lock */

static void set_and_signal(int* flag, int value)
{
    pthread_mutex_lock(&caller_mutex);
    *flag = value;
    pthread_cond_broadcast(&caller_changed);
    pthread_mutex_unlock(&caller_mutex);
}

static void wait_until_set(const int* flag)
{
    pthread_mutex_lock(&caller_mutex);
    while (*flag == 0)
        pthread_cond_wait(&caller_changed, &caller_mutex);
    pthread_mutex_unlock(&caller_mutex);
}

static void* call_until_rejected(void* unused)
{
    const int first = api.flag_test(kTickTimer);
    (void)unused;
    set_and_signal(&caller_calling, first == 1 ? 1 : -1);
    if (first == 1)
        while (api.flag_test(kTickTimer) == 1) {
        }
    return NULL;
}

/* Called once, on the tick thread, with the lock held. */
static void hold_the_lock(int tnum, void* pContext)
{
    struct timespec hold = {0, kHoldNs};
    (void)tnum;
    (void)pContext;
    set_and_signal(&lock_held, 1);
    nanosleep(&hold, NULL);
}

static int unload_in_flight(void)
{
    int round;
    for (round = 0; round < kInFlightRounds; ++round) {
        pthread_t caller;
        if (round > 0 && !load(library_path))
            return 0;
        if (api.init(8, kResolution) != 8) {
            say("VokTimerInit failed");
            return 0;
        }
        api.flag_set(kTickTimer);
        caller_calling = 0;
        lock_held = 0;
        if (pthread_create(&caller, NULL, call_until_rejected, NULL) != 0)
            return 0;
        wait_until_set(&caller_calling);
        if (caller_calling < 0) {
            say("the first tf_test(0) did not give 1");
            return 0;
        }
        api.register_timer(kSlowTimer, hold_the_lock, NULL);
        api.flag_set(kSlowTimer);
        api.word_set(kSlowTimer, kIncrement);
        wait_until_set(&lock_held);
        unload();
        pthread_join(caller, NULL);
    }
    return 1;
}
#endif

static int run(const char* scenario)
{
    if (strcmp(scenario, "idle") == 0)
        return 1;
    if (strcmp(scenario, "exit-running") == 0)
        return start_ticking();
    if (strcmp(scenario, "exit-overloaded") == 0)
        return start_overloaded();
    if (strcmp(scenario, "exit-released") == 0) {
        if (!start_ticking())
            return 0;
        api.release();
        say("released");
        return 1;
    }
    if (strcmp(scenario, "late-user") == 0) {
        if (!start_ticking())
            return 0;
        atexit(late_user);
        return 1;
    }
    if (strcmp(scenario, "which") == 0) {
        dl_iterate_phdr(report_loaded_object, NULL);
        return 1;
    }
#if VOKCHILD_DLOPEN
    if (strcmp(scenario, "unload") == 0) {
        unload();
        return 1;
    }
    if (strcmp(scenario, "unload-running") == 0) {
        if (!start_ticking())
            return 0;
        unload();
        return 1;
    }
    if (strcmp(scenario, "unload-overloaded") == 0) {
        if (!start_overloaded())
            return 0;
        unload();
        return 1;
    }
    if (strcmp(scenario, "unload-rounds") == 0)
        return unload_rounds(0);
    if (strcmp(scenario, "unload-running-rounds") == 0)
        return unload_rounds(1);
    if (strcmp(scenario, "unload-in-flight") == 0)
        return unload_in_flight();
#endif
    say("unknown scenario %s", scenario);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 2 + VOKCHILD_DLOPEN) {
        fprintf(stderr, "usage: %s SCENARIO%s\n", argv[0], VOKCHILD_DLOPEN ? " LIBRARY" : "");
        return 2;
    }
    if (VOKCHILD_DLOPEN)
        atexit(last_handler);
    if (!load(argv[2])) /* argv[argc] is null */
        return 1;
    if (!run(argv[1]))
        return 1;
    say("main returns");
    return 0;
}
