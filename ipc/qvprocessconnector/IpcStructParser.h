#pragma once

// Cuts a byte stream into frames and frames into commands. It keeps its
// place between calls, so a frame may arrive in any number of pieces.
//
// A header whose size field is not 8, or whose payload length is above the
// maximum, is refused for good: there is no resynchronisation, the owner
// closes the link. Until the peer has authenticated the maximum is that of
// the messages it may send by then (kMaxUnauthenticatedPayloadLength), and
// a payload that is not a command is refused too. Afterwards such a payload
// is logged and dropped; the frame boundary is still known, so parsing goes
// on with the next frame. Bytes behind a complete command inside a payload
// are logged and ignored.
//
// What a frame of N payload bytes costs: the stream grows to N and the
// bytes of one read once its header is known (not by half again), the
// command is built from the bytes where they lie, so it holds the one copy,
// and a stream block past kKeptStreamCapacity is given back once the frame
// has left it.
//
// Thread safety: none; one owner (the connector's strand) drives it.

#include <cstddef>
#include <cstdint>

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

    // Whether the peer has proven who it is; the owner knows.
    enum class Peer
    {
        NotAuthenticated,
        Authenticated,
    };

    // A stream block up to this size stays for the next frames.
    static constexpr std::size_t kKeptStreamCapacity = 1024 * 1024;

    // readSize: the most bytes one read adds to the stream, so room for a
    // frame's last read is set aside with the frame.
    explicit IpcStructParser(std::uint32_t maxPayloadLength = kDefaultMaxPayloadLength, std::size_t readSize = 65536);

    // Consumes at most one frame from the stream. After Refused every later
    // call returns Refused and consumes nothing.
    Result ParseIpcStruct(qvdatacompression::IStreamData& stream, Peer peer = Peer::Authenticated);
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

    Result ParsePayload(qvdatacompression::IStreamData& stream, Peer peer);

    const std::uint32_t m_maxPayloadLength;
    const std::size_t m_readSize;
    Step m_step = Step::HeaderSize;
    std::uint32_t m_payloadLength = 0;
    qvbcommand::BCommandPtr m_command;
};

}  // namespace qvprocessconnector
