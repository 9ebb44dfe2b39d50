// callgate.h - the calls in flight in the process-wide engine, counted so
// that its end at unload or exit waits for them.
//
// dlclose unmaps the library's code and data right after its destructors:
// a call that another thread began before, still waiting for the lock or
// writing its rejection, would run on in unmapped memory. So each C
// function enters the gate as it starts and leaves it as its last act
// (CProcessEngine::Call, lifecycle.h). The end notes the calls so far as
// it begins (Begin); once the engine is released it marks the gate ended
// and waits, bounded, until every call that entered before the mark has
// left (End). A call that starts after the mark runs as before on the
// released engine, which rejects it, counted apart: the end does not wait
// for a steady stream of them, so a program whose threads keep calling
// ends as soon as before, but when other threads called during the end it
// lets them run a while (kSettleMs), still waiting for the late calls in
// flight, before the file goes. A thread that was preempted between two
// calls and calls again only once the file is gone cannot be helped.
//
// Leaving is not done in the library's own code: a thread preempted
// between counting itself out and its return (which the unloading thread's
// wake-ups make common) would still be in the file when it went. The
// counts and the few instructions that take one down and return to the
// caller lie in two pages of their own, made at load and left behind at
// the end, and the C function jumps to them as its last act (a tail call).
// Where the system refuses executable pages, the counts are taken down in
// the library's code, as any counter would be.
//
// Cost on the call path: an atomic add on entry and an atomic subtract on
// the way out, on one word that stays in the calling core's cache while
// one thread calls, and a jump.
//
// Thread-safety: Enter and Leave on any thread; Load once at load, before
// any call; Begin and End once each, at the end; ForkChild in a forked
// child, where no other thread's call is in flight.
#ifndef VOKTIMER_CALLGATE_H
#define VOKTIMER_CALLGATE_H

#include <atomic>

namespace vok_gate {

class CCallGate
{
public:
    // The way a call leaves: kEarly, or kLate once the end has begun.
    enum Way { kEarly, kLate, kWays };

    // True for a call that leaves kEarly; false, counted late, once the end
    // has begun.
    [[gnu::always_inline]] bool Enter()
    {
        if ((m_pnWord[kEarly].fetch_add(kEntered, std::memory_order_acquire) & kEnded) == 0)
            return true;
        EnterLate();
        return false;
    }
    // A call's last act, in tail position: returns r to the caller (R fits
    // a return register: int, unsigned long).
    template <typename R> [[gnu::always_inline]] R Leave(Way way, R r)
    {
        if (m_pfnLeave[way] != nullptr)
            return reinterpret_cast<R (*)(R)>(m_pfnLeave[way])(r);
        m_pnWord[way].fetch_sub(1, std::memory_order_release);
        return r;
    }
    [[gnu::always_inline]] void Leave(Way way)
    {
        if (m_pfnLeave[way] != nullptr)
            return m_pfnLeave[way]();
        m_pnWord[way].fetch_sub(1, std::memory_order_release);
    }

    // Moves the counts and the ways out to pages outside the file.
    void Load();
    // The end begins: the calls so far.
    void Begin();
    // Marks the gate ended and, with bWait, waits until the calls counted
    // before are out, at most kEndWaitMs, then as the comment at the top
    // says. Without: the end comes from a callback on the engine's tick
    // thread, whose lock the calls in flight may be waiting for.
    void End(bool bWait);
    // The calls that the parent's other threads had in flight are not in
    // the child.
    void ForkChild();

    static constexpr long kEndWaitMs = 1000;
    static constexpr long kSettleMs = 20;     // at least, when others called during the end
    static constexpr long kSettleMaxMs = 100; // while late calls keep coming

private:
    // The early word: the calls in flight in its low 15 bits, the end's
    // mark, and the calls entered so far (modulo 2^16) in its high half.
    static constexpr unsigned int kCallMask = 0x7FFFU;
    static constexpr unsigned int kEnded = 0x8000U;
    static constexpr unsigned int kEntered = 0x10001U;

    [[gnu::noinline]] void EnterLate();

    std::atomic<unsigned int> m_nOwnWords[kWays] = {};
    std::atomic<unsigned int>* m_pnWord = m_nOwnWords;
    void (*m_pfnLeave[kWays])() = {}; // the code outside the file; null: leave here
    unsigned int m_nBeginEntered = 0;
};

// The process-wide engine's gate; hidden, so that a call reaches it
// directly.
[[gnu::visibility("hidden")]] extern CCallGate g_processCalls;

} // namespace vok_gate

#endif // VOKTIMER_CALLGATE_H
