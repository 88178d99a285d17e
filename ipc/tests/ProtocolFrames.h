#pragma once

// Frames and commands in their binary form, written byte by byte from the
// frame and command tables rather than with the codec under test, and the
// messages a main daemon sends before and while the link is authorised,
// with every field its IPC layer adds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvipctest::frames
{

// The binary forms, written from the frame and command tables rather than
// with the codec under test.
inline std::vector<std::uint8_t> Le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

struct Param
{
    std::uint8_t id;
    std::vector<std::uint8_t> value;
};

// Type, count, then id, 32-bit length and bytes, in ascending id order.
inline std::vector<std::uint8_t> CommandBytes(std::uint8_t type, const std::vector<Param>& params)
{
    std::vector<std::uint8_t> bytes{type, static_cast<std::uint8_t>(params.size())};
    for (const Param& param : params)
    {
        bytes.push_back(param.id);
        const auto length = Le32(static_cast<std::uint32_t>(param.value.size()));
        bytes.insert(bytes.end(), length.begin(), length.end());
        bytes.insert(bytes.end(), param.value.begin(), param.value.end());
    }
    return bytes;
}

// Header 08 00 01 00, payload length, payload.
inline std::vector<std::uint8_t> FrameOf(const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame{8, 0, 1, 0};
    const auto length = Le32(static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), length.begin(), length.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// UTF-16LE with its two-byte terminator.
inline std::vector<std::uint8_t> WideText(const std::string& ascii)
{
    std::vector<std::uint8_t> bytes;
    for (const char c : ascii)
    {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// What the main daemon's IPC layer adds to every command it sends: deliver
// flag, sender, routing blob with every tag but the nested command (tag 0
// pair, tags 1 to 5), answer number, destination, class, command number.
inline std::vector<Param> WithIpcFields(std::vector<Param> params, std::uint8_t commandClass)
{
    std::vector<std::uint8_t> blob{0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 0, 0, 0, 2, 9,
                                   9, 3, 1, 0, 0, 0, 4, 1, 0, 0, 0, 5, 1, 0, 0, 0};
    params.push_back({240, {0}});
    params.push_back({243, Le32(1)});
    params.push_back({247, blob});
    params.push_back({250, Le32(0xFFFFFFFFu)});
    params.push_back({253, Le32(0x8000)});
    params.push_back({254, {commandClass}});
    params.push_back({255, Le32(0xFFFFFFFEu)});
    return params;
}

// The main daemon's answer to our challenge: 10 = digest, 9 = its challenge.
inline std::vector<std::uint8_t> ServiceAuthAnswer()
{
    return CommandBytes(
        45, WithIpcFields({{9, std::vector<std::uint8_t>(16, 0xC7)}, {10, std::vector<std::uint8_t>(16, 0xD1)}}, 1));
}

// Its registration answer, every field at its longest.
inline std::vector<std::uint8_t> ServiceRegistrationAnswer()
{
    return CommandBytes(2, WithIpcFields({{1, Le32(1)},
                                          {3, Le32(0x8001)},
                                          {4, Le32(0x7FFFFFFF)},
                                          {5, {1}},
                                          {7, {0}},
                                          {8, WideText("4294967295")},
                                          {9, WideText("4294967295")},
                                          {10, WideText("4294967295")},
                                          {13, {0}}},
                                         1));
}

// A class-18 command whose parameter 1 fills the payload to `length` bytes.
inline std::vector<std::uint8_t> CommandOfLength(std::size_t length)
{
    const std::size_t overhead = 2 + 5 + 1 + 5;
    return CommandBytes(61, {{1, std::vector<std::uint8_t>(length - overhead, 0x5A)}, {254, {18}}});
}

// Parameter 1 announces more bytes than there are.
inline std::vector<std::uint8_t> JunkOfLength(std::size_t length)
{
    std::vector<std::uint8_t> junk(length, 0xEE);
    junk[0] = 61;
    junk[1] = 1;
    junk[2] = 1;
    const auto announced = Le32(static_cast<std::uint32_t>(length));
    std::copy(announced.begin(), announced.end(), junk.begin() + 3);
    return junk;
}

inline std::vector<std::uint8_t> Concat(std::vector<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace qvipctest::frames
