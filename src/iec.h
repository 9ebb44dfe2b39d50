/*
 * iec.h - the standard timer and edge blocks of a controller program: the
 * on-delay TON, the off-delay TOF, the pulse TP and the edge detectors
 * R_TRIG and F_TRIG, in C (C99) and C++. Header only.
 *
 * Each timer block owns one timer of the table, the controller's timer
 * memory: VokTONInit(&fb, tnum) gives it timer tnum, which the program then
 * leaves alone (no other block, no tf_* and no tw_set on it). A block is
 * evaluated when the program calls it, as a controller evaluates a block
 * once per scan: Q and ET are those of that call.
 *
 *   TON  while IN is 0, Q is 0 and ET 0. A rising IN starts ET at 0; when ET
 *        reaches PT, Q becomes 1 and ET stays at PT. A falling IN makes Q 0
 *        and ET 0 at once, also before PT was reached.
 *   TOF  while IN is 1, Q is 1 and ET 0. A falling IN starts ET and Q stays
 *        1; when ET reaches PT, Q becomes 0 and ET stays at PT. A rising IN
 *        makes Q 1 and ET 0 at once.
 *   TP   a rising IN while no pulse runs makes Q 1 for PT, whatever IN does
 *        meanwhile: edges during the pulse do not retrigger it. ET counts
 *        from 0 and stops at PT; after the pulse ET stays at PT while IN is
 *        1 and is 0 once IN is 0.
 *   R_TRIG, F_TRIG  Q is 1 on the one call on which CLK rose (fell) since
 *        the previous call. A zero-initialised block is in its start state,
 *        with a previous CLK of 0: a first call with CLK 1 is a rising edge,
 *        a first call with CLK 0 is no falling edge.
 *
 * Time: PT and ET are milliseconds. The block writes PT into its timer's
 * word on the call that starts an interval, and ET is PT minus the word, so
 * ET moves in steps of the engine's tick and Q changes on the tick on which
 * the word runs out: PT rounded up to whole ticks after that call. At 25 ms
 * ticks a TON started with PT = 60 reads ET 0, 25, 50 on the next two ticks
 * and Q = 1 with ET = 60 from the third tick on, 75 ms after the start (50
 * to 75 ms, when the block is called between two ticks). PT = 0: TON and TOF
 * follow IN at once, TP makes no pulse.
 *
 * PT is taken on the call that starts an interval (a rising IN for TON and
 * TP, a falling IN for TOF). A different PT on the later calls of a running
 * interval changes neither when it ends nor its ET; it applies from the next
 * start. PT is unsigned: a negative value converts to nearly ULONG_MAX ms,
 * an interval that never ends in practice (the word only falls, by one tick
 * at a time); ET never exceeds the PT in force, so it never wraps.
 *
 * Errors: a timer number the engine rejects, or an engine that is not
 * initialised, leaves Q at 0 and ET at 0; the call that tries to start an
 * interval then makes the library's own rejections, which the diagnostic
 * file writes, one line each for tf_store, tw_set and tf_test, and the block
 * stays idle until the next start. Nothing else is written, by any block.
 * A block whose timer was stopped by someone else (a VokTimerRelease, a
 * tf_clear) reads Q 0 and ET 0 until its next start.
 *
 * Threads: a block is not locked. It belongs to one thread, or to the lock
 * the caller holds around every call of it: a scan on the program's thread,
 * or in a timer callback on the tick thread (which holds the engine's lock).
 * Different blocks may be called from different threads. In a timer
 * callback no tick falls between two blocks of one scan.
 *
 * C++ (namespace vok): vok::TON t(5); t(in, 2000); if (t.Q) ... for the
 * process-wide engine, vok::TON t(engine, 5) for a CVokTimer object. The
 * classes are the C structs with their functions; the same code runs.
 *
 * Include it as <voktimer/iec.h>; link as for <voktimer/voktimer.h>.
 */
#ifndef VOKTIMER_IEC_H
#define VOKTIMER_IEC_H

#include "voktimer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The engine a block's timer lives in, when it is not the process-wide one:
 * the engine's operations with the engine as their first argument. */
typedef struct VOK_IEC_ENGINE
{
    int (*pfnTfTest)(void* pEngine, int tnum);
    void (*pfnTfStore)(void* pEngine, int tnum, int fset);
    unsigned long (*pfnTwRead)(void* pEngine, int tnum);
    void (*pfnTwSet)(void* pEngine, int tnum, unsigned long val);
} VOK_IEC_ENGINE;

/* A timer block's private state. */
typedef struct VOK_IEC_TIMER
{
    int nTimer;                    /* the timer the block owns */
    int bIn;                       /* IN of the previous call */
    int bActive;                   /* the block holds its timer's flag set */
    unsigned long nPT;             /* PT of the interval in progress */
    const VOK_IEC_ENGINE* pEngine; /* null: the process-wide engine */
    void* pContext;                /* the engine object for pEngine */
} VOK_IEC_TIMER;

