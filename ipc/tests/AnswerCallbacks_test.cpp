/*
 * Checks that a stored answer callback completes exactly once, whichever of answer, time-out,
 * cancellation, replacement or access denial gets to it first. Whatever completes an entry also
 * removes it from the container, so later events for its number find nothing. Manual timers hold
 * back expiries and cancelled waits until a test releases them, which makes late and overlapping
 * events repeatable. Recorders collect the results and have to outlive the container, whose
 * destruction cancels what is left. The access-denied handler works on the same container, and a
 * threaded run finally mixes these paths at random.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvclientbase/BCommandCallback.h"
#include "ipc/qvclientbase/TimedBCommandCallbackContainer.h"
#include "ipc/qvinterprocessbase/AccessDeniedHandler.h"
#include "ipc/testing/ManualTimerFactory.h"

namespace
{

using qvbcommand::BCommand;
using qvclientbase::BCommandCallback;
using qvclientbase::TimedBCommandCallbackContainer;
using Result = BCommandCallback::CallbackResult;
using qvinterprocessbase::PrivilegeHandling::AccessDeniedHandler;

// One key space for all tests, so within a test the number alone identifies an entry.
constexpr auto kSpace = TimedBCommandCallbackContainer::KeySpace::IpcClient;

// Records every completion of one callback.
struct Recorder
{
    std::mutex mutex;
    // Grows in step with answerTypes: the entries at one index belong to the same completion.
    std::vector<Result> results;
    // Tests read this without the lock, which is fine only while completions run on the test's own
    // thread.
    std::vector<std::uint8_t> answerTypes;

    // The callback keeps a plain pointer to this recorder, so the recorder must stay in place for
    // as long as the callback can be called.
    std::shared_ptr<BCommandCallback> Make(std::uint32_t mask = 1)
    {
        return std::make_shared<BCommandCallback>(
            [this](const BCommand& answer, Result result) {
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(result);
                answerTypes.push_back(answer.GetCommandType());
            },
            mask);
    }
    // A copy taken under the lock.
    std::vector<Result> Results()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
};

// Member order is part of the design: members are destroyed in reverse, so the container goes
// first and can still report its cancellations to the recorders.
class AnswerCallbacks : public testing::Test
{
protected:
    // Outlive the container, which cancels what is left when it goes.
    Recorder& NewRecorder() { return m_recorders.emplace_back(); }

    // A list, because adding an element leaves references to earlier ones valid, and tests hold
    // several at once.
    std::list<Recorder> m_recorders;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    // Has to follow m_timers, from which its initializer takes the handle.
    TimedBCommandCallbackContainer m_container{m_timers->MakeHandle()};
};

TEST(CallbackResultText, NamesEveryResult)
{
    EXPECT_EQ(qvclientbase::ResultToString(BCommandCallback::OK), "OK");
    EXPECT_EQ(qvclientbase::ResultToString(BCommandCallback::TimeOut), "time out");
    EXPECT_EQ(qvclientbase::ResultToString(BCommandCallback::Canceled), "canceled");
    EXPECT_EQ(qvclientbase::ResultToString(BCommandCallback::AccessDenied), "access denied");
    // Passed as a raw byte, since 7 is none of the named results; the number has to appear in the
    // text.
    EXPECT_EQ(qvclientbase::ResultToString(std::uint8_t{7}), "unknown result code: 7");
}

// The callback object has no guard of its own: four operations give four completions. Completing
// only once is the container's work, by removing the entry.
TEST(BCommandCallbackTest, EachOperationCallsOnceWithItsResultAndEmptyOnesDoNothing)
{
    Recorder recorder;
    auto callback = recorder.Make(0x8001);
    callback->OnTimeout();
    callback->OnCancel();
    callback->OnAccessDenied();
    callback->OnAnswer(BCommand(37, 18, nullptr));
    EXPECT_EQ(recorder.Results(), (std::vector<Result>{BCommandCallback::TimeOut, BCommandCallback::Canceled,
                                                       BCommandCallback::AccessDenied, BCommandCallback::OK}));
    // Without an answer the function still gets a command, one of type 0; only OnAnswer passes on
    // the real one with 37.
    EXPECT_EQ(recorder.answerTypes, (std::vector<std::uint8_t>{0, 0, 0, 37}));
    EXPECT_EQ(callback->GetDestinationMask(), 0x8001u);

    // With no function to call, the operations simply have to return.
    BCommandCallback empty(nullptr, 1);
    empty.OnAnswer(BCommand(1));
    empty.OnTimeout();
}

TEST_F(AnswerCallbacks, AnswerCompletesOnceAndCancelsTheTimer)
{
    Recorder& recorder = NewRecorder();
    m_container.AddCallback(kSpace, 42, recorder.Make(), 30);
    ASSERT_EQ(m_timers->LiveTimers().size(), 1u);
    // Fetched before the answer, because the test still needs the timer after the entry is gone.
    const auto timer = m_timers->LiveTimers().front();
    EXPECT_EQ(timer->LastDuration(), boost::posix_time::seconds(30));

    EXPECT_TRUE(m_container.CompleteWithAnswer(kSpace, 42, BCommand(37, 18, nullptr)));
    // The first answer removed the entry, so the same number is now unknown and the call reports
    // false.
    EXPECT_FALSE(m_container.CompleteWithAnswer(kSpace, 42, BCommand(37, 18, nullptr)));
    EXPECT_FALSE(timer->IsPending());
    // Delivers the wait that the answer cancelled. Its handler runs, but the results below must
    // still hold the one OK.
    EXPECT_EQ(m_timers->RunCancelled(), 1u);
    EXPECT_EQ(recorder.Results(), std::vector<Result>{BCommandCallback::OK});
    EXPECT_EQ(recorder.answerTypes, std::vector<std::uint8_t>{37});
}

// The opposite order: the time-out wins and removes the entry, and the answer finds nothing.
TEST_F(AnswerCallbacks, AnswerAfterTheTimeOutFindsNothing)
{
    Recorder& recorder = NewRecorder();
    m_container.AddCallback(kSpace, 7, recorder.Make(), 5);
    EXPECT_EQ(m_timers->FireAll(), 1u);
    EXPECT_FALSE(m_container.CompleteWithAnswer(kSpace, 7, BCommand(1)));
    EXPECT_EQ(recorder.Results(), std::vector<Result>{BCommandCallback::TimeOut});
    EXPECT_EQ(m_container.Size(), 0u);
}

// Zero means no limit, not an immediate expiry: the entry is stored without a timer and stays
// until something else completes it.
TEST_F(AnswerCallbacks, TimeOutOfZeroStartsNoTimer)
{
    Recorder& recorder = NewRecorder();
    m_container.AddCallback(kSpace, 7, recorder.Make(), 0);
    EXPECT_EQ(m_timers->CreatedCount(), 0u);
    EXPECT_EQ(m_container.Size(), 1u);
    EXPECT_TRUE(recorder.Results().empty());
}

// A null callback is dropped before a timer is created, so no wait is left without an entry.
TEST_F(AnswerCallbacks, NullCallbackIsIgnored)
{
    m_container.AddCallback(kSpace, 7, nullptr, 5);
    EXPECT_EQ(m_container.Size(), 0u);
    EXPECT_EQ(m_timers->CreatedCount(), 0u);
}

TEST_F(AnswerCallbacks, ReplacedEntryCompletesAsCanceledAndItsLateTimeOutHitsNothing)
{
    Recorder& first = NewRecorder();
    Recorder& second = NewRecorder();
    m_container.AddCallback(kSpace, 9, first.Make(), 5);
    // Taken while it is the only live timer; after the second add, front() might be another one.
    const auto firstTimer = m_timers->LiveTimers().front();
    // Adding under a number in use completes the old callback as Canceled before the call returns.
    m_container.AddCallback(kSpace, 9, second.Make(), 5);
    EXPECT_EQ(first.Results(), std::vector<Result>{BCommandCallback::Canceled});
    EXPECT_TRUE(second.Results().empty());

    // The first timer's wait was cancelled; even a late success of it must
    // not time out the new entry.
    m_timers->RunCancelled();
    EXPECT_TRUE(second.Results().empty());
    EXPECT_EQ(m_container.Size(), 1u);
    // The replacement is a full entry and can still be answered.
    EXPECT_TRUE(m_container.CompleteWithAnswer(kSpace, 9, BCommand(2)));
    EXPECT_EQ(second.Results(), std::vector<Result>{BCommandCallback::OK});
}

// The harder variant of the test above: the expiry was already taken from the timer, so cancelling
// the timer can no longer stop it.
TEST_F(AnswerCallbacks, TimeOutThatAlreadyFiredDoesNotHitAReplacement)
{
    Recorder& first = NewRecorder();
    m_container.AddCallback(kSpace, 9, first.Make(), 5);
    // The timer expired and its handler is on its way to a worker...
    auto stale = m_timers->LiveTimers().front()->TakePending();
    ASSERT_EQ(stale.size(), 1u);
    // ...when the entry is replaced under the same number.
    Recorder& second = NewRecorder();
    // Added without a time-out, so a TimeOut result here could only come from the stale handler.
    m_container.AddCallback(kSpace, 9, second.Make(), 0);
    // A default error code means success, as for a real expiry. The handler therefore cannot learn
    // from the code that it is outdated; it has to notice that the entry under 9 is no longer its
    // own.
    stale.front()(boost::system::error_code());
    EXPECT_EQ(first.Results(), std::vector<Result>{BCommandCallback::Canceled});
    EXPECT_TRUE(second.Results().empty());
    EXPECT_EQ(m_container.Size(), 1u);
}

// One common bit is enough. Against 0x1, mask 0x5 shares a bit and is cancelled, while 0x4 shares
// none and stays as the one entry left.
TEST_F(AnswerCallbacks, CancelForProcessesTouchesOnlyMatchingMasks)
{
    Recorder& toService = NewRecorder();
    Recorder& toOther = NewRecorder();
    Recorder& toBoth = NewRecorder();
    m_container.AddCallback(kSpace, 1, toService.Make(0x1), 0);
    m_container.AddCallback(kSpace, 2, toOther.Make(0x4), 0);
    m_container.AddCallback(kSpace, 3, toBoth.Make(0x5), 0);
    m_container.CancelCallbacksForProcesses(kSpace, 0x1);
    EXPECT_EQ(toService.Results(), std::vector<Result>{BCommandCallback::Canceled});
    EXPECT_TRUE(toOther.Results().empty());
    EXPECT_EQ(toBoth.Results(), std::vector<Result>{BCommandCallback::Canceled});
    EXPECT_EQ(m_container.Size(), 1u);
}

TEST_F(AnswerCallbacks, CancelAllCompletesEverythingAndLaterAddsAsCanceled)
{
    Recorder& pending = NewRecorder();
    Recorder& late = NewRecorder();
    m_container.AddCallback(kSpace, 1, pending.Make(), 5);
    // Also closes the container for good, as the next add shows.
    m_container.CancelAll();
    EXPECT_EQ(pending.Results(), std::vector<Result>{BCommandCallback::Canceled});

    // Completes at once as Canceled and is not stored. The created count stays at 1, from the
    // first add, so no timer was made for it either.
    m_container.AddCallback(kSpace, 2, late.Make(), 5);
    EXPECT_EQ(late.Results(), std::vector<Result>{BCommandCallback::Canceled});
    EXPECT_EQ(m_container.Size(), 0u);
    EXPECT_EQ(m_timers->CreatedCount(), 1u);
}

// The completion calls back into the container, so it must not run under a lock that AddCallback
// needs, or this test would hang.
TEST_F(AnswerCallbacks, CallbackMayAddANewCallbackFromInside)
{
    Recorder& inner = NewRecorder();
    auto outer = std::make_shared<BCommandCallback>(
        [&](const BCommand&, Result) { m_container.AddCallback(kSpace, 100, inner.Make(), 0); }, 1);
    m_container.AddCallback(kSpace, 99, outer, 0);
    EXPECT_TRUE(m_container.CompleteWithAnswer(kSpace, 99, BCommand(1)));
    // Entry 99 was removed and 100 was added while it completed, which leaves one.
    EXPECT_EQ(m_container.Size(), 1u);
    EXPECT_TRUE(m_container.CompleteWithAnswer(kSpace, 100, BCommand(1)));
    EXPECT_EQ(inner.Results(), std::vector<Result>{BCommandCallback::OK});
}

// The inner scope destroys the container while its entry is pending and the timer factory lives
// on.
TEST(AnswerCallbacksLifetime, DestroyedContainerCancelsWhatIsLeftAndLateTimersDoNothing)
{
    auto timers = qvtesting::ManualTimerFactory::Create();
    Recorder recorder;
    {
        TimedBCommandCallbackContainer container(timers->MakeHandle());
        container.AddCallback(kSpace, 5, recorder.Make(), 5);
    }
    EXPECT_EQ(recorder.Results(), std::vector<Result>{BCommandCallback::Canceled});
    // Nothing is left to fire, as destruction cancelled the wait. The cancelled handler delivered
    // next runs after the container is gone and must not touch it.
    EXPECT_EQ(timers->FireAll(), 0u);
    timers->RunCancelled();
    EXPECT_EQ(recorder.Results().size(), 1u);
}

// ---- access denied -----------------------------------------------------------------

qvbcommand::BCommandPtr Denied(std::optional<std::uint32_t> number)
{
    // Builds a class 1 command 146, the type and class the handler accepts.
    auto command = std::make_shared<BCommand>(146, 1, nullptr);
    if (number)
    {
        // Parameter 1 carries the number of the command that was denied. Without a number it is
        // left out, which gives the malformed command for the edge cases.
        command->SetParamUInt32(1, *number);
    }
    return command;
}

// A denial that finds its callback completes it, stops its timer and writes nothing to the log.
TEST_F(AnswerCallbacks, AccessDeniedCompletesTheStoredCallback)
{
    qvtesting::CapturingLogSink sink;
    AccessDeniedHandler handler(&m_container);
    Recorder& recorder = NewRecorder();
    m_container.AddCallback(kSpace, 77, recorder.Make(), 5);
    const auto timer = m_timers->LiveTimers().front();
    EXPECT_TRUE(handler.HandleIpcCommand(Denied(77)));
    EXPECT_EQ(recorder.Results(), std::vector<Result>{BCommandCallback::AccessDenied});
    EXPECT_FALSE(timer->IsPending());
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST_F(AnswerCallbacks, AccessDeniedEdgeCases)
{
    AccessDeniedHandler handler(&m_container);
    Recorder& recorder = NewRecorder();
    // Stays stored through all rows; the checks after the loop show that none of them touched it.
    m_container.AddCallback(kSpace, 77, recorder.Make(), 5);
    struct Case
    {
        const char* name;
        qvbcommand::BCommandPtr command;
        // False only where the command is not a class 1 command 146. A malformed one, or one
        // without a stored callback, still counts as handled.
        bool handled;
        int level;
        const wchar_t* line;
    };
    // Holds 77, the number that is stored, but as an 8-bit value. It must be treated as missing
    // and not be widened to match.
    auto wrongWidth = Denied(std::nullopt);
    wrongWidth->SetParamUInt8(1, 77);
    const Case cases[] = {
        {"no command", nullptr, false, 300, L"AccessDeniedHandler: HandleIpcCommand called without command"},
        {"wrong type", std::make_shared<BCommand>(145, 1, nullptr), false, 300,
         L"AccessDeniedHandler: HandleIpcCommand called with wrong command"},
        {"wrong class", std::make_shared<BCommand>(146, 18, nullptr), false, 300,
         L"AccessDeniedHandler: HandleIpcCommand called with wrong command"},
        {"no parameter 1", Denied(std::nullopt), true, 300,
         L"AccessDeniedHandler: ProtocolViolation: Missing required parameter 1"},
        {"parameter 1 of the wrong width", wrongWidth, true, 300,
         L"AccessDeniedHandler: ProtocolViolation: Missing required parameter 1"},
        {"no callback stored", Denied(78), true, 200,
         L"AccessDeniedHandler: Denied command does not have a callback stored (anymore). Command number: 78"},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        EXPECT_EQ(handler.HandleIpcCommand(c.command), c.handled) << c.name;
        EXPECT_TRUE(sink.Contains(c.level, c.line)) << c.name << "\n" << sink.Dump();
        // Exactly one line, so a row cannot also log a second complaint.
        EXPECT_EQ(sink.Size(), 1u) << c.name;
    }
    EXPECT_TRUE(recorder.Results().empty());
    EXPECT_EQ(m_container.Size(), 1u);
}

// The number was valid once, so a late denial is a level 200 line and not an error; the callback
// keeps its single TimeOut.
TEST_F(AnswerCallbacks, AccessDeniedAfterTheTimeOutOnlyWarns)
{
    AccessDeniedHandler handler(&m_container);
    Recorder& recorder = NewRecorder();
    m_container.AddCallback(kSpace, 77, recorder.Make(), 5);
    m_timers->FireAll();
    qvtesting::CapturingLogSink sink;
    EXPECT_TRUE(handler.HandleIpcCommand(Denied(77)));
    EXPECT_EQ(recorder.Results(), std::vector<Result>{BCommandCallback::TimeOut});
    EXPECT_TRUE(sink.Contains(200, L"Command number: 77"));
    EXPECT_EQ(sink.Size(), 1u);
}

// ---- exactly once under stress --------------------------------------------------------

TEST(AnswerCallbacksStress, EveryCallbackCompletesExactlyOnce)
{
    // With 4000 steps each, the threads make 32000 draws over 10000 numbers, so many entries are
    // aimed at more than once.
    constexpr int kThreads = 8;
    constexpr std::uint32_t kCallbacks = 10000;
    qvtesting::CapturingLogSink quiet(1000);
    auto timers = qvtesting::ManualTimerFactory::Create();
    TimedBCommandCallbackContainer container(timers->MakeHandle());
    AccessDeniedHandler denied(&container);

    std::vector<std::atomic<int>> calls(kCallbacks);
    for (auto& count : calls)
    {
        count = 0;
    }
    for (std::uint32_t n = 0; n < kCallbacks; ++n)
    {
        // Even numbers get mask 0x1 and odd ones 0x4, so the mass cancel below can reach only the
        // odd half.
        auto callback = std::make_shared<BCommandCallback>([&calls, n](const BCommand&, Result) { ++calls[n]; },
                                                           n % 2 == 0 ? 0x1u : 0x4u);
        // Every third entry has no timer: 9 waits without limit, 10 gets ten seconds. That leaves
        // 6666 timers to fire.
        container.AddCallback(kSpace, n, callback, n % 3 == 0 ? 0 : 10);
    }
    // Taken before the threads start, so they only read the vector. It also keeps the timers alive
    // after the container has let go of them, so a thread may fire one whose entry is gone.
    std::vector<std::shared_ptr<qvtesting::ManualTimer>> liveTimers = timers->LiveTimers();

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats each thread's choices from run to run; only the
            // interleaving varies.
            std::mt19937 rng(1000 + t);
            // Spins until all threads exist, so that they overlap and the first ones do not finish
            // early.
            while (!go.load())
            {
            }
            for (int i = 0; i < 4000; ++i)
            {
                const std::uint32_t n = rng() % kCallbacks;
                switch (rng() % 6)
                {
                    case 0:
                    case 1:
                        container.CompleteWithAnswer(kSpace, n, BCommand(2));
                        break;
                    case 2:
                        denied.HandleIpcCommand(Denied(n));
                        break;
                    case 3:
                        liveTimers[rng() % liveTimers.size()]->Fire();
                        break;
                    case 4:
                        // One in fifty of these steps, as a single call ends all remaining odd
                        // entries and would leave the other paths little to race for.
                        if (rng() % 50 == 0)
                        {
                            container.CancelCallbacksForProcesses(kSpace, 0x4);
                        }
                        break;
                    default:
                        // Delivers cancelled waits while other threads still complete entries,
                        // which is where a late handler could hit twice.
                        timers->RunCancelled();
                        break;
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads)
    {
        thread.join();
    }
    // Completes the entries that no thread reached. The two timer calls after it release the
    // remaining handlers, which must not add a call.
    container.CancelAll();
    timers->FireAll();
    timers->RunCancelled();

    for (std::uint32_t n = 0; n < kCallbacks; ++n)
    {
        // Zero would mean a lost callback, two or more a repeated one.
        ASSERT_EQ(calls[n].load(), 1) << "callback " << n;
    }
}

}  // namespace
