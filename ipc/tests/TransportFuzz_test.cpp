// Seeded random inputs for the two readers of peer bytes: the frame parser
// and the routing-blob reader. Each input is checked against a small
// reference reader written straight from the formats, so besides "no crash"
// (the sanitizers watch that) no partly parsed command may ever come out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbcommand/IPCParameterImpl.h"
#include "ipc/qvhelper/RoutingBlob.h"
#include "ipc/qvprocessconnector/IpcStructParser.h"

namespace
{

using Bytes = std::vector<std::uint8_t>;
using qvbcommand::BCommand;
using qvprocessconnector::IpcStructParser;
using qvtesting::ToHex;

constexpr int kInputs = 100000;
// A fixed seed lets a failing input be reached again from its printed number. Both tests take all
// their randomness from one running generator, so adding or removing a single draw changes every
// input after it.
constexpr std::uint32_t kSeed = 20240611;
// Given to both the reference splitter and the real parser, so they refuse at the same length.
// Generated commands stay far below it: at most 2 + 4 * (5 + 11) = 66 bytes. Lengths above the
// limit therefore come only from the corruption steps.
constexpr std::uint32_t kMaxPayload = 300;

// ---- reference readers -----------------------------------------------------------

struct RefCommand
{
    std::uint8_t type = 0;
    // Being sorted by id, the map makes Serialised() write parameters in ascending id order
    // whatever their order in the input. The comparison with BCommand::Serialize() depends on that
    // order.
    std::map<std::uint8_t, Bytes> params;
    // Bytes consumed, which can be fewer than were offered. The frame splitter ignores the
    // difference, while the blob reader insists that there is none.
    std::size_t used = 0;
};

// The caller must have checked that four bytes are there. Each byte is widened before shifting,
// because a promoted int shifted by 24 could run into the sign bit.
std::uint32_t Le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The command at the start of the bytes, when one is there in full.
std::optional<RefCommand> RefParseCommand(const std::uint8_t* data, std::size_t length)
{
    if (length < 2)
    {
        return std::nullopt;
    }
    RefCommand command;
    command.type = data[0];
    const std::size_t count = data[1];
    std::size_t pos = 2;
    for (std::size_t i = 0; i < count; ++i)
    {
        // pos never exceeds length, so the unsigned subtraction cannot wrap. The five bytes are
        // one for the id and four for the value length.
        if (length - pos < 5)
        {
            return std::nullopt;
        }
        const std::uint8_t id = data[pos];
        const std::uint32_t valueLength = Le32(data + pos + 1);
        pos += 5;
        // Comparing with the remaining bytes avoids a sum such as pos + valueLength that could
        // wrap for a huge length. A repeated id rejects the whole command.
        if (valueLength > length - pos || command.params.count(id) != 0)
        {
            return std::nullopt;
        }
        command.params[id] = Bytes(data + pos, data + pos + valueLength);
        pos += valueLength;
    }
    command.used = pos;
    return command;
}

// Rebuilds the wire form for byte comparison. Type 7 with parameter 3 holding AA BB becomes 07 01
// 03 02 00 00 00 AA BB.
Bytes Serialised(const RefCommand& command)
{
    Bytes out{command.type, static_cast<std::uint8_t>(command.params.size())};
    for (const auto& [id, value] : command.params)
    {
        out.push_back(id);
        for (int i = 0; i < 4; ++i)
        {
            out.push_back(static_cast<std::uint8_t>(value.size() >> (8 * i)));
        }
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

struct RefFrames
{
    std::vector<Bytes> commands;
    int dropped = 0;
    bool refused = false;
};

// Splits a complete stream into the outcomes the incremental parser should report. For 08 00 01 00
// 02 00 00 00 05 00 the header size is 8 and the payload length 2, giving one command of type 5
// without parameters. Bytes 2 and 3 of the header are not checked.
RefFrames RefSplitFrames(const Bytes& stream)
{
    RefFrames result;
    std::size_t pos = 0;
    for (;;)
    {
        if (stream.size() - pos < 2)
        {
            return result;
        }
        // Judged as soon as two bytes exist, so a stream ending right after a wrong size counts as
        // refused, not as incomplete.
        if ((stream[pos] | stream[pos + 1] << 8) != 8)
        {
            result.refused = true;
            return result;
        }
        if (stream.size() - pos < 8)
        {
            return result;
        }
        const std::uint32_t length = Le32(stream.data() + pos + 4);
        // This must come before the wait for the payload; otherwise an oversized length at the end
        // of a stream would look like a frame still arriving.
        if (length > kMaxPayload)
        {
            result.refused = true;
            return result;
        }
        if (stream.size() - pos - 8 < length)
        {
            return result;
        }
        const std::uint8_t* payload = stream.data() + pos + 8;
        // An empty payload counts as a command of type 0 with no parameters, although
        // RefParseCommand() would reject anything under two bytes.
        if (length == 0)
        {
            result.commands.push_back(Bytes{0, 0});
        }
        else if (auto command = RefParseCommand(payload, length))
        {
            // Bytes left over after a whole command are tolerated here; command->used is not
            // compared with length.
            result.commands.push_back(Serialised(*command));
        }
        else
        {
            ++result.dropped;
        }
        // A dropped payload is stepped over like a good one, so the next frame is still read from
        // its proper start.
        pos += 8 + length;
    }
}

// ---- generators ----------------------------------------------------------------

Bytes RandomCommand(std::mt19937& rng)
{
    BCommand command(static_cast<std::uint8_t>(rng()));
    const int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i)
    {
        Bytes value(rng() % 12, static_cast<std::uint8_t>(rng()));
        if (value.empty())
        {
            command.SetParamEmpty(static_cast<std::uint8_t>(rng()));
        }
        else
        {
            command.SetParamData(static_cast<std::uint8_t>(rng()), value.data(), value.size());
        }
    }
    return command.Serialize().ToVector();
}

void Mutate(std::mt19937& rng, Bytes& bytes)
{
    // Guards the modulo operations below against a size of zero.
    if (bytes.empty())
    {
        return;
    }
    switch (rng() % 5)
    {
        case 0:
            bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
            break;
        case 1:
            // The new size is always smaller than the old one and may be zero.
            bytes.resize(rng() % bytes.size());
            break;
        case 2:
            bytes.push_back(static_cast<std::uint8_t>(rng()));
            break;
        case 3:
            bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        default:
            break;
    }
}

Bytes RandomFrameStream(std::mt19937& rng)
{
    Bytes stream;
    const int frames = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < frames; ++f)
    {
        Bytes payload = RandomCommand(rng);
        if (rng() % 3 == 0)
        {
            Mutate(rng, payload);
        }
        std::uint32_t length = static_cast<std::uint32_t>(payload.size());
        if (rng() % 10 == 0)
        {
            // A draw of 0 gives 0 - 1, which wraps to 0xFFFFFFFF, and adding that subtracts one.
            // With a payload already cut to nothing, the length itself becomes 0xFFFFFFFF and is
            // over the limit. One too many swallows the next header's 08, so the following size
            // reads 00 01, or 256, and is refused.
            length += static_cast<std::uint32_t>(rng() % 3) - 1;  // off by one either way
        }
        if (rng() % 50 == 0)
        {
            length = static_cast<std::uint32_t>(rng());
        }
        Bytes header{8, 0, 1, 0};
        for (int i = 0; i < 4; ++i)
        {
            header.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
        if (rng() % 40 == 0)
        {
            // Mutation can also shorten or lengthen the header, shifting everything behind it.
            Mutate(rng, header);
        }
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    if (rng() % 8 == 0)
    {
        Mutate(rng, stream);
    }
    return stream;
}

// ---- frame parser --------------------------------------------------------------

TEST(TransportFuzz, FrameParserAcceptsOnlyWholeCommands)
{
    // Parse errors are expected here by the thousand; keep them out of the log.
    qvtesting::CapturingLogSink quiet(1000);
    std::mt19937 rng(kSeed);
    qvdatacompression::StreamDataBase buffer(false, 0);
    std::size_t commands = 0;
    int dropped = 0;
    int refused = 0;
    for (int input = 0; input < kInputs; ++input)
    {
        const Bytes stream = RandomFrameStream(rng);
        const RefFrames expected = RefSplitFrames(stream);

        // A new parser and a cleared buffer keep a half-read frame or a refusal from carrying over
        // into the next input.
        IpcStructParser parser(kMaxPayload);
        buffer.Clear();
        RefFrames actual;
        std::size_t pos = 0;
        while (pos < stream.size() && !actual.refused)
        {
            // Pieces of 1 to 24 bytes split headers and payloads at arbitrary points, so the
            // parser has to resume, while the reference sees the stream whole.
            const std::size_t piece = std::min<std::size_t>(1 + rng() % 24, stream.size() - pos);
            buffer.Write(stream.data() + pos, piece);
            pos += piece;
            // One piece can complete several frames, so the parser is called until it reports
            // neither a command nor a dropped payload. Any other result means refusal or a need
            // for more bytes.
            for (;;)
            {
                const auto result = parser.ParseIpcStruct(buffer);
                if (result == IpcStructParser::CommandReady)
                {
                    const auto command = parser.TakeCommand();
                    ASSERT_NE(command, nullptr);
                    actual.commands.push_back(command->Serialize().ToVector());
                }
                else if (result == IpcStructParser::PayloadDropped)
                {
                    ++actual.dropped;
                }
                else
                {
                    actual.refused = result == IpcStructParser::Refused;
                    break;
                }
            }
        }
        ASSERT_EQ(actual.commands, expected.commands) << "input " << input << ": " << ToHex(stream);
        ASSERT_EQ(actual.dropped, expected.dropped) << "input " << input << ": " << ToHex(stream);
        ASSERT_EQ(actual.refused, expected.refused) << "input " << input << ": " << ToHex(stream);
        commands += actual.commands.size();
        dropped += actual.dropped;
        refused += actual.refused ? 1 : 0;
    }
    // The inputs reach every outcome often, not just the happy path.
    EXPECT_GT(commands, 50000u);
    // These floors fail the test if a generator change leaves an outcome rarely exercised, even
    // when both readers still agree.
    EXPECT_GT(dropped, 5000);
    EXPECT_GT(refused, 2000);
}

// ---- routing blob ----------------------------------------------------------------

struct RefBlob
{
    std::optional<std::uint64_t> pairFirst;
    std::optional<std::int32_t> pairSecond;
    std::optional<std::int32_t> value1;
    std::optional<std::uint16_t> value2;
    std::optional<std::int32_t> value3;
    std::optional<std::int32_t> value4;
    std::optional<std::int32_t> value5;
    std::optional<Bytes> nested;
};

// Walks tagged records, a later record overwriting an earlier one of the same tag. A fixed-size
// record that is cut short sets nothing, and the step past it ends the loop. For 02 34 12 01 05,
// value2 becomes 0x1234 and value1 stays unset, as only one of its four bytes is there.
RefBlob RefReadBlob(const Bytes& blob)
{
    RefBlob result;
    std::uint64_t pos = 0;
    while (pos < blob.size())
    {
        const std::uint8_t tag = blob[pos];
        const std::uint64_t left = blob.size() - pos - 1;
        const std::uint8_t* body = blob.data() + pos + 1;
        if (tag == 0)
        {
            if (left >= 8)
            {
                // The second half of the pair comes first on the wire. The first half is four
                // unsigned bytes widened to 64 bits, so FF FF FF FF gives 4294967295, not -1.
                result.pairSecond = static_cast<std::int32_t>(Le32(body));
                result.pairFirst = Le32(body + 4);
            }
            pos += 9;
        }
        else if (tag == 1 || tag == 3 || tag == 4 || tag == 5)
        {
            if (left >= 4)
            {
                const auto value = static_cast<std::int32_t>(Le32(body));
                (tag == 1   ? result.value1
                 : tag == 3 ? result.value3
                 : tag == 4 ? result.value4
                            : result.value5) = value;
            }
            pos += 5;
        }
        else if (tag == 2)
        {
            if (left >= 2)
            {
                result.value2 = static_cast<std::uint16_t>(body[0] | body[1] << 8);
            }
            pos += 3;
        }
        else if (tag == 6)
        {
            if (left < 4)
            {
                break;
            }
            // Held in 64 bits so that 4 + length cannot wrap; in 32 bits, 0xFFFFFFFF would turn
            // into 3 and pass the check below.
            const std::uint64_t length = Le32(body);
            if (left < 4 + length)
            {
                break;
            }
            const auto command = RefParseCommand(body + 4, static_cast<std::size_t>(length));
            // Unlike in a frame, the nested command must fill its length exactly. A failed one
            // leaves any earlier nested command in place, and reading goes on.
            if (command && command->used == length)
            {
                result.nested = Serialised(*command);
            }
            // Nine covers the tag, the four length bytes and four bytes after the command. Those
            // last four are not needed for the command to be accepted.
            pos += 9 + length;
        }
        else
        {
            break;
        }
    }
    return result;
}

Bytes RandomBlob(std::mt19937& rng)
{
    Bytes blob;
    const int records = static_cast<int>(rng() % 6);
    for (int r = 0; r < records; ++r)
    {
        // Tags 7 and 8 are unknown to the reader and make it stop, keeping what it has read so
        // far.
        const std::uint8_t tag = static_cast<std::uint8_t>(rng() % 9);
        blob.push_back(tag);
        if (tag == 6)
        {
            Bytes nested = RandomCommand(rng);
            if (rng() % 3 == 0)
            {
                Mutate(rng, nested);
            }
            std::uint32_t length = static_cast<std::uint32_t>(nested.size());
            if (rng() % 8 == 0)
            {
                length = static_cast<std::uint32_t>(rng() % 2 ? rng() : rng() % 40);
            }
            for (int i = 0; i < 4; ++i)
            {
                blob.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
            }
            blob.insert(blob.end(), nested.begin(), nested.end());
            blob.insert(blob.end(), 4, 0);
        }
        else
        {
            // The body size ignores the tag, so bodies come out short, exact or too long, and
            // surplus bytes are then read as further tags.
            const int size = static_cast<int>(rng() % 10);
            for (int i = 0; i < size; ++i)
            {
                blob.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
    }
    if (rng() % 4 == 0)
    {
        Mutate(rng, blob);
    }
    return blob;
}

TEST(TransportFuzz, RoutingBlobReaderNeverTakesAPartialNestedCommand)
{
    qvtesting::CapturingLogSink quiet(1000);
    std::mt19937 rng(kSeed + 1);
    int nestedTaken = 0;
    for (int input = 0; input < kInputs; ++input)
    {
        const Bytes blob = RandomBlob(rng);
        BCommand command(61, 18, nullptr);
        // An empty blob leaves the parameter unset, which also tries the reader on a command
        // without one.
        if (!blob.empty())
        {
            command.SetParamData(qvbcommand::ParamId::RoutingBlob, blob.data(), blob.size());
        }
        ASSERT_NO_THROW(qvhelper::ReadRoutingBlob(command)) << "input " << input << ": " << ToHex(blob);
        // The blob parameter must be gone after reading, however malformed its content was.
        ASSERT_FALSE(command.HasParam(qvbcommand::ParamId::RoutingBlob)) << "input " << input;

        const RefBlob expected = RefReadBlob(blob);
        const auto& nested = command.GetNestedCommand();
        // Values 4 and 5 are compared as optionals, so absent differs from zero; for the others
        // absent must read as 0. The presence check has to stay ahead of the last term, which
        // dereferences expected.nested.
        const bool same = qvbcommand::GetIPCPairFirst(command) == expected.pairFirst.value_or(0) &&
                          qvbcommand::GetIPCPairSecond(command) == expected.pairSecond.value_or(0) &&
                          qvbcommand::GetIPCValue1(command) == expected.value1.value_or(0) &&
                          qvbcommand::GetIPCValue2(command) == expected.value2.value_or(0) &&
                          qvbcommand::GetIPCValue3(command) == expected.value3.value_or(0) &&
                          qvbcommand::GetIPCValue4(command) == expected.value4 &&
                          qvbcommand::GetIPCValue5(command) == expected.value5 &&
                          (nested != nullptr) == expected.nested.has_value() &&
                          (!nested || nested->Serialize().ToVector() == *expected.nested);
        ASSERT_TRUE(same) << "input " << input << ": " << ToHex(blob);
        nestedTaken += nested ? 1 : 0;
    }
    EXPECT_GT(nestedTaken, 5000);
}

}  // namespace
