#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"

namespace
{

using qvbcommand::BCommand;

// Valid frames to mutate: a spread of shapes (none, short, long, empty and
// list values, reserved ids).
std::vector<std::vector<std::uint8_t>> SeedFrames()
{
    std::vector<std::vector<std::uint8_t>> seeds;
    const auto add = [&seeds](const BCommand& command) {
        const qvstd::ByteArray frame = command.Serialize();
        seeds.emplace_back(frame.begin(), frame.end());
    };
    add(BCommand());
    add(BCommand(61, 18, nullptr));
    {
        BCommand c(37, 18, nullptr);
        c.SetParamUInt32(255, 123456);
        c.SetParamUInt32(250, 42);
        c.SetParamData(1, "a long value of more than eight bytes", 37);
        c.SetParamEmpty(2);
        c.SetParamString(3, L"text");
        c.SetParamVectorOfUtf8String(4, {"x", "", "yz"});
        add(c);
    }
    {
        BCommand c(5);
        for (int id = 0; id < 40; ++id)
        {
            c.SetParamUInt8(static_cast<std::uint8_t>(id * 6), static_cast<std::uint8_t>(id));
        }
        add(c);
    }
    {
        BCommand c(9);
        c.SetParamByteArray(7, qvstd::ByteArray(300, qvstd::ByteArray::ZeroFilled));
        c.SetParamInt64(8, -1);
        add(c);
    }
    return seeds;
}

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
    {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::vector<std::uint8_t> Mutated(std::vector<std::uint8_t> bytes, std::mt19937& rng)
{
    const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int steps = 1 + static_cast<int>(pick(4));
    for (int s = 0; s < steps; ++s)
    {
        switch (pick(8))
        {
            case 0:  // flip a bit
                if (!bytes.empty())
                {
                    bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                }
                break;
            case 1:  // truncate
                bytes.resize(bytes.empty() ? 0 : pick(bytes.size()));
                break;
            case 2:  // append junk
                for (std::size_t i = pick(20); i > 0; --i)
                {
                    bytes.push_back(static_cast<std::uint8_t>(rng()));
                }
                break;
            case 3:  // change the count byte
                if (bytes.size() > 1)
                {
                    bytes[1] = static_cast<std::uint8_t>(rng());
                }
                break;
            case 4:  // overwrite a length-sized field with a hostile length
            {
                static const std::uint32_t hostile[] = {0xFFFFFFFFu, 0xFFFFFFFBu, 0xFFFFFFF0u, 0x80000000u,
                                                        0x7FFFFFFFu, 0x00010000u, 0u,          1u};
                if (!bytes.empty())
                {
                    PutLe32(bytes, pick(bytes.size()), hostile[pick(std::size(hostile))]);
                }
                break;
            }
            case 5:  // duplicate an id byte somewhere else
                if (bytes.size() > 3)
                {
                    bytes[pick(bytes.size())] = bytes[2];
                }
                break;
            case 6:  // delete a byte
                if (!bytes.empty())
                {
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size())));
                }
                break;
            default:  // insert a byte
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size() + 1)),
                             static_cast<std::uint8_t>(rng()));
                break;
        }
    }
    return bytes;
}

std::vector<std::uint8_t> RandomBytes(std::mt19937& rng)
{
    std::vector<std::uint8_t> bytes(std::uniform_int_distribution<std::size_t>(0, 64)(rng));
    for (auto& b : bytes)
    {
        b = static_cast<std::uint8_t>(rng());
    }
    // Small counts and lengths make random input reach deeper into a frame.
    if (bytes.size() > 1 && (rng() & 1) != 0)
    {
        bytes[1] &= 0x07;
    }
    for (std::size_t at = 3; at + 4 <= bytes.size(); at += 5 + bytes[at])
    {
        if ((rng() & 3) == 0)
        {
            break;
        }
        bytes[at] &= 0x0F;
        bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
    }
    return bytes;
}

// Checks one input against both parsers. On acceptance the command must be
// exactly what was consumed: it serialises back to the same number of bytes
// and reparses from its own form to the same form. On refusal nothing may be
// left in the command.
void CheckInput(const std::vector<std::uint8_t>& input, std::size_t index)
{
    // Exact-size heap block: one byte read past the end is a sanitizer error.
    const std::size_t size = input.size();
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    if (size != 0)
    {
        std::memcpy(exact.get(), input.data(), size);
    }
    const auto context = [&] { return "input #" + std::to_string(index) + ": " + qvtesting::ToHex(input); };

    BCommand lenient(77);
    lenient.SetParamUInt32(201, 1);
    const std::uint32_t consumed = lenient.TryDeserialize(exact.get(), size);

    BCommand strict(77);
    strict.SetParamUInt32(201, 1);
    bool strictAccepted = true;
    try
    {
        strict.Deserialize(reinterpret_cast<const char*>(exact.get()), size);
    }
    catch (const qvstd::CException&)
    {
        strictAccepted = false;
    }

    ASSERT_EQ(strictAccepted, consumed != 0) << context();
    if (consumed == 0)
    {
        ASSERT_EQ(lenient.GetCommandType(), 0) << context();
        ASSERT_EQ(lenient.GetParamCount(), 0u) << context();
        ASSERT_EQ(strict.GetCommandType(), 0) << context();
        ASSERT_EQ(strict.GetParamCount(), 0u) << context();
        return;
    }

    ASSERT_LE(consumed, size) << context();
    ASSERT_EQ(lenient.GetSerializedSize(), consumed) << context();
    ASSERT_EQ(lenient.GetParamCount(), input[1]) << context();
    ASSERT_EQ(lenient.GetCommandType(), input[0]) << context();
    const qvstd::ByteArray again = lenient.Serialize();
    ASSERT_EQ(again.size(), consumed) << context();
    BCommand reparsed;
    ASSERT_TRUE(reparsed.TryDeserialize(again)) << context();
    ASSERT_TRUE(reparsed.Serialize() == again) << context();
    ASSERT_TRUE(strict.Serialize() == again) << context();

    BCommand whole;
    ASSERT_EQ(whole.TryDeserialize(qvstd::ByteArray(input.data(), size)), consumed == size) << context();
}

TEST(BCommandFuzz, ParsersNeverCrashAndNeverAcceptAPartialCommand)
{
    // Trailing-byte lines go to a sink above their level, so the loop does
    // not format 100k dumps.
    qvtesting::CapturingLogSink quiet(qvapplog::LogLevel::Critical + 1);
    std::mt19937 rng(20240611u);
    const auto seeds = SeedFrames();
    std::size_t accepted = 0;
    constexpr std::size_t kInputs = 100000;
    for (std::size_t i = 0; i < kInputs; ++i)
    {
        std::vector<std::uint8_t> input;
        if (i % 4 == 3)
        {
            input = RandomBytes(rng);
        }
        else
        {
            input = Mutated(seeds[i % seeds.size()], rng);
        }
        CheckInput(input, i);
        if (HasFatalFailure())
        {
            return;
        }
        BCommand probe;
        accepted += probe.TryDeserialize(input.data(), input.size()) != 0 ? 1 : 0;
    }
    // Both outcomes must be well represented, or the inputs test nothing.
    RecordProperty("accepted", std::to_string(accepted));
    EXPECT_GT(accepted, kInputs / 20);
    EXPECT_LT(accepted, kInputs - kInputs / 20);
}

}  // namespace
