#pragma once

// Cuts a byte stream into frames and frames into commands. It keeps its
// place between calls, so a frame may arrive in any number of pieces.
//
// A header whose size field is not 8, or whose payload length is above the
// maximum, is refused for good: there is no resynchronisation, the owner
// closes the link. A payload that is not one whole command is logged and
// dropped; the frame boundary is still known, so parsing goes on with the
// next frame. Bytes behind a complete command inside a payload are logged
// and ignored.
//
// Thread safety: none; one owner (the connector's strand) drives it.

#include <cstdint>
#include <vector>

#include "foundation/qvdatacompression/IStreamData.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvprocessconnector/IpcFrame.h"

namespace qvprocessconnector
{

class IpcStructParser
{
public:
    enum Result : int
    {
        Refused = 0,
        NeedMoreData = 1,
        CommandReady = 2,
        // A frame was consumed but its payload was not a command.
        PayloadDropped = 3,
    };

    explicit IpcStructParser(std::uint32_t maxPayloadLength = kDefaultMaxPayloadLength);

    // Consumes at most one frame from the stream. After Refused every later
    // call returns Refused and consumes nothing.
    Result ParseIpcStruct(qvdatacompression::IStreamData& stream);
    // The command of the last CommandReady; the parser no longer holds it.
    qvbcommand::BCommandPtr TakeCommand();

    bool IsRefused() const noexcept { return m_step == Step::Refused; }
    std::uint32_t GetMaxPayloadLength() const noexcept { return m_maxPayloadLength; }

private:
    enum class Step
    {
        HeaderSize = 1,
        Header = 2,
        Payload = 3,
        Refused = 4,
    };

    Result ParsePayload(qvdatacompression::IStreamData& stream);

    const std::uint32_t m_maxPayloadLength;
    Step m_step = Step::HeaderSize;
    std::uint32_t m_payloadLength = 0;
    std::vector<std::uint8_t> m_payload;
    qvbcommand::BCommandPtr m_command;
};

}  // namespace qvprocessconnector