typedef struct VOK_TON
{
    int Q;
    unsigned long ET;
    VOK_IEC_TIMER timer; /* private */
} VOK_TON;

typedef struct VOK_TOF
{
    int Q;
    unsigned long ET;
    VOK_IEC_TIMER timer; /* private */
} VOK_TOF;

typedef struct VOK_TP
{
    int Q;
    unsigned long ET;
    VOK_IEC_TIMER timer; /* private */
} VOK_TP;

typedef struct VOK_R_TRIG
{
    int Q;
    int bClk; /* private: CLK of the previous call */
} VOK_R_TRIG;

typedef struct VOK_F_TRIG
{
    int Q;
    int bClk; /* private: CLK of the previous call */
} VOK_F_TRIG;

/* Static inline in C; in C++ inline, one definition for every unit. */
#ifdef __cplusplus
#define VOK_IEC_INLINE inline
#else
#define VOK_IEC_INLINE static inline
#endif

/* ---- the timer, through the block's engine ------------------------------ */

VOK_IEC_INLINE int VokIecTfTest(const VOK_IEC_TIMER* t)
{
    return t->pEngine != 0 ? t->pEngine->pfnTfTest(t->pContext, t->nTimer) : tf_test(t->nTimer);
}

VOK_IEC_INLINE void VokIecTfStore(const VOK_IEC_TIMER* t, int fset)
{
    if (t->pEngine != 0)
        t->pEngine->pfnTfStore(t->pContext, t->nTimer, fset);
    else
        tf_store(t->nTimer, fset);
}

VOK_IEC_INLINE unsigned long VokIecTwRead(const VOK_IEC_TIMER* t)
{
    return t->pEngine != 0 ? t->pEngine->pfnTwRead(t->pContext, t->nTimer) : tw_read(t->nTimer);
}

VOK_IEC_INLINE void VokIecTwSet(const VOK_IEC_TIMER* t, unsigned long val)
{
    if (t->pEngine != 0)
        t->pEngine->pfnTwSet(t->pContext, t->nTimer, val);
    else
        tw_set(t->nTimer, val);
}

/* ---- the rules the three timer blocks share ----------------------------- */

/* What the block's timer does: the block holds no flag, its word runs, or
 * its word has run out. */
enum { VOK_IEC_IDLE, VOK_IEC_RUNNING, VOK_IEC_RUN_OUT };

VOK_IEC_INLINE void VokIecInit(VOK_IEC_TIMER* t, int tnum, const VOK_IEC_ENGINE* pEngine, void* pContext)
{
    t->nTimer = tnum;
    t->bIn = 0;
    t->bActive = 0;
    t->nPT = 0;
    t->pEngine = pEngine;
    t->pContext = pContext;
}

/* Starts an interval of PT: flag first, then the word. */
VOK_IEC_INLINE void VokIecStart(VOK_IEC_TIMER* t, unsigned long PT)
{
    VokIecTfStore(t, 1);
    VokIecTwSet(t, PT);
    t->nPT = PT;
    t->bActive = 1;
}

VOK_IEC_INLINE void VokIecStop(VOK_IEC_TIMER* t)
{
    if (t->bActive)
        VokIecTfStore(t, 0);
    t->bActive = 0;
}

/* Whether the block still holds its flag: the engine rejected the timer,
 * or a Release took it, when it reads 0. Asked only while it should. */
VOK_IEC_INLINE int VokIecHeld(VOK_IEC_TIMER* t)
{
    if (t->bActive && !VokIecTfTest(t))
        t->bActive = 0;
    return t->bActive;
}

/* The state of the interval, and its ET: PT minus the word. */
VOK_IEC_INLINE int VokIecRead(VOK_IEC_TIMER* t, unsigned long* pET)
{
    unsigned long nWord;
    *pET = 0;
    if (!VokIecHeld(t))
        return VOK_IEC_IDLE;
    nWord = VokIecTwRead(t);
    *pET = nWord < t->nPT ? t->nPT - nWord : 0;
    return nWord == 0 ? VOK_IEC_RUN_OUT : VOK_IEC_RUNNING;
}

/* ---- the blocks --------------------------------------------------------- */

VOK_IEC_INLINE void VokTONInit(VOK_TON* fb, int tnum)
{
    fb->Q = 0;
    fb->ET = 0;
    VokIecInit(&fb->timer, tnum, 0, 0);
}

VOK_IEC_INLINE void VokTOFInit(VOK_TOF* fb, int tnum)
{
    fb->Q = 0;
    fb->ET = 0;
    VokIecInit(&fb->timer, tnum, 0, 0);
}

VOK_IEC_INLINE void VokTPInit(VOK_TP* fb, int tnum)
{
    fb->Q = 0;
    fb->ET = 0;
    VokIecInit(&fb->timer, tnum, 0, 0);
}

