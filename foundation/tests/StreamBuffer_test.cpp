#include <algorithm>
#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

using qvdatacompression::StreamDataBase;

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed = 0)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

TEST(StreamDataBase, FillsTheFirstBlockThenGrowsByHalfAgainOfWhatIsNeeded)
{
    StreamDataBase stream(false, 0);
    const auto first = Pattern(32768);
    stream.Write(first.data(), first.size());
    EXPECT_EQ(stream.GetCapacity(), 32768u);

    const std::uint8_t one = 0xAB;
    stream.Write(&one, 1);
    EXPECT_EQ(stream.GetCapacity(), (32768u + 1) * 3 / 2);
    EXPECT_EQ(stream.GetAvailable(), 32769u);

    std::vector<std::uint8_t> out(32769);
    ASSERT_TRUE(stream.Read(out.data(), out.size()));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    EXPECT_EQ(out.back(), one);
    EXPECT_TRUE(stream.IsEmpty());
}

TEST(StreamDataBase, MovesUnreadBytesToTheFrontInsteadOfGrowing)
{
    StreamDataBase stream(false, 0);
    const auto first = Pattern(32768, 1);
    stream.Write(first.data(), first.size());
    std::vector<std::uint8_t> consumed(30000);
    ASSERT_TRUE(stream.Read(consumed.data(), consumed.size()));

    const auto second = Pattern(10000, 2);
    stream.Write(second.data(), second.size());
    EXPECT_EQ(stream.GetCapacity(), 32768u);
    ASSERT_EQ(stream.GetAvailable(), 2768u + 10000u);

    std::vector<std::uint8_t> out(stream.GetAvailable());
    ASSERT_TRUE(stream.Read(out.data(), out.size()));
    EXPECT_TRUE(std::equal(first.begin() + 30000, first.end(), out.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 2768));
}

TEST(StreamDataBase, GrowingBeyondTheMaximumThrowsAndLeavesTheStreamAsItWas)
{
    StreamDataBase stream(true, 40000);
    const auto first = Pattern(32768, 3);
    stream.Write(first.data(), first.size());

    const std::uint8_t one = 1;
    try
    {
        stream.Write(&one, 1);
        FAIL() << "no exception";
    }
    catch (const qvstd::CException& e)
    {
        EXPECT_EQ(
            std::string(e.what()),
            "ReOrganizeBuffer(): failed to increase buffer size, maximum allowed limit is exceeded, limit: 40000");
    }
    EXPECT_EQ(stream.GetCapacity(), 32768u);
    EXPECT_EQ(stream.GetAvailable(), 32768u);
    EXPECT_EQ(stream.GetBytesIn(), 32768u);
    EXPECT_EQ(stream.GetBytesStored(), 32768u);
    std::vector<std::uint8_t> out(32768);
    ASSERT_TRUE(stream.Read(out.data(), out.size()));
    EXPECT_EQ(out, first);
}

// With a maximum that forbids growing, room made by consumed bytes is still used.
TEST(StreamDataBase, AtTheMaximumConsumedRoomIsReused)
{
    StreamDataBase stream(true, 32768);
    const auto block = Pattern(20000, 4);
    stream.Write(block.data(), block.size());
    ASSERT_TRUE(stream.Skip(5000));
    stream.Write(block.data(), 15000);
    EXPECT_EQ(stream.GetCapacity(), 32768u);
    EXPECT_EQ(stream.GetAvailable(), 30000u);
}

