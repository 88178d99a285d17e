#include "ipc/qvprocessconnector/IpcStructParser.h"

#include <algorithm>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvlogging/Logging.h"

namespace qvprocessconnector
{

namespace
{

// Above this the payload buffer is given back after use.
constexpr std::size_t kKeptPayloadCapacity = 1024 * 1024;

}  // namespace

IpcStructParser::IpcStructParser(std::uint32_t maxPayloadLength) : m_maxPayloadLength(maxPayloadLength) {}

IpcStructParser::Result IpcStructParser::ParseIpcStruct(qvdatacompression::IStreamData& stream)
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
        if (m_payloadLength > m_maxPayloadLength)
        {
            m_step = Step::Refused;
            QV_LOG(qvapplog::LogLevel::Error,
                   L"IpcStructParser::ParseIpcStruct() Received frame with payload length %1% above the maximum "
                   L"%2%",
                   m_payloadLength, m_maxPayloadLength);
            return Refused;
        }
        m_step = Step::Payload;
    }
    return ParsePayload(stream);
}

IpcStructParser::Result IpcStructParser::ParsePayload(qvdatacompression::IStreamData& stream)
{
    if (stream.GetAvailable() < m_payloadLength)
    {
        return NeedMoreData;
    }
    m_command.reset();
    m_step = Step::HeaderSize;
    auto command = std::make_shared<qvbcommand::BCommand>();
    if (m_payloadLength == 0)
    {
        // An empty payload is the empty command.
        m_command = std::move(command);
        return CommandReady;
    }
    m_payload.resize(m_payloadLength);
    stream.Read(m_payload.data(), m_payloadLength);
    const std::uint32_t used = command->TryDeserialize(m_payload.data(), m_payloadLength);
    Result result = CommandReady;
    if (used == 0)
    {
        // Once per frame a peer sends: the log keeps a few and counts the rest.
        QV_LOG_FN_RATE_LIMITED(qvapplog::LogLevel::Error,
                               L"Dropped a payload of %1% bytes that is not a command. Dump:\r\n%2%", m_payloadLength,
                               CappedHexDump(m_payload.data(), m_payloadLength));
        result = PayloadDropped;
    }
    else
    {
        if (used < m_payloadLength)
        {
            QV_LOG_FN_RATE_LIMITED(qvapplog::LogLevel::Warning,
                                   L"Ignored %1% bytes behind the command %2%. Dump:\r\n%3%", m_payloadLength - used,
                                   command->ToString(), CappedHexDump(m_payload.data() + used, m_payloadLength - used));
        }
        m_command = std::move(command);
    }
    if (m_payload.capacity() > kKeptPayloadCapacity)
    {
        std::vector<std::uint8_t>().swap(m_payload);
    }
    return result;
}

qvbcommand::BCommandPtr IpcStructParser::TakeCommand()
{
    return std::move(m_command);
}

}  // namespace qvprocessconnector
