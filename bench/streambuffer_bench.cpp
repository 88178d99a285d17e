// Cutting small frames out of the stream buffer as a TCP reader does: the
// input arrives in 4 KiB pieces and every complete frame is taken at once.
// The cost per byte must not depend on the total (16 MiB about 16 times
// 1 MiB). The lagging reader keeps about 28 KiB unread at all times, so the
// unread bytes are moved to the front every few writes.
//
// A large frame through the IPC frame parser as the link reads it (64 KiB
// at a time): counters "stream" (the stream's largest block) and "held" (the
// heap in use once the command is built, the stream given back) in payloads
// of the frame; a frame costs its stream block while it arrives and the
// command's one copy once it is parsed.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "foundation/qvdatacompression/StreamDataBase.h"
#include "ipc/qvprocessconnector/IpcStructParser.h"

namespace
{

constexpr std::size_t kPiece = 4096;
constexpr std::size_t kHeader = 4;

// Frames of a 4-byte little-endian length and 8 to 71 payload bytes.
std::vector<std::uint8_t> MakeFrames(std::size_t total)
{
    std::vector<std::uint8_t> data;
    data.reserve(total + 128);
    std::uint32_t n = 0;
    while (data.size() < total)
    {
        const std::uint32_t length = 8 + (n * 37) % 64;
        for (int i = 0; i < 4; ++i)
        {
            data.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
        for (std::uint32_t i = 0; i < length; ++i)
        {
            data.push_back(static_cast<std::uint8_t>(n + i));
        }
        ++n;
    }
    return data;
}

// Takes complete frames while more than `keep` bytes are unread.
std::size_t TakeFrames(qvdatacompression::StreamDataBase& stream, std::size_t keep)
{
    std::size_t frames = 0;
    std::uint8_t header[kHeader];
    std::uint8_t payload[128];
    while (stream.GetAvailable() > keep && stream.Peek(header, kHeader))
    {
        const std::uint32_t length =
            header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
        if (stream.GetAvailable() < kHeader + length)
        {
            break;
        }
        stream.Skip(kHeader);
        stream.Read(payload, length);
        ++frames;
    }
    return frames;
}

void Parse(benchmark::State& state, std::size_t keep)
{
    const auto data = MakeFrames(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
    {
        qvdatacompression::StreamDataBase stream(true, 64u << 20);
        std::size_t frames = 0;
        for (std::size_t offset = 0; offset < data.size(); offset += kPiece)
        {
            stream.Write(data.data() + offset, std::min(kPiece, data.size() - offset));
            frames += TakeFrames(stream, keep);
        }
        frames += TakeFrames(stream, 0);
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_StreamBufferParse(benchmark::State& state)
{
    Parse(state, 0);
}
BENCHMARK(BM_StreamBufferParse)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_StreamBufferLaggingReader(benchmark::State& state)
{
    Parse(state, 28 << 10);
}
BENCHMARK(BM_StreamBufferLaggingReader)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

std::size_t HeapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Header, then a class-18 command whose parameter 1 fills the payload.
std::vector<std::uint8_t> LargeFrame(std::size_t payload)
{
    const std::size_t value = payload - (2 + 5 + 1 + 5);
    std::vector<std::uint8_t> frame{8, 0, 1, 0};
    for (int i = 0; i < 4; ++i)
    {
        frame.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
    }
    frame.insert(frame.end(), {61, 2, 1});
    for (int i = 0; i < 4; ++i)
    {
        frame.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    frame.resize(frame.size() + value, 0x5A);
    frame.insert(frame.end(), {254, 1, 0, 0, 0, 18});
    return frame;
}

void BM_LargeFrameThroughTheParser(benchmark::State& state)
{
    constexpr std::size_t kRead = 65536;
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    const auto frame = LargeFrame(payload);
    double stream = 0;
    double held = 0;
    for (auto _ : state)
    {
        qvdatacompression::StreamDataBase buffer(true, payload + 3 * kRead);
        qvprocessconnector::IpcStructParser parser(qvprocessconnector::kDefaultMaxPayloadLength, kRead);
        const std::size_t before = HeapInUse();
        std::size_t capacity = 0;
        qvbcommand::BCommandPtr command;
        for (std::size_t at = 0; at < frame.size() && !command; at += kRead)
        {
            buffer.Write(frame.data() + at, std::min(kRead, frame.size() - at));
            capacity = std::max(capacity, buffer.GetCapacity());
            if (parser.ParseIpcStruct(buffer) == qvprocessconnector::IpcStructParser::CommandReady)
            {
                command = parser.TakeCommand();
            }
        }
        const std::size_t after = HeapInUse();
        stream = static_cast<double>(capacity) / static_cast<double>(payload);
        held = static_cast<double>(after > before ? after - before : 0) / static_cast<double>(payload);
        benchmark::DoNotOptimize(command);
    }
    state.counters["stream"] = stream;
    state.counters["held"] = held;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_LargeFrameThroughTheParser)->Arg(16 << 20)->Arg(67003187)->Unit(benchmark::kMillisecond);

}  // namespace
