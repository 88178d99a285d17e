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
