/*
 * iec.h - the standard function blocks of a controller program, in C (C99)
 * and C++, header only: the timers TON, TOF and TP, the edge detectors
 * R_TRIG and F_TRIG, the counters CTU, CTD and CTUD and the bistables SR
 * and RS, as IEC 61131-3 defines them.
 *
 * A block is evaluated when the program calls it, as a controller evaluates
 * a block once per scan: its outputs are those of that call. Every block is
 * a plain struct; zero-initialised (or after its Init function) it is in its
 * start state. The blocks share no state with each other, with the
 * program's timers or with the engine: a program may have any number.
 *
 * Time: a timer block reads the time of the engine's clock on every call
 * (VokTimerGetTime: CLOCK_MONOTONIC, the virtual clock in libvoktimersim)
 * and keeps the time of the call that started its interval. Q changes on
 * the first call at which PT has passed since then, never sooner, and ET is
 * the whole milliseconds passed, at most the PT in force when the interval
 * ended: ET is set then and stays, also when a later call gives a shorter
 * PT, as in the standard's bodies. Called from a scan on every
 * tick (VokRegisterScanCallback), Q therefore comes on the first tick at
 * which PT has passed: at most one tick late. PT is read on every call: a
 * shorter PT that the time passed has reached ends the interval on that
 * call, a longer one extends it; an ended interval stays ended.
 *
 *   TON  a rising IN starts the interval; Q is 1 once PT has passed while
 *        IN stays 1; IN 0 makes Q 0 and ET 0 at once.
 *   TOF  Q is 1 while IN is 1; a falling IN starts the interval, and Q is 0
 *        once PT has passed while IN stays 0; IN 1 makes ET 0 at once.
 *   TP   a rising IN while no pulse runs starts a pulse: Q is 1 until PT
 *        has passed, whatever IN does meanwhile. After the pulse ET stays
 *        at the PT that ended it while IN is 1 and is 0 once IN is 0.
 *   The call that starts an interval does not look at the time yet, as in
 *   the standard's bodies: with PT = 0 a TON's Q comes on the next call, a
 *   TOF's Q falls on the next call and a TP gives a pulse of one call.
 *
 *   R_TRIG, F_TRIG  Q is 1 on the one call on which CLK rose (fell) since
 *        the previous call. The start state has a previous CLK of 0: a first
 *        call with CLK 1 is a rising edge, one with CLK 0 no falling edge.
 *   CTU  a rising CU adds 1 to CV up to INT_MAX; RESET makes CV 0 (and
 *        wins); Q = CV >= PV.
 *   CTD  a rising CD takes 1 from CV down to INT_MIN; LOAD makes CV PV (and
 *        wins); Q = CV <= 0.
 *   CTUD  RESET makes CV 0, else LOAD makes it PV, else a rising CU adds 1
 *        and a rising CD takes 1, within INT_MIN and INT_MAX, and both at
 *        once change nothing; QU = CV >= PV, QD = CV <= 0. The counters'
 *        edges, like R_TRIG's, start from a previous input of 0.
 *   SR   set dominant: Q1 = S1 or (not R and Q1).
 *   RS   reset dominant: Q1 = not R1 and (S or Q1).
 *
 * Results: every block function returns 1 when it evaluated the block; 0,
 * for a null block, changing nothing, and for a timer block whose engine is
 * not initialised, which then stays in its start state (Q 0, ET 0) until a
 * call finds the engine running. The result is not Q. No block writes a
 * line, in any variant: the blocks are compiled into the program, which
 * cannot know the library file it will run with, so even libvoktimerd
 * shows none of their refusals (and the engine's clock, which they read on
 * every call, writes none while it is stopped).
 *
 * Thread-safety: a block is not locked. It belongs to one thread, or to the
 * lock the caller holds around every call of it: a scan on the program's
 * thread, or a scan on the tick thread (which holds the engine's lock).
 * Different blocks may be called from different threads.
 *
 * C++ (namespace vok): vok::TON t; t(in, 2000); if (t.Q) ... for the
 * process-wide engine, vok::TON t(engine) for a CVokTimer object, which
 * must outlive the block. The classes are the C structs with their
 * functions; the same code runs. A timer block's call returns the C
 * function's result as a bool, whether the block was evaluated (false
 * while its engine is not running), never Q: a program that tells a
 * stopped engine by it keeps working, and one that wants Q reads t.Q
 * after the call, as a controller's program reads a block's output. The
 * other blocks' calls return nothing.
 *
 * Internal: the names that begin with VokIec, VOK_IEC_ or VOK_IEC_INLINE,
 * the member timer of the timer blocks and the members marked private are
 * the blocks' own: a program calls the blocks' functions and reads their
 * outputs, never these, which may change in any release.
 *
 * Include it as <voktimer/iec.h>; link as for <voktimer/voktimer.h>.
 *
 * Example: a scan on every tick fills a tank. A press of the start button
 * opens the valve, which closes when the tank is full or after 30 s; the
 * fills are counted, and after 100 of them a lamp asks for a service.
 *
 *   #include <unistd.h>
 *   #include <voktimer/iec.h>
 *
 *   int StartButton(void);
 *   int TankFull(void);
 *   void SetValve(int bOpen);
 *   void SetServiceLamp(int bOn);
 *
 *   static VOK_R_TRIG press;
 *   static VOK_RS filling;
 *   static VOK_TON limit;
 *   static VOK_CTU fills;
 *
 *   static void Scan(void* pContext)
 *   {
 *       const int bFull = TankFull();
 *       (void)pContext;
 *       VokR_TRIG(&press, StartButton());
 *       VokTON(&limit, filling.Q1, 30000);
 *       VokRS(&filling, press.Q && !bFull, bFull || limit.Q);
 *       VokCTU(&fills, filling.Q1, 0, 100);
 *       SetValve(filling.Q1);
 *       SetServiceLamp(fills.Q);
 *   }
 *
 *   int main(void)
 *   {
 *       if (VokTimerInit(0, VTR_10ms) == 0 || !VokRegisterScanCallback(Scan, NULL, 1))
 *           return 1;
 *       sleep(3600);
 *       VokTimerRelease();
 *       return 0;
 *   }
 */
