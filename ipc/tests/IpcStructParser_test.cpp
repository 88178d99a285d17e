#include "ipc/qvprocessconnector/IpcStructParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvprocessconnector/IpcFrame.h"

namespace
{

using qvbcommand::BCommand;
using qvprocessconnector::IpcStructParser;
using qvtesting::HexBytes;
using qvtesting::ToHex;

// The frame of a command of type 61, class 18 and nothing else.
constexpr const char* kFrame61 = "08 00 01 00 08 00 00 00 3D 01 FE 01 00 00 00 12";

struct ParseOutcome
{
    std::vector<std::string> commands;  // serialised, hex
    int refused = 0;
    int dropped = 0;
    // Results of every call, in order.
    std::vector<int> results;
};

// Feeds the chunks one after the other and, after each, parses until the
// parser wants more (as the connector does on every read).
ParseOutcome Feed(IpcStructParser& parser, const std::vector<std::vector<std::uint8_t>>& chunks)
{
    qvdatacompression::StreamDataBase stream(false, 0);
    ParseOutcome outcome;
    for (const auto& chunk : chunks)
    {
        stream.Write(chunk.data(), chunk.size());
        for (;;)
        {
            const IpcStructParser::Result result = parser.ParseIpcStruct(stream);
            outcome.results.push_back(result);
            if (result == IpcStructParser::CommandReady)
            {
                const qvbcommand::BCommandPtr command = parser.TakeCommand();
                outcome.commands.push_back(command ? ToHex(command->Serialize().ToVector()) : "<null>");
                continue;
            }
            if (result == IpcStructParser::PayloadDropped)
            {
                ++outcome.dropped;
                continue;
            }
            if (result == IpcStructParser::Refused)
            {
                ++outcome.refused;
            }
            break;
        }
    }
    return outcome;
}

std::vector<std::vector<std::uint8_t>> OneChunk(const std::string& hex)
{
    return {HexBytes(hex)};
}

std::vector<std::vector<std::uint8_t>> ByteByByte(const std::string& hex)
{
    std::vector<std::vector<std::uint8_t>> chunks;
    for (const std::uint8_t byte : HexBytes(hex))
    {
        chunks.push_back({byte});
    }
    return chunks;
}

// Keeps the table readable where the default limit matters.
std::uint32_t kDefaultMaxFor()
{
    return qvprocessconnector::kDefaultMaxPayloadLength;
}

struct ParserCase
{
    const char* name;
    std::uint32_t maxPayload;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::string> commands;
    int refused;
    int dropped;
};

std::vector<ParserCase> ParserCases()
{
    const std::string frame61 = kFrame61;
    const std::string cmd61 = "3D 01 FE 01 00 00 00 12";
    return {
        {"one frame whole", 1024, OneChunk(frame61), {ToHex(HexBytes(cmd61))}, 0, 0},
        {"arrival one byte at a time", 1024, ByteByByte(frame61), {ToHex(HexBytes(cmd61))}, 0, 0},
        {"two frames in one read",
         1024,
         OneChunk(frame61 + frame61),
         {ToHex(HexBytes(cmd61)), ToHex(HexBytes(cmd61))},
         0,
         0},
        {"split inside the header and inside the payload",
         1024,
         {HexBytes("08 00 01"), HexBytes("00 08 00 00 00 3D 01"), HexBytes("FE 01 00 00 00 12 08")},
         {ToHex(HexBytes(cmd61))},
         0,
         0},
        {"bad header size", 1024, OneChunk("09 00 01 00 08 00 00 00 3D 01 FE 01 00 00 00 12"), {}, 1, 0},
        {"bad header size after a good frame", 1024, OneChunk(frame61 + "07 00 01 00"), {ToHex(HexBytes(cmd61))}, 1, 0},
        {"second header field is ignored",
         1024,
         OneChunk("08 00 07 00 08 00 00 00 3D 01 FE 01 00 00 00 12"),
         {ToHex(HexBytes(cmd61))},
         0,
         0},
        {"zero-length payload is the empty command", 1024, OneChunk("08 00 01 00 00 00 00 00"), {"00 00"}, 0, 0},
        {"payload at the maximum", 8, OneChunk(frame61), {ToHex(HexBytes(cmd61))}, 0, 0},
        {"payload above the maximum", 7, OneChunk(frame61), {}, 1, 0},
        {"4 GiB length field", kDefaultMaxFor(), OneChunk("08 00 01 00 FF FF FF FF 3D 01"), {}, 1, 0},
        {"payload that is not a command is dropped, the next frame still parses",
         1024,
         OneChunk("08 00 01 00 03 00 00 00 01 01 05" + frame61),
         {ToHex(HexBytes(cmd61))},
         0,
         1},
        {"one-byte payload is dropped", 1024, OneChunk("08 00 01 00 01 00 00 00 3D"), {}, 0, 1},
        {"duplicate parameter id is dropped",
         1024,
         OneChunk("08 00 01 00 0C 00 00 00 01 02 05 00 00 00 00 05 00 00 00 00"),
         {},
         0,
         1},
        {"bytes behind the command are ignored",
         1024,
         OneChunk("08 00 01 00 04 00 00 00 3D 00 AB CD" + frame61),
         {"3D 00", ToHex(HexBytes(cmd61))},
         0,
         0},
    };
}

class ParserTable : public testing::TestWithParam<std::size_t>
{
};

TEST_P(ParserTable, YieldsExactlyTheWholeCommands)
{
    const ParserCase c = ParserCases()[GetParam()];
    qvtesting::CapturingLogSink sink;
    IpcStructParser parser(c.maxPayload);
    const ParseOutcome outcome = Feed(parser, c.chunks);
    EXPECT_EQ(outcome.commands, c.commands) << c.name;
    EXPECT_EQ(outcome.refused, c.refused) << c.name;
    EXPECT_EQ(outcome.dropped, c.dropped) << c.name;
    EXPECT_EQ(parser.IsRefused(), c.refused != 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Frames, ParserTable, testing::Range<std::size_t>(0, ParserCases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) { return std::to_string(info.param); });

TEST(IpcStructParser, OneByteAtATimeReportsNeedMoreUntilTheLastByte)
{
    IpcStructParser parser;
    const ParseOutcome outcome = Feed(parser, ByteByByte(kFrame61));
    ASSERT_EQ(outcome.results.size(), 16u + 1u);
    for (std::size_t i = 0; i + 2 < outcome.results.size(); ++i)
    {
        EXPECT_EQ(outcome.results[i], IpcStructParser::NeedMoreData) << i;
    }
    EXPECT_EQ(outcome.results[15], IpcStructParser::CommandReady);
    EXPECT_EQ(outcome.results[16], IpcStructParser::NeedMoreData);
}

TEST(IpcStructParser, RefusalIsFinal)
{
    qvtesting::CapturingLogSink sink;
    IpcStructParser parser;
    qvdatacompression::StreamDataBase stream(false, 0);
    const std::vector<std::uint8_t> bad = HexBytes("09 00 01 00");
    stream.Write(bad.data(), bad.size());
    EXPECT_EQ(parser.ParseIpcStruct(stream), IpcStructParser::Refused);
    const std::vector<std::uint8_t> good = HexBytes(kFrame61);
    stream.Write(good.data(), good.size());
    EXPECT_EQ(parser.ParseIpcStruct(stream), IpcStructParser::Refused);
    EXPECT_EQ(stream.GetAvailable(), bad.size() + good.size());
}

TEST(IpcStructParser, RefusedHeaderIsLoggedAsACappedHexDump)
{
    qvtesting::CapturingLogSink sink;
    IpcStructParser parser;
    qvdatacompression::StreamDataBase stream(false, 0);
    std::vector<std::uint8_t> bytes = HexBytes("09 00");
    const std::string injected = "\r\n2024/01/01 00:00:00.000 FAKE LINE";
    bytes.insert(bytes.end(), injected.begin(), injected.end());
    bytes.resize(1000, 'A');
    stream.Write(bytes.data(), bytes.size());
    ASSERT_EQ(parser.ParseIpcStruct(stream), IpcStructParser::Refused);

    const auto line = sink.Find(L"IpcStructParser::ParseIpcStruct() Received wrong data size=9, expected 8. Dump:\r\n");
    ASSERT_TRUE(line.has_value()) << sink.Dump();
    EXPECT_EQ(line->level, 400);
    EXPECT_NE(line->text.find(L"0000  09 00 0d 0a"), std::wstring::npos) << "dump shows hex";
    EXPECT_EQ(line->text.find(L"\nFAKE"), std::wstring::npos) << "no raw peer line breaks";
    EXPECT_EQ(line->text.find(L"\n2024/"), std::wstring::npos) << "no raw peer line breaks";
    EXPECT_NE(line->text.find(L"00f0  "), std::wstring::npos) << "256 bytes shown";
    EXPECT_EQ(line->text.find(L"0100  "), std::wstring::npos) << "no more than 256 bytes shown";
    EXPECT_NE(line->text.find(L"1000 bytes in all"), std::wstring::npos);
}

TEST(IpcStructParser, RefusedHeaderDumpIsSkippedAboveCritical)
{
    qvtesting::CapturingLogSink sink(401);
    IpcStructParser parser;
    qvdatacompression::StreamDataBase stream(false, 0);
    const std::vector<std::uint8_t> bad = HexBytes("09 00");
    stream.Write(bad.data(), bad.size());
    EXPECT_EQ(parser.ParseIpcStruct(stream), IpcStructParser::Refused);
    EXPECT_EQ(sink.Size(), 0u);
}

TEST(IpcStructParser, OversizeAndDroppedAndTrailingAreLogged)
{
    {
        qvtesting::CapturingLogSink sink;
        IpcStructParser parser(7);
        Feed(parser, OneChunk(kFrame61));
        EXPECT_TRUE(sink.Contains(300, L"payload length 8 above the maximum 7")) << sink.Dump();
    }
    {
        qvtesting::CapturingLogSink sink;
        IpcStructParser parser;
        Feed(parser, OneChunk("08 00 01 00 03 00 00 00 01 01 05"));
        EXPECT_TRUE(sink.Contains(300, L"Dropped a payload of 3 bytes that is not a command. Dump:\r\n0000  01 01 05"))
            << sink.Dump();
    }
    {
        qvtesting::CapturingLogSink sink;
        IpcStructParser parser;
        Feed(parser, OneChunk("08 00 01 00 04 00 00 00 3D 00 0D 0A"));
        EXPECT_TRUE(sink.Contains(200, L"Ignored 2 bytes behind the command CC=0 CT=61. Dump:\r\n0000  0d 0a"))
            << sink.Dump();
    }
}

TEST(BuildFrame, WritesHeaderAndPayload)
{
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(BCommand(61, 18, nullptr));
    EXPECT_EQ(ToHex(frame.ToVector()), ToHex(HexBytes(kFrame61)));
    EXPECT_EQ(ToHex(qvprocessconnector::BuildFrame(BCommand()).ToVector()), "08 00 01 00 02 00 00 00 00 00");
}

TEST(BuildFrame, RefusesCommandsAboveTheMaximum)
{
    BCommand command(1);
    command.SetParamUtf8String(1, std::string(100, 'x'));
    EXPECT_THROW(qvprocessconnector::BuildFrame(command, 106), qvstd::CException);
    EXPECT_NO_THROW(qvprocessconnector::BuildFrame(command, 107));
}

}  // namespace