TEST(StreamDataBase, ReadPeekAndSkipNeedEnoughBytes)
{
    StreamDataBase stream(false, 0);
    const auto nine = Pattern(9, 5);
    stream.Write(nine.data(), nine.size());

    std::vector<std::uint8_t> out(10, 0xEE);
    EXPECT_FALSE(stream.Read(out.data(), 10));
    EXPECT_EQ(stream.GetAvailable(), 9u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(10, 0xEE));

    EXPECT_TRUE(stream.Peek(out.data(), 9));
    EXPECT_TRUE(std::equal(nine.begin(), nine.end(), out.begin()));
    EXPECT_EQ(stream.GetAvailable(), 9u);
    EXPECT_FALSE(stream.Peek(out.data(), 10));

    EXPECT_FALSE(stream.Skip(0));
    EXPECT_FALSE(stream.Skip(10));
    EXPECT_TRUE(stream.Skip(4));
    EXPECT_TRUE(stream.Read(out.data(), 5));
    EXPECT_TRUE(std::equal(nine.begin() + 4, nine.end(), out.begin()));
    EXPECT_TRUE(stream.IsEmpty());
    EXPECT_EQ(stream.GetBytesIn(), 9u);
    EXPECT_EQ(stream.GetBytesStored(), 9u);
    EXPECT_EQ(stream.GetBytesOut(), 9u);
}

TEST(StreamDataBase, EmptyWritesAndClearChangeNoCounters)
{
    StreamDataBase stream(false, 0);
    const std::uint8_t byte = 7;
    stream.Write(nullptr, 5);
    stream.Write(&byte, 0);
    stream.Flush();
    EXPECT_TRUE(stream.IsEmpty());
    EXPECT_EQ(stream.GetBytesIn(), 0u);

    stream.Write(&byte, 1, true);
    stream.Clear();
    EXPECT_TRUE(stream.IsEmpty());
    EXPECT_EQ(stream.GetBytesIn(), 1u);
    EXPECT_EQ(stream.GetBytesOut(), 0u);
    EXPECT_EQ(stream.GetCompressionType(), 0);
    EXPECT_EQ(stream.GetCompressionRatio(), 1.0);
}

TEST(StreamDataBase, ResetCompressionLogsAndClearsOnlyANonEmptyStream)
{
    qvtesting::CapturingLogSink sink;
    StreamDataBase stream(false, 0);
    stream.ResetCompression();
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();

    const std::uint8_t byte = 7;
    stream.Write(&byte, 1);
    stream.ResetCompression();
    EXPECT_TRUE(stream.IsEmpty());
    EXPECT_TRUE(
        sink.Contains(qvapplog::LogLevel::Warning, L"StreamDataBase::ResetCompression(): stream was not empty!"))
        << sink.Dump();
}

// Random writes, reads, peeks and skips against a plain queue: every byte
// comes out once, in order, however the buffer was moved or grown.
TEST(StreamDataBase, BehavesLikeAQueueUnderRandomUse)
{
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u})
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        StreamDataBase stream(false, 0);
        std::deque<std::uint8_t> model;
        std::uint8_t next = 0;
        std::uint64_t out = 0;
        for (int step = 0; step < 3000; ++step)
        {
            const int op = static_cast<int>(random() % 4);
            const std::size_t length = random() % (random() % 8 == 0 ? 50000 : 700);
            std::vector<std::uint8_t> buffer(length);
            if (op == 0)
            {
                for (auto& b : buffer)
                {
                    b = next++;
                }
                stream.Write(buffer.data(), buffer.size());
                model.insert(model.end(), buffer.begin(), buffer.end());
            }
            else
            {
                const bool enough = length <= model.size();
                bool done = false;
                if (op == 1)
                {
                    done = stream.Read(buffer.data(), length);
                }
                else if (op == 2)
                {
                    done = stream.Peek(buffer.data(), length);
                }
                else
                {
                    done = stream.Skip(length);
                }
                ASSERT_EQ(done, enough && !(op == 3 && length == 0)) << "step " << step;
                if (done && op != 3)
                {
                    ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), model.begin())) << "step " << step;
                }
                if (done && op != 2)
                {
                    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(length));
                    out += length;
                }
            }
            ASSERT_EQ(stream.GetAvailable(), model.size()) << "step " << step;
        }
        EXPECT_EQ(stream.GetBytesOut(), out);
        EXPECT_EQ(stream.GetBytesIn(), stream.GetBytesOut() + model.size());
    }
}

