// callgate.cpp - the gate's way out and the end's wait for the calls in
// flight (callgate.h).
#include "internal/callgate.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace vok_gate {

CCallGate g_processCalls;

namespace {

// The way out, for each target, a function that returns its argument: the
// address of the count, from a literal at kLiteral, then an atomic
// subtract of 1 with release order, and the return. Only registers that a
// callee may clobber are used.
#if defined(__x86_64__)
// mov kLiteral(%rip), %r11; lock subl $1, (%r11); mov %rdi, %rax; ret
constexpr unsigned char kCode[] = {0x4C, 0x8B, 0x1D, 0x09, 0x00, 0x00, 0x00, 0xF0,
                                   0x41, 0x83, 0x2B, 0x01, 0x48, 0x89, 0xF8, 0xC3};
constexpr std::size_t kLiteral = 16;
#elif defined(__aarch64__)
// The argument is in x0 already.
// ldr x16, kLiteral; 1: ldxr w17, [x16]; sub w17, w17, #1;
// stlxr w15, w17, [x16]; cbnz w15, 1b; ret
constexpr std::uint32_t kCode[] = {0x58000110, 0x885F7E11, 0x51000631, 0x880FFE11, 0x35FFFFAF, 0xD65F03C0};
constexpr std::size_t kLiteral = 32;
#elif defined(__arm__)
// In the ARM state, which a call through a pointer with bit 0 clear enters
// from Thumb code too; the argument is in r0 already.
// dmb ish; ldr r12, kLiteral; 1: ldrex r2, [r12]; sub r2, r2, #1;
// strex r3, r2, [r12]; cmp r3, #0; bne 1b; bx lr
constexpr std::uint32_t kCode[] = {0xF57FF05B, 0xE59FC018, 0xE19C2F9F, 0xE2422001,
                                   0xE18C3F92, 0xE3530000, 0x1AFFFFFA, 0xE12FFF1E};
constexpr std::size_t kLiteral = 36;
#endif

constexpr std::size_t kCodeStride = 64; // one way out for each Way

long long MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Pause()
{
    const timespec tsPause = {0, 100000};
    nanosleep(&tsPause, nullptr);
}

} // namespace

// Counted late before the early count is given back, so that the call is
// always in one of the two.
void CCallGate::EnterLate()
{
    m_pnWord[kLate].fetch_add(1, std::memory_order_acquire);
    m_pnWord[kEarly].fetch_sub(1, std::memory_order_relaxed);
}

// Two pages, never unmapped: the code, read-only once written, and the
// counts. At most the two pages of each load outlive the file.
void CCallGate::Load()
{
#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__)
    const long nPage = sysconf(_SC_PAGESIZE);
    if (nPage <= 0)
        return;
    const std::size_t nSize = static_cast<std::size_t>(nPage);
    void* const pPages = mmap(nullptr, 2 * nSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pPages == MAP_FAILED)
        return;
    unsigned char* const pCode = static_cast<unsigned char*>(pPages);
    auto* const pnWords = new (pCode + nSize) std::atomic<unsigned int>[kWays]();
    for (int way = kEarly; way < kWays; ++way) {
        unsigned char* const pWay = pCode + static_cast<std::size_t>(way) * kCodeStride;
        const std::uintptr_t nWordAddress = reinterpret_cast<std::uintptr_t>(&pnWords[way]);
        std::memcpy(pWay, kCode, sizeof kCode);
        std::memcpy(pWay + kLiteral, &nWordAddress, sizeof nWordAddress);
    }
    if (mprotect(pCode, nSize, PROT_READ | PROT_EXEC) != 0) {
        munmap(pPages, 2 * nSize);
        return;
    }
    __builtin___clear_cache(reinterpret_cast<char*>(pCode), reinterpret_cast<char*>(pCode + kWays * kCodeStride));
    m_pnWord = pnWords;
    for (int way = kEarly; way < kWays; ++way)
        m_pfnLeave[way] = reinterpret_cast<void (*)()>(pCode + static_cast<std::size_t>(way) * kCodeStride);
#endif
}

void CCallGate::Begin()
{
    m_nBeginEntered = m_pnWord[kEarly].load(std::memory_order_relaxed) >> 16;
}

// Polled rather than woken: a call that woke the end would still be in the
// library's code when the end went on.
void CCallGate::End(bool bWait)
{
    std::atomic<unsigned int>& rnEarly = m_pnWord[kEarly];
    std::atomic<unsigned int>& rnLate = m_pnWord[kLate];
    rnEarly.fetch_or(kEnded, std::memory_order_acq_rel);
    if (!bWait)
        return;
    const long long nStartMs = MonotonicMs();
    while ((rnEarly.load(std::memory_order_acquire) & kCallMask) != 0 && MonotonicMs() - nStartMs < kEndWaitMs)
        Pause();
    if ((rnEarly.load(std::memory_order_relaxed) >> 16) == m_nBeginEntered && rnLate.load() == 0)
        return;
    const long long nSettleMs = MonotonicMs();
    for (;;) {
        Pause();
        const long long nMs = MonotonicMs() - nSettleMs;
        if ((nMs >= kSettleMs && rnLate.load(std::memory_order_acquire) == 0) || nMs >= kSettleMaxMs)
            return;
    }
}

void CCallGate::ForkChild()
{
    m_pnWord[kEarly].store(m_pnWord[kEarly].load(std::memory_order_relaxed) & ~kCallMask, std::memory_order_relaxed);
    m_pnWord[kLate].store(0, std::memory_order_relaxed);
}

} // namespace vok_gate
