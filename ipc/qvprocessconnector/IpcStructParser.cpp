#include "ipc/qvprocessconnector/IpcStructParser.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/HeapCost.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvprocessconnector
{

namespace
{

// malloc_trim walks the whole heap, milliseconds on a fragmented one: the
// free pages go back once per this many bytes that large frames freed, not
// after every frame of a flood, and after a single large frame once its
// handlers' work is freed with it (at most once per kReleaseInterval).
constexpr std::size_t kReleaseEveryFreedBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kReleaseInterval{1};
std::atomic<std::size_t> g_freedSinceRelease{0};
std::atomic<std::int64_t> g_lastRelease{0};

void NoteFreed(std::size_t bytes)
{
    const std::size_t freed = g_freedSinceRelease.fetch_add(bytes) + bytes;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t last = g_lastRelease.load();
    const bool quiet =
        freed >= qvstd::kReleaseFreedHeapBytes &&
        now - last >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReleaseInterval).count();
    if (freed >= kReleaseEveryFreedBytes || quiet)
    {
        g_freedSinceRelease.store(0);
        g_lastRelease.store(now);
        qvstd::ReleaseFreedHeap();
    }
}

}  // namespace

IpcStructParser::IpcStructParser(std::uint32_t maxPayloadLength, std::size_t readSize)
    : m_maxPayloadLength(maxPayloadLength), m_readSize(readSize)
{
}

IpcStructParser::Result IpcStructParser::ParseIpcStruct(qvdatacompression::IStreamData& stream, Peer peer)
{
    if (m_step == Step::Refused)
    {
        return Refused;
    }
    if (m_step == Step::HeaderSize)
    {
        std::uint8_t sizeField[2];
        if (!stream.Peek(sizeField, sizeof(sizeField)))
        {
            return NeedMoreData;
        }
        const std::uint16_t headerSize = static_cast<std::uint16_t>(sizeField[0] | sizeField[1] << 8);
        if (headerSize != kFrameHeaderSize)
        {
            m_step = Step::Refused;
            if (qvlogging::GetLogLevel() <= qvapplog::LogLevel::Critical)
            {
                const std::size_t available = stream.GetAvailable();
                std::vector<std::uint8_t> buffered(std::min(available, kMaxDumpedBytes));
                stream.Peek(buffered.data(), buffered.size());
                std::wstring dump = CappedHexDump(buffered.data(), buffered.size());
                if (available > buffered.size())
                {
                    dump += L"... (" + std::to_wstring(available) + L" bytes in all)";
                }
                QV_LOG(qvapplog::LogLevel::Critical,
                       L"IpcStructParser::ParseIpcStruct() Received wrong data size=%1%, expected %2%. Dump:\r\n%3%",
                       headerSize, kFrameHeaderSize, dump);
            }
            return Refused;
        }
        m_step = Step::Header;
    }
    if (m_step == Step::Header)
    {
        std::uint8_t header[kFrameHeaderSize];
        if (!stream.Read(header, sizeof(header)))
        {
            return NeedMoreData;
        }
        m_payloadLength = static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8 |
                          static_cast<std::uint32_t>(header[6]) << 16 | static_cast<std::uint32_t>(header[7]) << 24;
        const bool authenticated = peer == Peer::Authenticated;
        const std::uint32_t maximum =
            authenticated ? m_maxPayloadLength : std::min(m_maxPayloadLength, kMaxUnauthenticatedPayloadLength);
        if (m_payloadLength > maximum)
        {
            m_step = Step::Refused;
            QV_LOG(qvapplog::LogLevel::Error,
                   L"IpcStructParser::ParseIpcStruct() Received frame with payload length %1% above the maximum "
                   L"%2%%3%",
                   m_payloadLength, maximum, authenticated ? L"" : L" before the peer has authenticated");
            return Refused;
        }
        try
        {
            // The payload and what the read that completes it may bring
            // behind it: a large frame then takes one block of its size.
            stream.Reserve(static_cast<std::size_t>(m_payloadLength) + m_readSize);
        }
        catch (const std::exception& e)
        {
            m_step = Step::Refused;
            QV_LOG(qvapplog::LogLevel::Error,
                   L"IpcStructParser::ParseIpcStruct() No room for a frame with payload length %1%: %2%",
                   m_payloadLength, qvstd::Utf8ToWide(e.what()));
            return Refused;
        }
        m_step = Step::Payload;
    }
    return ParsePayload(stream, peer);
}

IpcStructParser::Result IpcStructParser::ParsePayload(qvdatacompression::IStreamData& stream, Peer peer)
{
    if (stream.GetAvailable() < m_payloadLength)
    {
        return NeedMoreData;
    }
    m_command.reset();
    m_step = Step::HeaderSize;
    qvbcommand::BCommandPtr command;
    if (m_payloadLength >= qvstd::kReleaseFreedHeapBytes)
    {
        // Its copy of the frame is freed when the last holder lets go.
        const std::size_t length = m_payloadLength;
        command = qvbcommand::BCommandPtr(new qvbcommand::BCommand(), [length](qvbcommand::BCommand* large) {
            delete large;
            NoteFreed(length);
        });
    }
    else
    {
        command = std::make_shared<qvbcommand::BCommand>();
    }
    if (m_payloadLength == 0)
    {
        // An empty payload is the empty command.
        m_command = std::move(command);
        return CommandReady;
    }
    // Built where the bytes lie: the command's values are the one copy.
    std::uint32_t used = 0;
    std::wstring dump;
    stream.Consume(m_payloadLength, [&](const std::uint8_t* data, std::size_t length) {
        used = command->TryDeserialize(data, length);
        if (used == 0)
        {
            dump = CappedHexDump(data, length);
        }
        else if (used < length)
        {
            dump = CappedHexDump(data + used, length - used);
        }
    });
    // The frame has left the stream; a block it made large goes with it.
    NoteFreed(stream.ReleaseSpare(kKeptStreamCapacity));
    if (used == 0)
    {
        if (peer == Peer::NotAuthenticated)
        {
            // A peer that has not authenticated has no business sending
            // anything but its few messages; it does not get to try again.
            m_step = Step::Refused;
            QV_LOG(qvapplog::LogLevel::Error,
                   L"IpcStructParser::ParseIpcStruct() Received a payload of %1% bytes that is not a command before "
                   L"the peer has authenticated. Dump:\r\n%2%",
                   m_payloadLength, dump);
            return Refused;
        }
        // Once per frame a peer sends: the log keeps a few and counts the rest.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Dropped a payload of %1% bytes that is not a command. Dump:\r\n%2%",
                  m_payloadLength, dump);
        return PayloadDropped;
    }
    if (used < m_payloadLength)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"Ignored %1% bytes behind the command %2%. Dump:\r\n%3%",
                  m_payloadLength - used, command->ToString(), dump);
    }
    m_command = std::move(command);
    return CommandReady;
}

qvbcommand::BCommandPtr IpcStructParser::TakeCommand()
{
    return std::move(m_command);
}

}  // namespace qvprocessconnector