#ifndef VOKTIMER_IEC_H
#define VOKTIMER_IEC_H

#include <limits.h>

#include "voktimer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The engine whose clock a timer block reads, when it is not the
 * process-wide one: its GetTime with the engine as the first argument. */
typedef struct VOK_IEC_ENGINE
{
    int (*pfnGetTime)(void* pEngine, unsigned long long* pNs);
} VOK_IEC_ENGINE;

/* A timer block's private state. */
typedef struct VOK_IEC_TIMER
{
    unsigned long long nStartNs;   /* the clock at the call that started the interval */
    int nState;                    /* VOK_IEC_IDLE, VOK_IEC_TIMING or VOK_IEC_DONE */
    int bIn;                       /* IN of the previous call */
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

typedef struct VOK_CTU
{
    int Q;
    int CV;
    int bCu; /* private: CU of the previous call */
} VOK_CTU;

typedef struct VOK_CTD
{
    int Q;
    int CV;
    int bCd; /* private: CD of the previous call */
} VOK_CTD;

typedef struct VOK_CTUD
{
    int QU;
    int QD;
    int CV;
    int bCu; /* private */
    int bCd; /* private */
} VOK_CTUD;

typedef struct VOK_SR
{
    int Q1;
} VOK_SR;

typedef struct VOK_RS
{
    int Q1;
} VOK_RS;

/* Static inline in C; in C++ inline, one definition for every unit. */
#ifdef __cplusplus
#define VOK_IEC_INLINE inline
#else
#define VOK_IEC_INLINE static inline
#endif

/* ---- internal: the steps the three timer blocks share ------------------- */

enum { VOK_IEC_IDLE, VOK_IEC_TIMING, VOK_IEC_DONE };

/* Internal: binds the timer state to an engine (null: the process-wide one),
 * in its start state. */
VOK_IEC_INLINE void VokIecBind(VOK_IEC_TIMER* t, const VOK_IEC_ENGINE* pEngine, void* pContext)
{
    t->nStartNs = 0;
    t->nState = VOK_IEC_IDLE;
    t->bIn = 0;
    t->pEngine = pEngine;
    t->pContext = pContext;
}

/* Internal: the engine's clock now; 0 when the engine is not initialised. */
VOK_IEC_INLINE int VokIecNow(const VOK_IEC_TIMER* t, unsigned long long* pNs)
{
    return t->pEngine != 0 ? t->pEngine->pfnGetTime(t->pContext, pNs) : VokTimerGetTime(pNs);
}

/* Internal: whole milliseconds since the start: never more than have passed. */
VOK_IEC_INLINE unsigned long long VokIecElapsedMs(const VOK_IEC_TIMER* t, unsigned long long nNowNs)
{
    return nNowNs > t->nStartNs ? (nNowNs - t->nStartNs) / 1000000ULL : 0;
}

/* Internal: a running interval against PT: done once PT has passed, and ET. */
VOK_IEC_INLINE void VokIecCheck(VOK_IEC_TIMER* t, unsigned long long nNowNs, unsigned long PT, unsigned long* pET)
{
    const unsigned long long nMs = VokIecElapsedMs(t, nNowNs);
    if (nMs >= PT) {
        t->nState = VOK_IEC_DONE;
        *pET = PT;
    } else {
        *pET = (unsigned long)nMs;
    }
}

/* Internal: the clock of the call in *pNow; when the engine is not running,
 * the start state and 0. */
VOK_IEC_INLINE int VokIecBegin(VOK_IEC_TIMER* t, int* pQ, unsigned long* pET, unsigned long long* pNow)
{
    if (VokIecNow(t, pNow))
        return 1;
    t->nState = VOK_IEC_IDLE;
    t->bIn = 0;
    *pQ = 0;
    *pET = 0;
    return 0;
}

/* Internal: an edge of IN to bStartIn (1: a rising edge, TON and TP; 0: a
 * falling one, TOF) starts an interval: only from the idle state. */
VOK_IEC_INLINE int VokIecStarts(VOK_IEC_TIMER* t, int IN, int bStartIn, unsigned long long nNow)
{
    if (t->nState != VOK_IEC_IDLE || t->bIn == IN || IN != bStartIn)
        return 0;
    t->nState = VOK_IEC_TIMING;
    t->nStartNs = nNow;
    return 1;
}

/* ---- the timer blocks ----------------------------------------------------- */

/* Internal: a timer block's outputs and state, in the start state for the
 * process-wide engine. */
VOK_IEC_INLINE int VokIecInit(int* pQ, unsigned long* pET, VOK_IEC_TIMER* t)
{
    *pQ = 0;
    *pET = 0;
    VokIecBind(t, 0, 0);
    return 1;
}

/* Each Init puts the block in its start state for the process-wide engine,
 * as zero-initialising it does; 0 for a null block. */
VOK_IEC_INLINE int VokTONInit(VOK_TON* fb)
{
    return fb != 0 ? VokIecInit(&fb->Q, &fb->ET, &fb->timer) : 0;
}

VOK_IEC_INLINE int VokTOFInit(VOK_TOF* fb)
{
    return fb != 0 ? VokIecInit(&fb->Q, &fb->ET, &fb->timer) : 0;
}

VOK_IEC_INLINE int VokTPInit(VOK_TP* fb)
{
    return fb != 0 ? VokIecInit(&fb->Q, &fb->ET, &fb->timer) : 0;
}

VOK_IEC_INLINE int VokTON(VOK_TON* fb, int IN, unsigned long PT)
{
    VOK_IEC_TIMER* t;
    unsigned long long nNow;
    if (fb == 0 || !VokIecBegin(&fb->timer, &fb->Q, &fb->ET, &nNow))
        return 0;
    t = &fb->timer;
    IN = IN != 0;
    if (VokIecStarts(t, IN, 1, nNow)) {
        fb->Q = 0;
    } else if (!IN) {
        t->nState = VOK_IEC_IDLE;
        fb->Q = 0;
        fb->ET = 0;
    } else if (t->nState == VOK_IEC_TIMING) {
        VokIecCheck(t, nNow, PT, &fb->ET);
        fb->Q = t->nState == VOK_IEC_DONE;
    }
    t->bIn = IN;
    return 1;
}

VOK_IEC_INLINE int VokTOF(VOK_TOF* fb, int IN, unsigned long PT)
{
    VOK_IEC_TIMER* t;
    unsigned long long nNow;
    if (fb == 0 || !VokIecBegin(&fb->timer, &fb->Q, &fb->ET, &nNow))
        return 0;
    t = &fb->timer;
    IN = IN != 0;
    if (VokIecStarts(t, IN, 0, nNow)) {
        /* Q stays 1 and ET 0 on the falling call */
    } else if (IN) {
        t->nState = VOK_IEC_IDLE;
        fb->ET = 0;
    } else if (t->nState == VOK_IEC_TIMING) {
        VokIecCheck(t, nNow, PT, &fb->ET);
    }
    fb->Q = IN || t->nState == VOK_IEC_TIMING;
    t->bIn = IN;
    return 1;
}

VOK_IEC_INLINE int VokTP(VOK_TP* fb, int IN, unsigned long PT)
{
    VOK_IEC_TIMER* t;
    unsigned long long nNow;
    if (fb == 0 || !VokIecBegin(&fb->timer, &fb->Q, &fb->ET, &nNow))
        return 0;
    t = &fb->timer;
    IN = IN != 0;
    if (VokIecStarts(t, IN, 1, nNow)) {
        fb->Q = 1;
    } else if (t->nState == VOK_IEC_TIMING) {
        VokIecCheck(t, nNow, PT, &fb->ET);
        fb->Q = t->nState == VOK_IEC_TIMING;
    }
    if (t->nState == VOK_IEC_DONE && !IN) {
        t->nState = VOK_IEC_IDLE;
        fb->ET = 0;
    }
    t->bIn = IN;
    return 1;
}

/* ---- edges, counters, bistables ----------------------------------------- */

VOK_IEC_INLINE int VokR_TRIG(VOK_R_TRIG* fb, int CLK)
{
    if (fb == 0)
        return 0;
    CLK = CLK != 0;
    fb->Q = CLK && !fb->bClk;
    fb->bClk = CLK;
    return 1;
}

VOK_IEC_INLINE int VokF_TRIG(VOK_F_TRIG* fb, int CLK)
{
    if (fb == 0)
        return 0;
    CLK = CLK != 0;
    fb->Q = !CLK && fb->bClk;
    fb->bClk = CLK;
    return 1;
}

/* Internal: a rising edge of an input whose previous value *pPrev holds. */
VOK_IEC_INLINE int VokIecRose(int* pPrev, int bNow)
{
    const int bRose = bNow && !*pPrev;
    *pPrev = bNow;
    return bRose;
}

VOK_IEC_INLINE int VokCTU(VOK_CTU* fb, int CU, int RESET, int PV)
{
    int bUp;
    if (fb == 0)
        return 0;
    bUp = VokIecRose(&fb->bCu, CU != 0);
    if (RESET)
        fb->CV = 0;
    else if (bUp && fb->CV < INT_MAX)
        ++fb->CV;
    fb->Q = fb->CV >= PV;
    return 1;
}

VOK_IEC_INLINE int VokCTD(VOK_CTD* fb, int CD, int LOAD, int PV)
{
    int bDown;
    if (fb == 0)
        return 0;
    bDown = VokIecRose(&fb->bCd, CD != 0);
    if (LOAD)
        fb->CV = PV;
    else if (bDown && fb->CV > INT_MIN)
        --fb->CV;
    fb->Q = fb->CV <= 0;
    return 1;
}

VOK_IEC_INLINE int VokCTUD(VOK_CTUD* fb, int CU, int CD, int RESET, int LOAD, int PV)
{
    int bUp, bDown;
    if (fb == 0)
        return 0;
    bUp = VokIecRose(&fb->bCu, CU != 0);
    bDown = VokIecRose(&fb->bCd, CD != 0);
    if (RESET)
        fb->CV = 0;
    else if (LOAD)
        fb->CV = PV;
    else if (bUp && !bDown && fb->CV < INT_MAX)
        ++fb->CV;
    else if (bDown && !bUp && fb->CV > INT_MIN)
        --fb->CV;
    fb->QU = fb->CV >= PV;
    fb->QD = fb->CV <= 0;
    return 1;
}

VOK_IEC_INLINE int VokSR(VOK_SR* fb, int S1, int R)
{
    if (fb == 0)
        return 0;
    fb->Q1 = S1 || (!R && fb->Q1);
    return 1;
}

VOK_IEC_INLINE int VokRS(VOK_RS* fb, int S, int R1)
{
    if (fb == 0)
        return 0;
    fb->Q1 = !R1 && (S || fb->Q1);
    return 1;
}

#ifdef __cplusplus
} /* extern "C" */