VOK_IEC_INLINE void VokTON(VOK_TON* fb, int IN, unsigned long PT)
{
    VOK_IEC_TIMER* t = &fb->timer;
    IN = IN != 0;
    if (IN && !t->bIn)
        VokIecStart(t, PT);
    else if (!IN)
        VokIecStop(t);
    t->bIn = IN;
    fb->Q = VokIecRead(t, &fb->ET) == VOK_IEC_RUN_OUT;
}

/* While IN is 1 the timer is held run out (flag 1, word 0), so that a
 * rejected timer shows as Q = 0 there too; a falling IN writes the delay. */
VOK_IEC_INLINE void VokTOF(VOK_TOF* fb, int IN, unsigned long PT)
{
    VOK_IEC_TIMER* t = &fb->timer;
    IN = IN != 0;
    if (IN && !t->bIn) {
        VokIecStart(t, 0);
    } else if (!IN && t->bIn && t->bActive) {
        VokIecTwSet(t, PT);
        t->nPT = PT;
    }
    t->bIn = IN;
    if (IN) {
        fb->Q = VokIecHeld(t);
        fb->ET = 0;
    } else {
        fb->Q = VokIecRead(t, &fb->ET) == VOK_IEC_RUNNING;
    }
}

VOK_IEC_INLINE void VokTP(VOK_TP* fb, int IN, unsigned long PT)
{
    VOK_IEC_TIMER* t = &fb->timer;
    IN = IN != 0;
    if (IN && !t->bIn && !t->bActive)
        VokIecStart(t, PT);
    t->bIn = IN;
    fb->Q = VokIecRead(t, &fb->ET) == VOK_IEC_RUNNING;
    if (!fb->Q && !IN) {
        VokIecStop(t);
        fb->ET = 0;
    }
}

VOK_IEC_INLINE void VokR_TRIG(VOK_R_TRIG* fb, int CLK)
{
    CLK = CLK != 0;
    fb->Q = CLK && !fb->bClk;
    fb->bClk = CLK;
}

VOK_IEC_INLINE void VokF_TRIG(VOK_F_TRIG* fb, int CLK)
{
    CLK = CLK != 0;
    fb->Q = !CLK && fb->bClk;
    fb->bClk = CLK;
}

#ifdef __cplusplus
} /* extern "C" */

#include "timer.h"

namespace vok {

// The engine operations of a CVokTimer object, for VOK_IEC_TIMER.
inline const VOK_IEC_ENGINE* EngineOf(CVokTimer&)
{
    static const VOK_IEC_ENGINE ops = {
        [](void* e, int tnum) { return static_cast<CVokTimer*>(e)->tf_test(tnum); },
        [](void* e, int tnum, int fset) { static_cast<CVokTimer*>(e)->tf_store(tnum, fset); },
        [](void* e, int tnum) { return static_cast<CVokTimer*>(e)->tw_read(tnum); },
        [](void* e, int tnum, unsigned long val) { static_cast<CVokTimer*>(e)->tw_set(tnum, val); },
    };
    return &ops;
}

// The constructors of a timer block; Q and ET are the C struct's members.
template <typename Fb> class TimerBlock : public Fb
{
public:
    // Timer tnum of the process-wide engine.
    explicit TimerBlock(int tnum) : Fb() { VokIecInit(&this->timer, tnum, nullptr, nullptr); }
    // Timer tnum of an engine object, which must outlive the block.
    TimerBlock(CVokTimer& engine, int tnum) : Fb() { VokIecInit(&this->timer, tnum, EngineOf(engine), &engine); }
};

// The blocks; the thread rules are those of the C blocks.
class TON : public TimerBlock<VOK_TON>
{
public:
    using TimerBlock::TimerBlock;
    void operator()(bool in, unsigned long pt) { VokTON(this, in ? 1 : 0, pt); }
};

class TOF : public TimerBlock<VOK_TOF>
{
public:
    using TimerBlock::TimerBlock;
    void operator()(bool in, unsigned long pt) { VokTOF(this, in ? 1 : 0, pt); }
};

class TP : public TimerBlock<VOK_TP>
{
public:
    using TimerBlock::TimerBlock;
    void operator()(bool in, unsigned long pt) { VokTP(this, in ? 1 : 0, pt); }
};

class R_TRIG : public VOK_R_TRIG
{
public:
    R_TRIG() : VOK_R_TRIG() {}
    void operator()(bool clk) { VokR_TRIG(this, clk ? 1 : 0); }
};

class F_TRIG : public VOK_F_TRIG
{
public:
    F_TRIG() : VOK_F_TRIG() {}
    void operator()(bool clk) { VokF_TRIG(this, clk ? 1 : 0); }
};

} // namespace vok

#endif /* __cplusplus */

#endif /* VOKTIMER_IEC_H */
