// CLocalMutex: creation and its type, release, locking across threads.
#include <future>
#include <memory>

#include <voktimer/mutex.h>

#include "voktest.h"

namespace {

namespace text = voktest::text;

using voktest::ExpectLines;
using voktest::StdoutCapture;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Runs call on a thread of its own and returns its result.
template <typename Call> bool OnOtherThread(Call call)
{
    return std::async(std::launch::async, call).get();
}

// Whether another thread can take the mutex now; gives it back if so.
bool FreeForOthers(CLocalMutex& mutex)
{
    return OnOtherThread([&mutex] {
        const bool taken = mutex.TryLock();
        if (taken)
            mutex.Unlock();
        return taken;
    });
}

// Whether the holder may take the mutex again: a plain mutex refuses the
// holder's TryLock, a recursive one grants it.
bool TakesHolderAgain(CLocalMutex& mutex)
{
    EXPECT_TRUE(mutex.Lock());
    const bool again = mutex.TryLock();
    if (again) {
        EXPECT_TRUE(mutex.Unlock());
    }
    EXPECT_TRUE(mutex.Unlock());
    return again;
}

// One object's life as a string of steps: 'T' Create(true), 'F'
// Create(false), 'R' Release; the object is destroyed at the end.
struct LifeCase : voktest::Named
{
    const char* steps;
    bool recursive_at_end; // checked when the last step leaves it created
    std::vector<std::string> lines_before_destruction;
    std::vector<std::string> lines_of_destruction;
};

class MutexLife : public ::testing::TestWithParam<LifeCase>
{
};

TEST_P(MutexLife, KeepsTheFirstType)
{
    const LifeCase& c = GetParam();
    StdoutCapture capture;
    {
        CLocalMutex mutex;
        bool created = false;
        for (const char* step = c.steps; *step != '\0'; ++step) {
            if (*step == 'R') {
                mutex.Release();
                created = false;
            } else {
                EXPECT_TRUE(mutex.Create(*step == 'T')) << "step " << (step - c.steps);
                created = true;
            }
        }
        if (created) {
            EXPECT_EQ(TakesHolderAgain(mutex), c.recursive_at_end);
            EXPECT_TRUE(FreeForOthers(mutex));
        }
        ExpectLines(capture, c.lines_before_destruction);
    }
    ExpectLines(capture, c.lines_of_destruction);
}

INSTANTIATE_TEST_SUITE_P(
    , MutexLife,
    ::testing::Values(LifeCase{{"NeverCreated"}, "", false, {}, {}}, LifeCase{{"ReleaseOnly"}, "RR", false, {}, {}},
                      LifeCase{{"Recursive"}, "T", true, {text::kMutexCreated}, {text::kMutexReleased}},
                      LifeCase{{"Plain"}, "F", false, {text::kMutexCreatedPlain}, {text::kMutexReleased}},
                      LifeCase{{"KeepsRecursive"}, "TF", true, {text::kMutexCreated}, {text::kMutexReleased}},
                      LifeCase{{"KeepsPlain"}, "FT", false, {text::kMutexCreatedPlain}, {text::kMutexReleased}},
                      LifeCase{{"ReleaseTwice"}, "TRR", false, {text::kMutexCreated, text::kMutexReleased}, {}},
                      LifeCase{{"PlainAfterRelease"},
                               "TRF",
                               false,
                               {text::kMutexCreated, text::kMutexReleased, text::kMutexCreatedPlain},
                               {text::kMutexReleased}},
                      LifeCase{{"RecursiveAfterRelease"},
                               "FRT",
                               true,
                               {text::kMutexCreatedPlain, text::kMutexReleased, text::kMutexCreated},
                               {text::kMutexReleased}}),
    voktest::CaseName());

TEST(Mutex, DestructionThroughTheClassPointerReleasesOnce)
{
    StdoutCapture capture;
    std::unique_ptr<CLocalMutex> mutex = std::make_unique<CLocalMutex>();
    ExpectLines(capture, {});
    ASSERT_TRUE(mutex->Create(true));
    ExpectLines(capture, {text::kMutexCreated});
    mutex.reset();
    ExpectLines(capture, {text::kMutexReleased});
}

TEST(Mutex, RecursiveHoldBlocksOtherThreadsUntilEveryLockIsUndone)
{
    StdoutCapture capture;
    CLocalMutex mutex;
    ASSERT_TRUE(mutex.Create(true));
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.Lock());
    EXPECT_FALSE(FreeForOthers(mutex));
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(FreeForOthers(mutex));
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(FreeForOthers(mutex));
    ExpectLines(capture, {text::kMutexCreated});
}

TEST(Mutex, HoldersTryLockCountsAsOneMoreLock)
{
    CLocalMutex mutex;
    ASSERT_TRUE(mutex.Create(true));
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.TryLock());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(FreeForOthers(mutex));
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(Mutex, AnotherThreadsLockWaitsForTheHolder)
{
    CLocalMutex mutex;
    ASSERT_TRUE(mutex.Create(true));
    ASSERT_TRUE(mutex.Lock());
    std::atomic<bool> released{false};
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        const bool locked = mutex.Lock();
        const bool after_release = released.load();
        mutex.Unlock();
        return locked && after_release;
    });
    // The waiter cannot get in before the holder lets go, however long it is given.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    released = true;
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(waiter.get());
}

TEST(Mutex, UnlockByAThreadThatDoesNotHoldItFails)
{
    // ThreadSanitizer reports every unlock by a non-owner, also one made on
    // purpose to see it refused; the other builds check the refusal.
    if (kThreadSanitizer)
        GTEST_SKIP() << "unlock by a non-owner is what ThreadSanitizer reports";
    StdoutCapture capture;
    CLocalMutex mutex;
    ASSERT_TRUE(mutex.Create(true));
    EXPECT_FALSE(mutex.Unlock()) << "nobody holds it";
    ASSERT_TRUE(mutex.Lock());
    EXPECT_FALSE(OnOtherThread([&mutex] { return mutex.Unlock(); }));
    EXPECT_FALSE(FreeForOthers(mutex)) << "the failed Unlock must leave the hold in place";
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(FreeForOthers(mutex));
    ExpectLines(capture, {text::kMutexCreated});
}

} // namespace