// A frame announced in advance takes a block of its size, not half again
// more, and the growth of the writes that bring it stops there.
TEST(StreamDataBase, ReserveTakesABlockOfExactlyTheAnnouncedSize)
{
    StreamDataBase stream(true, 1 << 20);
    const auto head = Pattern(1000, 6);
    stream.Write(head.data(), head.size());
    ASSERT_TRUE(stream.Skip(400));

    stream.Reserve(600 + 500000);
    EXPECT_EQ(stream.GetCapacity(), 600u + 500000u);
    const auto body = Pattern(500000, 7);
    for (std::size_t at = 0; at < body.size(); at += 65536)
    {
        stream.Write(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
    }
    EXPECT_EQ(stream.GetCapacity(), 600u + 500000u);

    // Room it has already: nothing changes.
    stream.Reserve(1000);
    EXPECT_EQ(stream.GetCapacity(), 600u + 500000u);

    std::vector<std::uint8_t> out(stream.GetAvailable());
    ASSERT_TRUE(stream.Read(out.data(), out.size()));
    EXPECT_TRUE(std::equal(head.begin() + 400, head.end(), out.begin()));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin() + 600));
}

TEST(StreamDataBase, ReserveBeyondTheMaximumThrowsAndLeavesTheStreamAsItWas)
{
    StreamDataBase stream(true, 40000);
    const auto bytes = Pattern(100, 8);
    stream.Write(bytes.data(), bytes.size());
    EXPECT_THROW(stream.Reserve(40001), qvstd::CException);
    EXPECT_EQ(stream.GetCapacity(), StreamDataBase::kInitialCapacity);
    stream.Reserve(40000);
    EXPECT_EQ(stream.GetCapacity(), 40000u);
    std::vector<std::uint8_t> out(100);
    ASSERT_TRUE(stream.Read(out.data(), out.size()));
    EXPECT_EQ(out, bytes);
}

// The bytes are handed over where they lie, then consumed; too few leave
// everything as it was and call nothing.
TEST(StreamDataBase, ConsumeHandsTheBytesOverInPlace)
{
    StreamDataBase stream(false, 0);
    const auto bytes = Pattern(5000, 9);
    stream.Write(bytes.data(), bytes.size());
    ASSERT_TRUE(stream.Skip(1000));

    bool called = false;
    EXPECT_FALSE(stream.Consume(4001, [&](const std::uint8_t*, std::size_t) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(stream.GetAvailable(), 4000u);

    std::uint8_t peeked = 0;
    ASSERT_TRUE(stream.Peek(&peeked, 1));
    std::vector<std::uint8_t> seen;
    const std::uint8_t* where = nullptr;
    EXPECT_TRUE(stream.Consume(3000, [&](const std::uint8_t* data, std::size_t length) {
        where = data;
        seen.assign(data, data + length);
    }));
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(*where, peeked);
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), bytes.begin() + 1000));
    EXPECT_EQ(seen.size(), 3000u);
    EXPECT_EQ(stream.GetAvailable(), 1000u);
    EXPECT_EQ(stream.GetBytesOut(), 4000u);
}

struct SpareCase
{
    const char* name;
    std::size_t capacity;  // reserved
    std::size_t unread;
    std::size_t keep;
    std::size_t capacityAfter;
};

