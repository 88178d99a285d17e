/*
 * Turns a command into one contiguous frame ready for the link, and renders received bytes as
 * bounded log text. The payload size is computed first, because it sizes the buffer and goes into
 * the header before the payload is serialised.
 */
#include "ipc/qvprocessconnector/IpcFrame.h"

#include <string>

#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/HexDump.h"

namespace qvprocessconnector
{

qvstd::ByteArray BuildFrame(const qvbcommand::BCommand& command, std::uint32_t maxPayloadLength)
{
    const std::size_t payloadLength = command.GetSerializedSize();
    // The limit is a 32-bit value, so a length that passes also fits the four-byte length field.
    if (payloadLength > maxPayloadLength)
    {
        throw qvstd::CException("BuildFrame(): command of " + std::to_string(payloadLength) +
                                " bytes exceeds the frame maximum of " + std::to_string(maxPayloadLength));
    }
    qvstd::ByteArray frame(kFrameHeaderSize + payloadLength, qvstd::ByteArray::Uninitialized);
    std::uint8_t* out = frame.Data();
    out[0] = static_cast<std::uint8_t>(kFrameHeaderSize);
    out[1] = 0;
    out[2] = static_cast<std::uint8_t>(kFrameSecondField);
    out[3] = static_cast<std::uint8_t>(kFrameSecondField >> 8);
    // Lowest byte first: a length of 300 (0x12C) is written as 2C 01 00 00.
    for (std::size_t i = 0; i < 4; ++i)
    {
        out[4 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * i));
    }
    const std::size_t written = command.SerializeTo(out + kFrameHeaderSize, 0, payloadLength);
    // The header already announces payloadLength; a different count would make the receiver
    // misjudge where the next frame starts.
    if (written != payloadLength)
    {
        throw qvstd::CException("BuildFrame(): serialised size changed");
    }
    return frame;
}

std::wstring CappedHexDump(const std::uint8_t* bytes, std::size_t length)
{
    if (length <= kMaxDumpedBytes)
    {
        return qvstd::HexDump(bytes, length);
    }
    return qvstd::HexDump(bytes, kMaxDumpedBytes) + L"... (" + std::to_wstring(length) + L" bytes in all)";
}

}  // namespace qvprocessconnector
