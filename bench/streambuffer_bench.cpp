// Cutting small frames out of the stream buffer as a TCP reader does: the
// input arrives in 4 KiB pieces and every complete frame is taken at once.
// The cost per byte must not depend on the total (16 MiB about 16 times
// 1 MiB). The lagging reader keeps about 28 KiB unread at all times, so the
// unread bytes are moved to the front every few writes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/qvdatacompression/StreamDataBase.h"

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

}  // namespace
