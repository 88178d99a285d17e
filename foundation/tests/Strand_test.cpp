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
    // Outlives the handler that posts: the posted one runs after it.
    std::atomic<bool> posted{false};

    strand.Post([&] {
        bool dispatched = false;
        strand.Dispatch([&] {
            dispatched = true;
            dispatchedOnStrand = strand.RunningInThisThread();
        });
        dispatchedInline = dispatched;

        strand.Post([&] {
            posted = true;
            postedOnStrand = strand.RunningInThisThread();
            done.CountUp();
        });
        postedInline = posted.load();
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
}

// Inline from inside the strand, and from a worker while the strand is idle.
TEST_F(StrandTest, ExceptionOfAnInlineDispatchReachesTheCaller)
{
    for (const bool fromInside : {true, false})
    {
        SCOPED_TRACE(fromInside ? "inside the strand" : "on an idle worker");
        AsioStrand strand(*m_pool);
        TestLatch done;
        std::string caught;
        std::atomic<bool> ranInline{false};
        auto caller = [&] {
            bool ran = false;
            try
            {
                strand.Dispatch([&] {
                    ran = true;
                    throw std::runtime_error("inline failure");
                });
            }
            catch (const std::runtime_error& e)
            {
                caught = e.what();
            }
            ranInline = ran;
            done.CountUp();
        };
        if (fromInside)
        {
            strand.Post(caller);
        }
        else
        {
            boost::asio::post(*m_pool->GetIOContext(), caller);
        }
        ASSERT_TRUE(done.WaitFor(1));
        EXPECT_TRUE(ranInline);
        EXPECT_EQ(caught, "inline failure");
    }
}

// A handler that waits (a registration callback, a slow peer check) holds
// back its own strand only. Strands that share their state behind the
// scenes would stall unrelated components with it: a connector's close
// behind a client's busy main strand. Many strands make such sharing show.
TEST_F(StrandTest, AHandlerThatWaitsHoldsBackNoOtherStrand)
{
    // One worker waits in the held strand; the other runs everything else
    // in the order it was posted.
    const std::unique_ptr<qvasyncwrapper::BasicIOService> pool = qvasyncwrapper::CreateIOService(2, {});
    qvtesting::TestGate gate;
    TestLatch held;
    AsioStrand holder(*pool);
    holder.Post([&] {
        held.CountUp();
        gate.WaitOpen();
    });
    ASSERT_TRUE(held.WaitFor(1));

    constexpr int kStrands = 2000;
    std::vector<std::unique_ptr<AsioStrand>> others;
    std::atomic<int> ranWhileHeld{0};
    std::atomic<bool> open{false};
    TestLatch ran;
    for (int i = 0; i < kStrands; ++i)
    {
        others.push_back(std::make_unique<AsioStrand>(*pool));
        others.back()->Post([&] {
            if (!open.load())
            {
                ++ranWhileHeld;
            }
            ran.CountUp();
        });
    }
    // Posted after all of them on the free worker: once it has run, every
    // handler that was free to run has run.
    TestLatch marker;
    boost::asio::post(*pool->GetIOContext(), [&] { marker.CountUp(); });
    const bool markerRan = marker.WaitFor(1);
    const int whileHeld = ranWhileHeld.load();
    open = true;
    gate.Open();
    // The rest run once the holder lets go; the frame must outlive them.
    EXPECT_TRUE(ran.WaitForWhileCounting(kStrands));
    pool->Stop();
    pool->DestroyIOContext();
    ASSERT_TRUE(markerRan);
    EXPECT_EQ(whileHeld, kStrands) << kStrands - whileHeld << " strand(s) waited for an unrelated one";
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
