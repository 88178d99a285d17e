// Command message: serialising and parsing a typical 20-parameter command
// and a command carrying a 1 MiB payload.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"

namespace
{

using qvbcommand::BCommand;

// Makes 20 set calls with distinct ids: 3 high ids, 6 integers, 5 strings, 5 byte arrays and one
// 64-bit value. Small values of mixed types make the cost per parameter weigh more than the
// copying of bytes, the opposite of PayloadCommand.
BCommand TwentyParameterCommand()
{
    BCommand command(61, 18, nullptr);
    command.SetParamUInt32(255, 123456789);
    command.SetParamUInt32(253, 1);
    command.SetParamUInt32(243, 0x8000);
    for (std::uint8_t id = 1; id <= 6; ++id)
    {
        command.SetParamUInt32(id, id * 1000u);
    }
    for (std::uint8_t id = 7; id <= 11; ++id)
    {
        // to_wstring promotes the 8-bit id to int, so id 7 gives the text "check result text 7"
        // and not a character with code 7.
        command.SetParamString(id, L"check result text " + std::to_wstring(id));
    }
    for (std::uint8_t id = 12; id <= 16; ++id)
    {
        command.SetParamByteArray(id, qvstd::ByteArray(48, qvstd::ByteArray::ZeroFilled));
    }
    command.SetParamInt64(17, -1);
    return command;  // 19 parameters plus the class
}

// The payload is 1 << 20 = 1048576 bytes beside two small integers, so copying dominates and the
// results can be held against BM_Memcpy1MiB.
BCommand PayloadCommand()
{
    BCommand command(37, 18, nullptr);
    command.SetParamUInt32(255, 42);
    command.SetParamInt32(1, 1);
    command.SetParamByteArray(2, qvstd::ByteArray(1 << 20, qvstd::ByteArray::ZeroFilled));
    return command;
}

// The command is built once outside the loop, while the frame is created and freed in each pass,
// so its allocation is part of the measured time.
void BM_Serialize20Params(benchmark::State& state)
{
    const BCommand command = TwentyParameterCommand();
    for (auto _ : state)
    {
        qvstd::ByteArray frame = command.Serialize();
        benchmark::DoNotOptimize(frame.Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.GetSerializedSize()));
}
BENCHMARK(BM_Serialize20Params);

void BM_Parse20Params(benchmark::State& state)
{
    const qvstd::ByteArray frame = TwentyParameterCommand().Serialize();
    for (auto _ : state)
    {
        // A new command for each pass, so no parameters from the previous parse remain; building
        // and destroying it is timed too.
        BCommand command;
        benchmark::DoNotOptimize(command.TryDeserialize(frame.Data(), frame.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Parse20Params);

void BM_Serialize1MiB(benchmark::State& state)
{
    const BCommand command = PayloadCommand();
    for (auto _ : state)
    {
        qvstd::ByteArray frame = command.Serialize();
        benchmark::DoNotOptimize(frame.Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.GetSerializedSize()));
}
BENCHMARK(BM_Serialize1MiB);

void BM_Parse1MiB(benchmark::State& state)
{
    const qvstd::ByteArray frame = PayloadCommand().Serialize();
    for (auto _ : state)
    {
        BCommand command;
        benchmark::DoNotOptimize(command.TryDeserialize(frame.Data(), frame.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Parse1MiB);

// Parses the same frame as BM_Parse1MiB, but through Deserialize, so the two entry points can be
// compared directly. The parameter count is read afterwards to give the optimiser a result it must
// keep.
void BM_ParseStrict1MiB(benchmark::State& state)
{
    const qvstd::ByteArray frame = PayloadCommand().Serialize();
    for (auto _ : state)
    {
        BCommand command;
        command.Deserialize(reinterpret_cast<const char*>(frame.Data()), frame.size());
        benchmark::DoNotOptimize(command.GetParamCount());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseStrict1MiB);

// The floor for parsing: one plain copy of the same 1 MiB.
void BM_Memcpy1MiB(benchmark::State& state)
{
    // Copies the whole serialised frame and not just the payload, so the byte count equals that of
    // the parse benchmarks and the rates compare like for like.
    const qvstd::ByteArray frame = PayloadCommand().Serialize();
    for (auto _ : state)
    {
        qvstd::ByteArray copy(frame.Data(), frame.size());
        benchmark::DoNotOptimize(copy.Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace
