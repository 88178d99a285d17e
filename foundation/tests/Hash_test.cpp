/*
 * Checks the checksum, SHA-256 and random byte code through its public calls. Fixed inputs are
 * compared with known results, while random output can only be checked for its size, for
 * differences between draws and for the count of bytes since seeding. Tests that loop name the
 * current case with SCOPED_TRACE, so that a failure tells which one it was. The generator of the
 * main thread may have been used by an earlier test, so its count is compared with a reading taken
 * before, not with a fixed number.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/qvencrypt/CryptoHashSHA2_256.h"
#include "foundation/qvencrypt/QVAutoSeededRandomPool.h"
#include "foundation/qvencrypt/RandomBytes.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/ReseedingRandomNumberGenerator.h"
#include "foundation/qvencrypt/ThreadLocalRandomNumberGenerator.h"

namespace
{

std::string HexDigest(const qvstd::ByteArray& bytes)
{
    std::string text;
    // Two hex digits and the null that snprintf adds. A byte below 0x10 keeps its leading zero
    // (0x0a gives "0a"), so 32 bytes become 64 characters.
    char digits[3];
    for (const unsigned char b : bytes)
    {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        text += digits;
    }
    return text;
}

TEST(ComputeCrc32, KnownAnswers)
{
    struct Case
    {
        std::string input;
        std::uint32_t crc;
    };
    // The input of four zero bytes needs its explicit length: built from the literal alone, the
    // string would end at the first null and repeat the empty case.
    const Case cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"abc", 0x352441C2u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\0\0\0", 4), 0x2144DF1Cu},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("\"" + c.input + "\"");
        EXPECT_EQ(qvencrypt::ComputeCrc32(c.input.data(), c.input.size()), c.crc);
        EXPECT_EQ(qvencrypt::ComputeCrc32(c.input), c.crc);
    }
    // A null pointer is accepted with a length of 0 and gives the same result as the empty string.
    EXPECT_EQ(qvencrypt::ComputeCrc32(nullptr, 0), 0u);
}

TEST(CryptoHashSHA2_256, KnownAnswersThroughEveryUpdateForm)
{
    struct Case
    {
        std::string input;
        std::string digest;
    };
    // The third input is 56 bytes long: with the padding and the length field it no longer fits
    // one 64-byte block, so a second block is hashed.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("\"" + c.input + "\"");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.input.data());
        // The input is cut into three pieces: 56 bytes give 14, 14 and 28, while "abc" gives 0, 1
        // and 2, which also covers an update with no bytes.
        const std::size_t half = c.input.size() / 2;
        const std::size_t quarter = half / 2;

        qvencrypt::CryptoHashSHA2_256 whole;
        whole.Update(c.input);
        EXPECT_EQ(HexDigest(whole.Finalize()), c.digest);

        qvencrypt::CryptoHashSHA2_256 pieces;
        // The count comes first in this overload, but after the pointer in the third call.
        pieces.Update(quarter, bytes);
        pieces.Update(qvstd::ByteArray(bytes + quarter, half - quarter));
        pieces.Update(bytes + half, c.input.size() - half);
        std::vector<std::uint8_t> digest;
        pieces.Finalize(digest);
        EXPECT_EQ(HexDigest(qvstd::ByteArray(digest)), c.digest);
    }
}

TEST(CryptoHashSHA2_256, FinalizeFixesTheDigest)
{
    qvencrypt::CryptoHashSHA2_256 hash;
    // Finalized without an update, so this is the digest of empty input, the first row of the
    // table above.
    const qvstd::ByteArray first = hash.Finalize();
    ASSERT_EQ(first.Size(), 32u);
    EXPECT_EQ(first.Data()[0], 0xE3);
    EXPECT_EQ(first.Data()[1], 0xB0);
    EXPECT_EQ(first.Data()[2], 0xC4);
    EXPECT_EQ(first.Data()[3], 0x42);
    // An update after Finalize is accepted but no longer changes the digest.
    hash.Update(std::string("more"));
    EXPECT_EQ(hash.Finalize(), first);
}

TEST(CryptoHashSHA2_256, VerifyComparesLengthAndBytes)
{
    qvencrypt::CryptoHashSHA2_256 reference;
    reference.Update(std::string("payload"));
    const qvstd::ByteArray digest = reference.Finalize();

    struct Case
    {
        const char* name;
        qvstd::ByteArray expected;
        bool verified;
    };
    std::vector<std::uint8_t> changed = digest.ToVector();
    // Flips one bit of the last byte, which a comparison that stopped early would miss.
    changed.back() ^= 0x01;
    // The 31-byte value matches in each byte it has, so only its length can refuse it.
    const Case cases[] = {
        {"the digest", digest, true},
        {"shortened by one byte", qvstd::ByteArray(digest.Data(), 31), false},
        {"last byte changed", qvstd::ByteArray(changed), false},
        {"empty", qvstd::ByteArray(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new object for each overload, so that neither result depends on what the other Verify
        // left behind.
        qvencrypt::CryptoHashSHA2_256 hash;
        hash.Update(std::string("payload"));
        EXPECT_EQ(hash.Verify(c.expected), c.verified);
        qvencrypt::CryptoHashSHA2_256 wrapped;
        wrapped.Update(std::string("payload"));
        EXPECT_EQ(wrapped.Verify(qvstd::ByteArrayWrapper(c.expected)), c.verified);
    }
}

TEST(GenerateRandomBytes, GivesTheCountAskedForAndNewBytesEachCall)
{
    EXPECT_TRUE(qvencrypt::GenerateRandomBytes(0).IsEmpty());
    const qvstd::ByteArray first = qvencrypt::GenerateRandomBytes(16);
    const qvstd::ByteArray second = qvencrypt::GenerateRandomBytes(16);
    EXPECT_EQ(first.Size(), 16u);
    EXPECT_EQ(second.Size(), 16u);
    // Two equal draws of 16 bytes have a chance of 1 in 2^128, so this does not fail by accident.
    EXPECT_NE(first, second);
}

// Each thread draws from its own generator: a handle made on one thread and
// used on another takes the bytes of the thread that asks.
TEST(RandomSource, EachThreadDrawsFromItsOwnGenerator)
{
    qvencrypt::RandomSource source;
    auto generator = source.CreateGenerator();
    std::vector<std::uint8_t> mine(32);
    generator->GenerateBlock(mine.data(), mine.size());
    const std::uint64_t mineBefore =
        qvencrypt::ThreadLocalRandomNumberGenerator::ThisThreadGenerator().GetBytesSinceSeeding();

    std::vector<std::uint8_t> theirs(32);
    std::uint64_t theirCount = 0;
    std::thread other([&] {
        generator->GenerateBlock(theirs.data(), theirs.size());
        theirCount = qvencrypt::ThreadLocalRandomNumberGenerator::ThisThreadGenerator().GetBytesSinceSeeding();
    });
    // The join must come before theirs and theirCount are read, or the two threads would race on
    // them.
    other.join();

    EXPECT_NE(mine, theirs);
    // Exactly 32, because the new thread's generator had given out nothing before.
    EXPECT_EQ(theirCount, 32u);
    EXPECT_EQ(qvencrypt::ThreadLocalRandomNumberGenerator::ThisThreadGenerator().GetBytesSinceSeeding(), mineBefore);
}

// Reseeding happens before a request that would take the count above
// 104857600 bytes, not at exactly that count.
TEST(ReseedingRandomNumberGenerator, ReseedsBeforeExceedingOneHundredMebibytes)
{
    // 1 << 20 is 1048576, and 100 times that is the limit of 104857600.
    constexpr std::size_t kMiB = 1 << 20;
    std::vector<std::uint8_t> buffer(100 * kMiB);

    qvencrypt::ReseedingRandomNumberGenerator split;
    split.GenerateBlock(buffer.data(), 60 * kMiB);
    EXPECT_EQ(split.GetBytesSinceSeeding(), 60 * kMiB);
    split.GenerateBlock(buffer.data(), 50 * kMiB);
    // 60 + 50 would be 110 MiB, so the count restarts at 0 and then takes the 50.
    EXPECT_EQ(split.GetBytesSinceSeeding(), 50 * kMiB) << "no reseed before the second request";

    qvencrypt::ReseedingRandomNumberGenerator whole;
    whole.GenerateBlock(buffer.data(), 100 * kMiB);
    EXPECT_EQ(whole.GetBytesSinceSeeding(), 100 * kMiB) << "reseeded at exactly the limit";
    whole.GenerateBlock(buffer.data(), 1);
    // One byte more would make 104857601, so the reseed comes first and only this byte is counted.
    EXPECT_EQ(whole.GetBytesSinceSeeding(), 1u);
}

TEST(QVAutoSeededRandomPool, TwoPoolsGiveDifferentBytes)
{
    for (const bool blocking : {false, true})
    {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        // Both pools get the same arguments, so only their seeding can make the bytes differ.
        qvencrypt::QVAutoSeededRandomPool first(blocking, 32);
        qvencrypt::QVAutoSeededRandomPool second(blocking, 32);
        std::vector<std::uint8_t> a(16);
        std::vector<std::uint8_t> b(16);
        first.GenerateBlock(a.data(), a.size());
        second.GenerateBlock(b.data(), b.size());
        EXPECT_NE(a, b);
    }
}

}  // namespace
