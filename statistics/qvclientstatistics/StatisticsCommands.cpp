/*
 * Converts statistics events to and from their command form. An event command carries the message
 * and, if there is one, a header packed as a tuple of key and value records; a bulk command
 * carries a tuple of serialised events. The parsing functions undo this and throw on malformed
 * input instead of returning a partial result.
 */
#include "statistics/qvclientstatistics/StatisticsCommands.h"

#include <cstring>

#include "foundation/qvstd/CException.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"

namespace qvclientstatistics::StatisticsCommands
{

namespace
{

// Writes the low byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
void PutLength(std::uint8_t* out, std::uint32_t length)
{
    out[0] = static_cast<std::uint8_t>(length);
    out[1] = static_cast<std::uint8_t>(length >> 8);
    out[2] = static_cast<std::uint8_t>(length >> 16);
    out[3] = static_cast<std::uint8_t>(length >> 24);
}

std::uint32_t GetLength(const std::uint8_t* in)
{
    // Each byte is widened before the shift; a plain uint8_t would promote to int, and shifting by
    // 24 could reach its sign bit.
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

qvstd::ByteArray SerializePair(const std::pair<const std::string, std::string>& entry)
{
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    // The array starts uninitialised, so the two lengths and two copies below must fill it
    // exactly. Key "P" with value "A" takes 4 + 1 + 4 + 1 = 10 bytes.
    qvstd::ByteArray record(8 + key.size() + value.size(), qvstd::ByteArray::Uninitialized);
    std::uint8_t* out = record.Data();
    PutLength(out, static_cast<std::uint32_t>(key.size()));
    std::memcpy(out + 4, key.data(), key.size());
    out += 4 + key.size();
    PutLength(out, static_cast<std::uint32_t>(value.size()));
    std::memcpy(out + 4, value.data(), value.size());
    return record;
}

// Reads one length-prefixed part and moves pos past it, so a second call continues with the next.
// The caller must keep pos at or below size, or the unsigned subtractions would wrap.
std::string ReadPart(const std::uint8_t* data, std::size_t size, std::size_t& pos)
{
    if (size - pos < 4)
    {
        throw qvstd::CException("statistics header: pair record truncated");
    }
    const std::uint32_t length = GetLength(data + pos);
    pos += 4;
    // Compared with the bytes left rather than by adding to pos, so a huge length cannot overflow
    // the sum.
    if (length > size - pos)
    {
        throw qvstd::CException("statistics header: pair part longer than its record");
    }
    std::string part(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
    return part;
}

}  // namespace

qvstd::ByteArray SerializeHeader(const std::map<std::string, std::string>& header)
{
    return qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(header, SerializePair);
}

std::map<std::string, std::string> ParseHeader(const qvstd::ByteArray& bytes)
{
    std::map<std::string, std::string> header;
    qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(bytes, [&header](const qvstd::ByteArray& record) {
        const std::size_t size = record.IsEmpty() ? 0 : record.size();
        std::size_t pos = 0;
        // Separate statements fix the order, key first; as arguments of one call the two reads
        // could run in either order.
        std::string key = ReadPart(record.Data(), size, pos);
        std::string value = ReadPart(record.Data(), size, pos);
        if (pos != size)
        {
            throw qvstd::CException("statistics header: bytes after the pair");
        }
        // If a key occurs twice, emplace keeps the first value.
        header.emplace(std::move(key), std::move(value));
        // The result is a dummy for the helper, which collects the return values; the map is
        // filled through the capture.
        return 0;
    });
    return header;
}

qvbcommand::BCommand MakeEventCommand(const std::map<std::string, std::string>& header, const qvstd::ByteArray& message)
{
    qvbcommand::BCommand command(CommandType::Event, kCommandClass, nullptr);
    command.SetParamByteArray(Event::Message, message);
    // An empty header leaves the parameter out altogether instead of sending an empty tuple.
    if (!header.empty())
    {
        command.SetParamByteArray(Event::Header, SerializeHeader(header));
    }
    return command;
}

qvbcommand::BCommand MakeBulkCommand(const std::vector<qvstd::ByteArray>& serialisedEvents)
{
    qvbcommand::BCommand command(CommandType::Bulk, kCommandClass, nullptr);
    // The events are already serialised, so the item function passes them through unchanged.
    command.SetParamByteArray(Bulk::Events, qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(
                                                serialisedEvents, [](const qvstd::ByteArray& item) { return item; }));
    return command;
}

std::vector<qvbcommand::BCommand> ParseBulkCommand(const qvbcommand::BCommand& bulk)
{
    return qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(
               bulk.GetParamByteArray(Bulk::Events),
               [](const qvstd::ByteArray& item) {
                   qvbcommand::BCommand event;
                   // One malformed event fails the whole bulk, even if the events before it were
                   // readable.
                   if (!event.TryDeserialize(item))
                   {
                       throw qvstd::CException("statistics bulk: malformed event");
                   }
                   return event;
               })
        .second;
}

}  // namespace qvclientstatistics::StatisticsCommands