#include "timer.h"

namespace vok {

// The clock of every CVokTimer object, for VOK_IEC_TIMER: one table, whose
// function reads the clock of the object the timer state holds.
inline const VOK_IEC_ENGINE* EngineObjectClock()
{
    static const VOK_IEC_ENGINE ops = {
        [](void* e, unsigned long long* pNs) { return static_cast<CVokTimer*>(e)->GetTime(pNs); },
    };
    return &ops;
}

// The constructors of a timer block; Q and ET are the C struct's members.
template <typename Fb> class TimerBlock : public Fb
{
public:
    // The process-wide engine's clock.
    TimerBlock() : Fb() { VokIecBind(&this->timer, nullptr, nullptr); }
    // An engine object's clock; the engine must outlive the block.
    explicit TimerBlock(CVokTimer& engine) : Fb() { VokIecBind(&this->timer, EngineObjectClock(), &engine); }
};

// The blocks; the results and the thread rules are those of the C blocks:
// a timer block's call returns whether it was evaluated, not Q (see "C++"
// at the top).
class TON : public TimerBlock<VOK_TON>
{
public:
    using TimerBlock::TimerBlock;
    bool operator()(bool in, unsigned long pt) { return VokTON(this, in ? 1 : 0, pt) != 0; }
};

class TOF : public TimerBlock<VOK_TOF>
{
public:
    using TimerBlock::TimerBlock;
    bool operator()(bool in, unsigned long pt) { return VokTOF(this, in ? 1 : 0, pt) != 0; }
};

class TP : public TimerBlock<VOK_TP>
{
public:
    using TimerBlock::TimerBlock;
    bool operator()(bool in, unsigned long pt) { return VokTP(this, in ? 1 : 0, pt) != 0; }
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

class CTU : public VOK_CTU
{
public:
    CTU() : VOK_CTU() {}
    void operator()(bool cu, bool reset, int pv) { VokCTU(this, cu ? 1 : 0, reset ? 1 : 0, pv); }
};

class CTD : public VOK_CTD
{
public:
    CTD() : VOK_CTD() {}
    void operator()(bool cd, bool load, int pv) { VokCTD(this, cd ? 1 : 0, load ? 1 : 0, pv); }
};

class CTUD : public VOK_CTUD
{
public:
    CTUD() : VOK_CTUD() {}
    void operator()(bool cu, bool cd, bool reset, bool load, int pv)
    {
        VokCTUD(this, cu ? 1 : 0, cd ? 1 : 0, reset ? 1 : 0, load ? 1 : 0, pv);
    }
};

class SR : public VOK_SR
{
public:
    SR() : VOK_SR() {}
    void operator()(bool s1, bool r) { VokSR(this, s1 ? 1 : 0, r ? 1 : 0); }
};

class RS : public VOK_RS
{
public:
    RS() : VOK_RS() {}
    void operator()(bool s, bool r1) { VokRS(this, s ? 1 : 0, r1 ? 1 : 0); }
};

} // namespace vok

#endif /* __cplusplus */

#endif /* VOKTIMER_IEC_H */
