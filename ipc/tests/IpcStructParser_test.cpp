/*
 * Feeds hand-written and generated byte frames to the IPC frame parser and checks what comes out:
 * commands, dropped payloads or a refusal. Chunks are written into a stream, the parser is called
 * until it wants more data or refuses, and a finished command is fetched from the parser before
 * the next call. Table cases check the frame format, single tests check log lines and the finality
 * of a refusal, and a second table measures heap growth before and after authentication. The last
 * tests turn round and check the bytes that BuildFrame produces.
 */
#include "ipc/qvprocessconnector/IpcStructParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces sanitizers through __has_feature, GCC through the __SANITIZE_ macros tested
// further down. The __has_feature tests are nested because a compiler without that macro could not
// parse a call to it on the same line. Should both blocks apply, the second definition is legal
// only while its text stays identical to this one.
#define QV_TEST_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_SANITIZER_HEAP 1
#endif
#if defined(QV_TEST_SANITIZER_HEAP)
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvprocessconnector/IpcFrame.h"
#include "ipc/tests/ProtocolFrames.h"

namespace
{

using qvbcommand::BCommand;
using qvprocessconnector::IpcStructParser;
using qvtesting::HexBytes;
using qvtesting::ToHex;
using namespace qvipctest::frames;

// The frame of a command of type 61, class 18 and nothing else.
constexpr const char* kFrame61 = "08 00 01 00 08 00 00 00 3D 01 FE 01 00 00 00 12";

// What a run of Feed() produced. The results list also keeps the NeedMoreData answers, which have
// no counter of their own, so a test can check at which byte a frame became complete.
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
    // One stream serves all chunks: a frame cut short by the end of one chunk stays here and is
    // completed by the next.
    qvdatacompression::StreamDataBase stream(false, 0);
    ParseOutcome outcome;
    for (const auto& chunk : chunks)
    {
        stream.Write(chunk.data(), chunk.size());
        // A ready command or a dropped payload leaves the parser usable and the stream may hold
        // more frames, so both go round again. Two frames in one chunk give CommandReady,
        // CommandReady, NeedMoreData. NeedMoreData and Refused end the loop for this chunk; chunks
        // after a refusal are still fed, and each would add to the refused count.
        for (;;)
        {
            const IpcStructParser::Result result = parser.ParseIpcStruct(stream);
            outcome.results.push_back(result);
            if (result == IpcStructParser::CommandReady)
            {
                const qvbcommand::BCommandPtr command = parser.TakeCommand();
                // A null command becomes a visible text, so a wrong CommandReady fails the
                // comparison instead of crashing the test.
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

// Makes one chunk per byte, so the 16 bytes of kFrame61 cause 16 writes, each followed by at least
// one parse.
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

// One row of the table: the parser's payload limit, the chunks in order of arrival, and the
// commands and counts expected once all of them are fed. Each inner vector is one write to the
// stream.
struct ParserCase
{
    const char* name;
    std::uint32_t maxPayload;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::string> commands;
    int refused;
    int dropped;
};

// A frame is a two-byte header size (always 8), a two-byte field the parser ignores, a four-byte
// payload length with the low byte first, and the payload. In a payload, 3D is type 61, 01 the
// number of parameters, FE a parameter id, 01 00 00 00 its length and 12 its value, 18. The
// duplicate case names id 05 twice with length 0: 2 + 5 + 5 = 12 bytes, hence the 0C in its
// header.
std::vector<ParserCase> ParserCases()
{
    // A std::string, so that frames can be joined with +. No blank is put at the seam ("...1208
    // 00..."), so the joined cases need HexBytes to pair digits without one.
    const std::string frame61 = kFrame61;
    // The payload of kFrame61 alone. Expected values pass through HexBytes and ToHex to get the
    // same spelling that Feed() gives the parsed commands.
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

// The parameter is an index into ParserCases(), not the row itself, which keeps the test names
// short and numeric.
class ParserTable : public testing::TestWithParam<std::size_t>
{
};

TEST_P(ParserTable, YieldsExactlyTheWholeCommands)
{
    // Copies the row, because the vector returned by ParserCases() is gone at the end of this
    // statement and a reference into it would dangle.
    const ParserCase c = ParserCases()[GetParam()];
    qvtesting::CapturingLogSink sink;
    IpcStructParser parser(c.maxPayload);
    const ParseOutcome outcome = Feed(parser, c.chunks);
    EXPECT_EQ(outcome.commands, c.commands) << c.name;
    EXPECT_EQ(outcome.refused, c.refused) << c.name;
    EXPECT_EQ(outcome.dropped, c.dropped) << c.name;
    // IsRefused() has to agree with the results: it is set exactly in the cases that expect a
    // refusal, and a dropped payload must not set it.
    EXPECT_EQ(parser.IsRefused(), c.refused != 0) << c.name;
}

// The upper end of Range is exclusive, so the indices run from 0 to size - 1 and a new row is
// picked up by itself. The suffix is the index because GoogleTest allows no blanks in test names;
// the readable name is in the failure message.
INSTANTIATE_TEST_SUITE_P(Frames, ParserTable, testing::Range<std::size_t>(0, ParserCases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) { return std::to_string(info.param); });

TEST(IpcStructParser, OneByteAtATimeReportsNeedMoreUntilTheLastByte)
{
    IpcStructParser parser;
    const ParseOutcome outcome = Feed(parser, ByteByByte(kFrame61));
    // The first 15 bytes give one result each. The sixteenth gives two: the command, then
    // NeedMoreData from the extra call on the emptied stream. That makes 17, with the command at
    // index 15, and the loop below covers indices 0 to 14.
    ASSERT_EQ(outcome.results.size(), 16u + 1u);
    for (std::size_t i = 0; i + 2 < outcome.results.size(); ++i)
    {
        EXPECT_EQ(outcome.results[i], IpcStructParser::NeedMoreData) << i;
    }
    EXPECT_EQ(outcome.results[15], IpcStructParser::CommandReady);
    EXPECT_EQ(outcome.results[16], IpcStructParser::NeedMoreData);
}

// A good frame behind a bad header must not revive the parser, since after a wrong header nothing
// tells where the next frame starts.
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
    // Neither call took anything from the stream: the 4 bad bytes and the 16 good ones are all
    // still there, 20 in total.
    EXPECT_EQ(stream.GetAvailable(), bad.size() + good.size());
}

TEST(IpcStructParser, RefusedHeaderIsLoggedAsACappedHexDump)
{
    qvtesting::CapturingLogSink sink;
    IpcStructParser parser;
    qvdatacompression::StreamDataBase stream(false, 0);
    // The header size reads 9, and the rest looks like a log line of its own. It shows whether
    // bytes chosen by the peer can start a new line in the log.
    std::vector<std::uint8_t> bytes = HexBytes("09 00");
    const std::string injected = "\r\n2024/01/01 00:00:00.000 FAKE LINE";
    bytes.insert(bytes.end(), injected.begin(), injected.end());
    // Pads to 1000 bytes, well over the 256 the dump may show, so that the cap has something to
    // cut.
    bytes.resize(1000, 'A');
    stream.Write(bytes.data(), bytes.size());
    ASSERT_EQ(parser.ParseIpcStruct(stream), IpcStructParser::Refused);

    const auto line = sink.Find(L"IpcStructParser::ParseIpcStruct() Received wrong data size=9, expected 8. Dump:\r\n");
    ASSERT_TRUE(line.has_value()) << sink.Dump();
    EXPECT_EQ(line->level, 400);
    EXPECT_NE(line->text.find(L"0000  09 00 0d 0a"), std::wstring::npos) << "dump shows hex";
    EXPECT_EQ(line->text.find(L"\nFAKE"), std::wstring::npos) << "no raw peer line breaks";
    EXPECT_EQ(line->text.find(L"\n2024/"), std::wstring::npos) << "no raw peer line breaks";
    // Rows are labelled with their offset in hex and hold 16 bytes, so row 00f0 covers bytes 240
    // to 255 and is the last one allowed. A row 0100 would start at byte 256.
    EXPECT_NE(line->text.find(L"00f0  "), std::wstring::npos) << "256 bytes shown";
    EXPECT_EQ(line->text.find(L"0100  "), std::wstring::npos) << "no more than 256 bytes shown";
    EXPECT_NE(line->text.find(L"1000 bytes in all"), std::wstring::npos);
}

TEST(IpcStructParser, RefusedHeaderDumpIsSkippedAboveCritical)
{
    // The refusal is logged at level 400, so a sink that starts at 401 must stay empty while the
    // parser still refuses.
    qvtesting::CapturingLogSink sink(401);
    IpcStructParser parser;
    qvdatacompression::StreamDataBase stream(false, 0);
    // Two bytes are enough for a refusal: the header size is judged as soon as it is there,
    // without waiting for the other six header bytes.
    const std::vector<std::uint8_t> bad = HexBytes("09 00");
    stream.Write(bad.data(), bad.size());
    EXPECT_EQ(parser.ParseIpcStruct(stream), IpcStructParser::Refused);
    EXPECT_EQ(sink.Size(), 0u);
}

// Each block has its own sink and parser, so a line logged by one cannot satisfy the check of
// another. An oversize or dropped payload is logged at level 300. Surplus bytes rank lower, at
// 200, because the command in front of them is still delivered: of the payload 3D 00 0D 0A the
// command takes two bytes and two are reported.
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

// ---- what a frame costs, before and after the peer has authenticated ----

// Bytes the allocator has handed out and not got back: every copy a frame
// makes shows here, wherever it is made.
std::size_t HeapInUse()
{
#if defined(QV_TEST_SANITIZER_HEAP)
    // A sanitizer replaces the allocator, so the figures of glibc's mallinfo2 would not cover its
    // blocks and the runtime is asked instead.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // glibc counts blocks it maps directly, as it does with very large ones, in hblkhd and not in
    // uordblks. Without the second term a 16 MiB copy could go unnoticed.
    return info.uordblks + info.hblkhd;
#endif
}

// The receive stream with the heap sampled after every write and while a
// frame is being handed over, when the stream and the command built from
// it are both alive.
class SamplingStream final : public qvdatacompression::IStreamData
{
public:
    // The baseline has to be read before this object is built, so that the memory of the inner
    // stream counts as growth.
    explicit SamplingStream(std::size_t baseline) : m_baseline(baseline) {}

    void Write(const std::uint8_t* data, std::size_t length, bool flush) override
    {
        m_stream.Write(data, length, flush);
        Sample();
    }
    void Flush() override { m_stream.Flush(); }
    bool Read(std::uint8_t* out, std::size_t length) override { return m_stream.Read(out, length); }
    bool Skip(std::size_t length) override { return m_stream.Skip(length); }
    bool Peek(std::uint8_t* out, std::size_t length) const override { return m_stream.Peek(out, length); }
    bool Consume(std::size_t length, const Reader& reader) override
    {
        // The sample is taken inside the callback, after the caller's reader has run and before
        // the inner stream's Consume() returns. Sampled after the return, the payload might
        // already be released and the two copies would not be seen together.
        return m_stream.Consume(length, [&](const std::uint8_t* data, std::size_t n) {
            reader(data, n);
            Sample();
        });
    }
    void Reserve(std::size_t unread) override { m_stream.Reserve(unread); }
    std::size_t ReleaseSpare(std::size_t keep) override { return m_stream.ReleaseSpare(keep); }
    std::size_t GetAvailable() const override { return m_stream.GetAvailable(); }
    bool IsEmpty() const override { return m_stream.IsEmpty(); }
    void Clear() override { m_stream.Clear(); }
    std::uint64_t GetBytesIn() const override { return m_stream.GetBytesIn(); }
    std::uint64_t GetBytesStored() const override { return m_stream.GetBytesStored(); }
    std::uint64_t GetBytesOut() const override { return m_stream.GetBytesOut(); }
    void ResetCompression() override { m_stream.ResetCompression(); }
    int GetCompressionType() const override { return 0; }
    void SetCompressionLevel(int) override {}
    double GetCompressionRatio() const override { return 1.0; }

    std::size_t GetCapacity() const { return m_stream.GetCapacity(); }
    // Growth over the baseline, held at zero: the values are unsigned, so a peak below the
    // baseline would otherwise wrap to a huge number.
    std::size_t PeakGrowth() const { return m_peak - std::min(m_peak, m_baseline); }

    void Sample() { m_peak = std::max(m_peak, HeapInUse()); }

private:
    qvdatacompression::StreamDataBase m_stream{false, 0};
    const std::size_t m_baseline;
    std::size_t m_peak = 0;
};

using Peer = IpcStructParser::Peer;
constexpr std::size_t kRead = 65536;
// 16777216 bytes. With the 8-byte header such a frame takes 257 writes of kRead bytes, the last
// one only 8 bytes long.
constexpr std::size_t kLarge = 16u << 20;

// One row of the cost table. The results leave out NeedMoreData, since its number depends only on
// how the input is cut into reads. The allowed heap growth is copies times largestPayload plus a
// fixed slack.
struct GateCase
{
    const char* name;
    Peer peer;
    // What the peer sends; a refused frame's rest is never read.
    std::vector<std::uint8_t> input;
    std::vector<int> results;
    // Copies of its payload a frame may hold at once: the stream's and the
    // command's.
    std::size_t copies;
    std::size_t largestPayload;
};

std::vector<GateCase> GateCases()
{
    const auto auth = ServiceAuthAnswer();
    const auto registration = ServiceRegistrationAnswer();
    const auto atBound = CommandOfLength(qvprocessconnector::kMaxUnauthenticatedPayloadLength);
    // One byte more than the row above, so the pair pins the bound as inclusive: 4096 bytes pass
    // and 4097 are refused.
    const auto aboveBound = CommandOfLength(qvprocessconnector::kMaxUnauthenticatedPayloadLength + 1);
    // 63.9 MiB announced; the peer sends its first bytes.
    std::vector<std::uint8_t> hugeAuth = FrameOf(CommandBytes(45, {{9, std::vector<std::uint8_t>(16, 1)}}));
    const auto hugeLength = Le32(67003187);
    // Overwrites the length field, which starts at byte 4 behind the two 16-bit header fields.
    // 67003187 becomes 33 63 FE 03.
    std::copy(hugeLength.begin(), hugeLength.end(), hugeAuth.begin() + 4);
    hugeAuth.resize(kRead, 0xAB);
    const auto small = FrameOf(CommandOfLength(100));
    const int ready = IpcStructParser::CommandReady;
    const int refused = IpcStructParser::Refused;
    const int dropped = IpcStructParser::PayloadDropped;
    // Junk of 100 bytes is allowed one copy, because a payload must arrive whole before it can be
    // found not to be a command. Before authentication that refuses the peer and the small frame
    // behind it is never parsed; afterwards the junk is dropped and the next frame is ready. A
    // frame refused by its length alone is allowed no copy at all.
    return {
        {"authentication answer, before", Peer::NotAuthenticated, FrameOf(auth), {ready}, 2, auth.size()},
        {"registration answer, before", Peer::NotAuthenticated, FrameOf(registration), {ready}, 2, registration.size()},
        {"answer and registration in one write, before",
         Peer::NotAuthenticated,
         Concat({FrameOf(auth), FrameOf(registration)}),
         {ready, ready},
         2,
         registration.size()},
        {"a command at the bound, before", Peer::NotAuthenticated, FrameOf(atBound), {ready}, 2, atBound.size()},
        {"one byte above the bound, before", Peer::NotAuthenticated, FrameOf(aboveBound), {refused}, 0, 0},
        {"63.9 MiB authentication answer, before", Peer::NotAuthenticated, hugeAuth, {refused}, 0, 0},
        {"16 MiB command, before", Peer::NotAuthenticated, FrameOf(CommandOfLength(kLarge)), {refused}, 0, 0},
        {"junk, before", Peer::NotAuthenticated, Concat({FrameOf(JunkOfLength(100)), small}), {refused}, 1, 100},
        {"junk behind the answer, before",
         Peer::NotAuthenticated,
         Concat({FrameOf(auth), FrameOf(JunkOfLength(100)), small}),
         {ready, refused},
         2,
         auth.size()},
        {"authentication answer, after", Peer::Authenticated, FrameOf(auth), {ready}, 2, auth.size()},
        {"16 MiB command, after",
         Peer::Authenticated,
         Concat({FrameOf(CommandOfLength(kLarge)), small}),
         {ready, ready},
         2,
         kLarge},
        {"16 MiB of junk, after",
         Peer::Authenticated,
         Concat({FrameOf(JunkOfLength(kLarge)), small}),
         {dropped, ready},
         1,
         kLarge},
        {"two 16 MiB commands in a row, after",
         Peer::Authenticated,
         Concat({FrameOf(CommandOfLength(kLarge)), FrameOf(CommandOfLength(kLarge))}),
         {ready, ready},
         2,
         kLarge},
    };
}

// One table over the kinds of frame and the two states of the peer: what is
// accepted, and what the heap holds at most while a frame passes, counted by
// the allocator (so a copy anywhere counts) against the copies the frame may
// have. Refused frames are never read; a stream a large frame grew goes
// back to the kept size.
TEST(IpcStructParser, EveryFrameCostsAtMostItsCopiesBeforeAndAfterAuthentication)
{
    for (const GateCase& c : GateCases())
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        IpcStructParser parser(qvprocessconnector::kDefaultMaxPayloadLength, kRead);
        // Taken after the table, the sink and the parser exist, so the prepared inputs, which hold
        // several 16 MiB frames, do not count as growth.
        const std::size_t baseline = HeapInUse();
        SamplingStream stream(baseline);
        std::vector<int> results;
        // Hands over the input in pieces of kRead bytes, the last one shorter, and stops writing
        // once the parser has refused.
        for (std::size_t at = 0; at < c.input.size() && !parser.IsRefused(); at += kRead)
        {
            stream.Write(c.input.data() + at, std::min(kRead, c.input.size() - at), false);
            for (;;)
            {
                // The command of the previous round is already released here. If it were kept, two
                // 16 MiB commands in a row would show three copies and break the limit of two.
                const IpcStructParser::Result result = parser.ParseIpcStruct(stream, c.peer);
                if (result == IpcStructParser::NeedMoreData)
                {
                    break;
                }
                results.push_back(result);
                if (result == IpcStructParser::Refused)
                {
                    break;
                }
                // Handed on and done with, as the owner does.
                parser.TakeCommand().reset();
            }
        }
        EXPECT_EQ(results, c.results);
        // The allocator's share, a log line or two and the reads in flight.
        const std::size_t slack = 4 * kRead + (1u << 20);
        EXPECT_LE(stream.PeakGrowth(), c.copies * c.largestPayload + slack)
            << "peak " << stream.PeakGrowth() << " for payloads of " << c.largestPayload;
        // The capacity limit here is 98304 bytes: one read of 65536 and half as much again for the
        // way the buffer grows.
        if (c.copies == 0)
        {
            // No room was made for the announced payload: the stream holds
            // the one read that brought the header.
            EXPECT_LE(stream.GetCapacity(), kRead / 2 * 3);
        }
        EXPECT_LE(stream.GetCapacity(), IpcStructParser::kKeptStreamCapacity);
    }
}

// The bound before authentication leaves room over the largest message a
// main daemon sends by then, each with every field its IPC layer adds.
TEST(IpcStructParser, TheMessagesBeforeAuthenticationFitItsBoundWithRoomToSpare)
{
    // The exact sizes tie the sample messages down, so a change to them is noticed here. Eight
    // times the larger one is 1704 bytes, still below the bound of 4096.
    EXPECT_EQ(ServiceAuthAnswer().size(), 129u);
    EXPECT_EQ(ServiceRegistrationAnswer().size(), 213u);
    EXPECT_LE(8 * ServiceRegistrationAnswer().size(), qvprocessconnector::kMaxUnauthenticatedPayloadLength);
}

TEST(IpcStructParser, RefusalsBeforeAuthenticationAreLogged)
{
    {
        qvtesting::CapturingLogSink sink;
        IpcStructParser parser;
        qvdatacompression::StreamDataBase stream(false, 0);
        const auto frame = FrameOf(CommandOfLength(5000));
        stream.Write(frame.data(), frame.size());
        // The parser is built with its default limit, so it is the state passed with this call
        // that brings in the lower bound of 4096.
        EXPECT_EQ(parser.ParseIpcStruct(stream, Peer::NotAuthenticated), IpcStructParser::Refused);
        EXPECT_TRUE(sink.Contains(300, L"payload length 5000 above the maximum 4096 before the peer has authenticated"))
            << sink.Dump();
    }
    {
        qvtesting::CapturingLogSink sink;
        IpcStructParser parser;
        qvdatacompression::StreamDataBase stream(false, 0);
        // The same frame is only dropped when ParseIpcStruct() is called without a peer state, as
        // Feed() does. Before authentication it ends the parsing for good.
        const auto frame = HexBytes("08 00 01 00 03 00 00 00 01 01 05");
        stream.Write(frame.data(), frame.size());
        EXPECT_EQ(parser.ParseIpcStruct(stream, Peer::NotAuthenticated), IpcStructParser::Refused);
        EXPECT_TRUE(parser.IsRefused());
        EXPECT_TRUE(sink.Contains(300,
                                  L"Received a payload of 3 bytes that is not a command before the peer has "
                                  L"authenticated. Dump:\r\n0000  01 01 05"))
            << sink.Dump();
    }
}

TEST(BuildFrame, WritesHeaderAndPayload)
{
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(BCommand(61, 18, nullptr));
    EXPECT_EQ(ToHex(frame.ToVector()), ToHex(HexBytes(kFrame61)));
    // An empty command is written as two zero bytes with length 2. The parser also takes a payload
    // of length 0 for the same command, but BuildFrame does not write that form.
    EXPECT_EQ(ToHex(qvprocessconnector::BuildFrame(BCommand()).ToVector()), "08 00 01 00 02 00 00 00 00 00");
}

// The payload is 107 bytes: type 1, parameter count 1, parameter id 1, length field 4 and 100
// characters. So the maximum is inclusive, and it does not count the 8-byte frame header.
TEST(BuildFrame, RefusesCommandsAboveTheMaximum)
{
    BCommand command(1);
    command.SetParamUtf8String(1, std::string(100, 'x'));
    EXPECT_THROW(qvprocessconnector::BuildFrame(command, 106), qvstd::CException);
    EXPECT_NO_THROW(qvprocessconnector::BuildFrame(command, 107));
}

}  // namespace
