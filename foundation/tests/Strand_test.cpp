#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "foundation/qvasyncwrapper/AsioIOServiceRef.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/BasicIOService.h"
#include "foundation/qvasyncwrapper/DispatchWrapper.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/tests/TestLatch.h"

namespace
{

using qvasyncwrapper::AsioStrand;
using qvasyncwrapper::IDispatcher;
using qvtesting::TestLatch;

class StrandTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_pool->Stop();
        m_pool->DestroyIOContext();
    }

    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool = qvasyncwrapper::CreateIOService(4, {});
};

// Eight threads post to one strand at once; a handler that finds another
// one of the strand inside counts an overlap, and each poster's handlers
// must run in the order they were posted.
TEST_F(StrandTest, HandlersNeverOverlapAndKeepPostingOrderUnderEightPosters)
{
    constexpr int kPosters = 8;
    constexpr int kPerPoster = 2000;
    auto strand = std::make_shared<AsioStrand>(*m_pool);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> outOfOrder{0};
    std::vector<int> lastSeen(kPosters, -1);  // touched only on the strand
    TestLatch done;

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
    {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i)
            {
                IDispatcher::Handler handler = [&, p, i] {
                    if (inside.fetch_add(1) != 0)
                    {
                        ++overlaps;
                    }
                    if (lastSeen[p] != i - 1)
                    {
                        ++outOfOrder;
                    }
                    lastSeen[p] = i;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    done.CountUp();
                };
                if (i % 2 == 0)
                {
                    strand->Post(std::move(handler));
                }
                else
                {
                    strand->Post(static_cast<const IDispatcher::Handler&>(handler));
                }
            }
        });
    }
    for (auto& poster : posters)
    {
        poster.join();
    }
    if (!done.WaitForWhileCounting(kPosters * kPerPoster))
    {
        // The handlers still queued refer to this frame: they run out first.
        m_pool->Stop();
        FAIL() << "the strand stopped running handlers after " << done.Count();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
}

TEST_F(StrandTest, DispatchInsideRunsInlinePostInsideNeverDoes)
{
    AsioStrand strand(*m_pool);
    TestLatch done;
    std::atomic<bool> dispatchedInline{false};
    std::atomic<bool> dispatchedOnStrand{false};
    std::atomic<bool> postedInline{true};
    std::atomic<bool> postedOnStrand{false};

    strand.Post([&] {
        bool dispatched = false;
        strand.Dispatch([&] {
            dispatched = true;
            dispatchedOnStrand = strand.RunningInThisThread();
        });
        dispatchedInline = dispatched;

        bool posted = false;
        strand.Post([&] {
            posted = true;
            postedOnStrand = strand.RunningInThisThread();
            done.CountUp();
        });
        postedInline = posted;
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_TRUE(dispatchedInline);
    EXPECT_TRUE(dispatchedOnStrand);
    EXPECT_FALSE(postedInline);
    EXPECT_TRUE(postedOnStrand);
}

TEST_F(StrandTest, DispatchFromAnIdleWorkerRunsInlineFromOutsideItQueues)
{
    AsioStrand strand(*m_pool);
    TestLatch done;
    std::atomic<bool> inlineOnWorker{false};
    boost::asio::post(*m_pool->GetIOContext(), [&] {
        bool ran = false;
        strand.Dispatch([&] { ran = strand.RunningInThisThread(); });
        inlineOnWorker = ran;
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(inlineOnWorker);

    std::atomic<bool> queuedOnStrand{false};
    const auto caller = std::this_thread::get_id();
    strand.Dispatch([&] {
        queuedOnStrand = strand.RunningInThisThread() && std::this_thread::get_id() != caller;
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_TRUE(queuedOnStrand);
}

TEST_F(StrandTest, RunningInThisThreadOnlyInsideOwnHandlers)
{
    AsioStrand strand(*m_pool);
    AsioStrand other(*m_pool);
    TestLatch done;
    std::atomic<bool> seenFromOther{true};
    std::atomic<bool> seenFromOwn{false};
    other.Post([&] {
        seenFromOther = strand.RunningInThisThread();
        done.CountUp();
    });
    strand.Post([&] {
        seenFromOwn = strand.RunningInThisThread();
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_FALSE(strand.RunningInThisThread());
    EXPECT_FALSE(seenFromOther);
    EXPECT_TRUE(seenFromOwn);
    EXPECT_EQ(&strand.GetIOContext(), m_pool->GetIOContext());
    EXPECT_EQ(&strand.GetAsioStrand().context(), m_pool->GetIOContext());
}

TEST_F(StrandTest, ExceptionOfAnInlineDispatchReachesTheCaller)
{
    AsioStrand strand(*m_pool);
    TestLatch done;
    std::string caught;
    strand.Post([&] {
        try
        {
            strand.Dispatch([] { throw std::runtime_error("inline failure"); });
        }
        catch (const std::runtime_error& e)
        {
            caught = e.what();
        }
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(caught, "inline failure");
}

// A completion delivered on a plain worker reaches the handler on the
// strand; one delivered on the strand runs inline.
TEST_F(StrandTest, DispatchWrapperRunsTheCompletionOnTheStrand)
{
    auto strand = std::make_shared<AsioStrand>(*m_pool);
    TestLatch done;
    std::atomic<bool> onStrand{false};
    boost::system::error_code seenError;
    std::size_t seenBytes = 0;
    auto wrapper = qvasyncwrapper::detail::MakeDispatchWrapper(
        strand, [&](const boost::system::error_code& error, std::size_t bytes) {
            onStrand = strand->RunningInThisThread();
            seenError = error;
            seenBytes = bytes;
            done.CountUp();
        });
    boost::asio::post(*m_pool->GetIOContext(),
                      [wrapper]() mutable { wrapper(boost::asio::error::operation_aborted, 17); });
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(onStrand);
    EXPECT_EQ(seenError, boost::asio::error::operation_aborted);
    EXPECT_EQ(seenBytes, 17u);

    std::atomic<bool> ranInline{false};
    strand->Post([&] {
        bool ran = false;
        auto inlineWrapper = qvasyncwrapper::detail::MakeDispatchWrapper(
            strand, [&](const boost::system::error_code&, std::size_t) { ran = true; });
        inlineWrapper(boost::system::error_code(), 1);
        ranInline = ran;
        done.CountUp();
    });
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_TRUE(ranInline);
}

}  // namespace