// A block is given back only when it is larger than what the caller keeps
// and mostly empty; the unread bytes survive the move.
TEST(StreamDataBase, ReleaseSpareGivesBackOnlyAMostlyEmptyLargeBlock)
{
    const std::size_t kInitial = StreamDataBase::kInitialCapacity;
    const SpareCase cases[] = {
        {"empty large block", 4 << 20, 0, 1 << 20, kInitial},
        {"a few bytes left", 4 << 20, 100, 1 << 20, kInitial},
        {"less than a quarter left", 4 << 20, (1 << 20) - 1, 1 << 20, (1 << 20) - 1},
        {"a quarter left stays", 4 << 20, 1 << 20, 1 << 20, 4 << 20},
        {"block the caller keeps", 1 << 20, 0, 1 << 20, 1 << 20},
        {"initial block", kInitial, 0, 0, kInitial},
    };
    for (const SpareCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        StreamDataBase stream(false, 0);
        stream.Reserve(c.capacity);
        const auto bytes = Pattern(c.unread + 10, 10);
        stream.Write(bytes.data(), bytes.size());
        ASSERT_TRUE(stream.Skip(10));
        const std::size_t before = stream.GetCapacity();
        EXPECT_EQ(stream.ReleaseSpare(c.keep), before - c.capacityAfter);
        EXPECT_EQ(stream.GetCapacity(), c.capacityAfter);
        std::vector<std::uint8_t> out(c.unread);
        ASSERT_TRUE(stream.Read(out.data(), out.size()));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 10));
        EXPECT_TRUE(stream.IsEmpty());
    }
}

// The queue holds whatever mix of writes, consumes, reservations and
// releases it sees.
TEST(StreamDataBase, StaysAQueueThroughReservationsAndReleases)
{
    for (const std::uint32_t seed : {5u, 6u, 7u})
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        StreamDataBase stream(false, 0);
        std::deque<std::uint8_t> model;
        std::uint8_t next = 0;
        for (int step = 0; step < 3000; ++step)
        {
            const std::size_t length = random() % (random() % 8 == 0 ? 200000 : 700);
            switch (random() % 5)
            {
                case 0:
                case 1:
                {
                    std::vector<std::uint8_t> buffer(length);
                    for (auto& b : buffer)
                    {
                        b = next++;
                    }
                    stream.Write(buffer.data(), buffer.size());
                    model.insert(model.end(), buffer.begin(), buffer.end());
                    break;
                }
                case 2:
                {
                    std::vector<std::uint8_t> seen;
                    const bool done = stream.Consume(
                        length, [&](const std::uint8_t* data, std::size_t n) { seen.assign(data, data + n); });
                    ASSERT_EQ(done, length <= model.size()) << "step " << step;
                    if (done)
                    {
                        ASSERT_TRUE(std::equal(seen.begin(), seen.end(), model.begin())) << "step " << step;
                        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(length));
                    }
                    break;
                }
                case 3:
                    stream.Reserve(model.size() + length);
                    ASSERT_GE(stream.GetCapacity(), model.size() + length) << "step " << step;
                    break;
                default:
                    stream.ReleaseSpare(random() % 100000);
                    break;
            }
            ASSERT_EQ(stream.GetAvailable(), model.size()) << "step " << step;
            ASSERT_LE(stream.GetAvailable(), stream.GetCapacity()) << "step " << step;
        }
        std::vector<std::uint8_t> rest(model.size());
        ASSERT_TRUE(stream.Read(rest.data(), rest.size()));
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), model.begin()));
    }
}

TEST(StreamDataBase, OneThreadWritesWhileAnotherReads)
{
    StreamDataBase stream(false, 0);
    constexpr std::size_t kTotal = 4 << 20;
    std::thread writer([&] {
        std::vector<std::uint8_t> piece(1000);
        std::size_t written = 0;
        while (written < kTotal)
        {
            const std::size_t length = std::min(piece.size(), kTotal - written);
            for (std::size_t i = 0; i < length; ++i)
            {
                piece[i] = static_cast<std::uint8_t>((written + i) % 251);
            }
            stream.Write(piece.data(), length);
            written += length;
        }
    });
    std::size_t read = 0;
    std::size_t mismatches = 0;
    std::uint8_t chunk[333];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read < kTotal && std::chrono::steady_clock::now() < deadline)
    {
        const std::size_t length = std::min(sizeof(chunk), kTotal - read);
        if (!stream.Read(chunk, length))
        {
            std::this_thread::yield();
            continue;
        }
        for (std::size_t i = 0; i < length; ++i)
        {
            mismatches += chunk[i] != static_cast<std::uint8_t>((read + i) % 251);
        }
        read += length;
    }
    writer.join();
    EXPECT_EQ(read, kTotal);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
