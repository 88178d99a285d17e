/*
 * Turns received report commands into one-line texts and builds the configuration commands sent
 * back. Nearly everything rests on the record list: ParamBytes copies a parameter out,
 * ReadRecordList splits it, and an item may itself be a list or a serialized command that Parse
 * opens for the next level. A broken list is thrown as an exception; the asset and bulk
 * descriptions catch it and put it in their text, so a bad report still yields output.
 * ArrivalCounter keeps its counts under its own mutex.
 */
#include "tests/support/StandinReports.h"

#include <boost/uuid/uuid_io.hpp>
#include <sstream>
#include <stdexcept>

namespace qvstandin
{

namespace
{

// Built byte by byte, so neither alignment nor the host's byte order matters. The caller must have
// checked that four bytes are there. The casts come before the shifts so that a high top byte does
// not shift into the sign bit of an int.
std::uint32_t ReadU32(const std::uint8_t* data)
{
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// A parameter without data gives an empty string, so callers cannot tell it from an empty one. The
// copy may hold zero bytes.
std::string ParamBytes(const qvbcommand::BCommand& command, std::uint8_t id)
{
    const auto [data, size] = command.GetParamData(id);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

// A UTF-8 text parameter without its terminator.
std::string Text(const qvbcommand::BCommand& command, std::uint8_t id)
{
    std::string text = ParamBytes(command, id);
    while (!text.empty() && text.back() == '\0')
    {
        text.pop_back();
    }
    return text;
}

// Reads a little-endian number of whatever width was sent, from the last byte down to the first:
// the bytes 10 27 (hex) give 0x2710 = 10000. No bytes give 0; beyond eight bytes only the first
// eight count, as the rest is shifted out.
std::uint64_t U64(const qvbcommand::BCommand& command, std::uint8_t id)
{
    const std::string bytes = ParamBytes(command, id);
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i)
    {
        value = value << 8 | static_cast<std::uint8_t>(bytes[i - 1]);
    }
    return value;
}

// An absent parameter gives an empty list. A list that is cut throws, which the callers here turn
// into text.
std::vector<std::string> RecordsOf(const qvbcommand::BCommand& command, std::uint8_t id)
{
    const std::string bytes = ParamBytes(command, id);
    return ReadRecordList(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// False means the bytes are no readable command; `command` should then not be used.
bool Parse(const std::string& bytes, qvbcommand::BCommand& command)
{
    return command.TryDeserialize(qvstd::ByteArray(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Rounds down to whole units: 1572864 bytes (1.5 MiB) give "1 MiB".
std::string MiB(std::uint64_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// The top-level fields of a protobuf message in wire form: number and
// value (varints as numbers, printable texts quoted, other bytes counted).
std::string ProtobufFields(const std::string& message)
{
    std::ostringstream out;
    std::size_t at = 0;
    int shown = 0;
    // Reads seven bits per byte, lowest group first, and moves `at` past them: ac 02 (hex) is 0x2c
    // + (2 << 7) = 300. Fails when the message ends first or when ten bytes bring no end, which
    // also keeps the shift below 64.
    const auto varint = [&](std::uint64_t& value) {
        value = 0;
        for (int shift = 0; at < message.size() && shift < 64; shift += 7)
        {
            const auto byte = static_cast<std::uint8_t>(message[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
            {
                return true;
            }
        }
        return false;
    };
    while (at < message.size() && shown < 16)
    {
        std::uint64_t tag = 0;
        if (!varint(tag))
        {
            out << " (cut)";
            break;
        }
        // The low three bits of the tag are the wire type, the rest the field number: 0x58 = 88 is
        // field 11 with wire type 0, so the bytes 58 01 print as 11:1.
        out << (shown++ == 0 ? "" : ",") << (tag >> 3) << ':';
        switch (tag & 7)
        {
            case 0:
            {
                std::uint64_t value = 0;
                varint(value);
                out << value;
                break;
            }
            case 1:
                out << "<8 bytes>";
                at += 8;
                break;
            case 5:
                out << "<4 bytes>";
                at += 4;
                break;
            case 2:
            {
                std::uint64_t length = 0;
                varint(length);
                // Compared with what is left instead of adding to `at`, since a huge length could
                // overflow the sum. Setting `at` to the end stops the outer loop.
                if (length > message.size() - std::min(at, message.size()))
                {
                    out << "(cut)";
                    at = message.size();
                    break;
                }
                const std::string value = message.substr(at, length);
                at += length;
                bool printable = !value.empty();
                for (const char c : value)
                {
                    // Plain ASCII only: a byte above 0x7e fails whether char is signed or not, so
                    // text with accents is shown as a byte count.
                    printable = printable && c >= 0x20 && c < 0x7f;
                }
                if (printable && value.size() <= 40)
                {
                    out << '"' << value << '"';
                }
                else
                {
                    out << '<' << value.size() << " bytes>";
                }
                break;
            }
            // The length of such a field is not known here, so nothing after it can be located and
            // the reading ends.
            default:
                out << "(wire type " << (tag & 7) << ')';
                at = message.size();
                break;
        }
    }
    // Bytes are left over, for instance when the limit of 16 fields ended the loop.
    if (at < message.size())
    {
        out << ",...";
    }
    return out.str();
}

}  // namespace

// Example: 02 00 00 00 61 62 gives the single item "ab". A zero length gives an empty item, and
// size 0 gives no items without touching `data`.
std::vector<std::string> ReadRecordList(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < size)
    {
        if (size - at < 4)
        {
            throw std::runtime_error("record length cut");
        }
        const std::uint32_t length = ReadU32(data + at);
        at += 4;
        // `at` never exceeds `size`, so the subtraction cannot wrap, while at + length could on a
        // 32-bit size_t.
        if (length > size - at)
        {
            throw std::runtime_error("record runs past the end");
        }
        items.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return items;
}

// The inverse of ReadRecordList, low length byte first: an item of 300 bytes starts with 2c 01 00
// 00. Each item must be shorter than 4 GiB to fit its length field. No items give an empty string,
// one empty item gives four zero bytes.
std::string WriteRecordList(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
    {
        const auto length = static_cast<std::uint32_t>(item.size());
        for (int shift = 0; shift < 32; shift += 8)
        {
            out += static_cast<char>((length >> shift) & 0xff);
        }
        out += item;
    }
    return out;
}

// Any size other than 16 gives "?" instead of an id.
std::string AssetEntryId(const qvbcommand::BCommand& report)
{
    const auto [size, id] = report.GetParamUuid(1);
    return size == 16 ? boost::uuids::to_string(id) : std::string("?");
}

// Opens the nested payload command first, then picks the layout by kind. A payload that does not
// parse and a broken record list inside it give different texts, "unreadable" and "malformed".
std::string DescribeAssetReport(const qvbcommand::BCommand& report)
{
    const std::uint32_t kind = report.GetParamUInt32(3).second;
    qvbcommand::BCommand payload;
    if (!Parse(ParamBytes(report, 4), payload))
    {
        return "kind=" + std::to_string(kind) + " unreadable";
    }
    try
    {
        switch (kind)
        {
            case 1:
                return "kind=system name=" + Text(payload, 1) + " os=\"" + Text(payload, 4) + " " + Text(payload, 7) +
                       "\" memory=" + MiB(U64(payload, 11));
            case 2:
            {
                const std::vector<std::string> cpus = RecordsOf(payload, 1);
                std::string cpuName;
                std::uint64_t cores = 0;
                std::uint64_t logical = 0;
                // Cores and logical processors add up over the records, while the name comes from
                // the first one: two records with 8 cores each give cores=16. A record that does
                // not parse still counts in cpus= but adds nothing to the sums.
                for (std::size_t i = 0; i < cpus.size(); ++i)
                {
                    qvbcommand::BCommand cpu;
                    if (Parse(cpus[i], cpu))
                    {
                        cpuName = i == 0 ? Text(cpu, 4) : cpuName;
                        cores += U64(cpu, 5);
                        logical += U64(cpu, 6);
                    }
                }
                std::string interfaces;
                const std::vector<std::string> adapters = RecordsOf(payload, 5);
                for (const std::string& record : adapters)
                {
                    qvbcommand::BCommand adapter;
                    if (Parse(record, adapter))
                    {
                        interfaces += (interfaces.empty() ? "" : ",") + Text(adapter, 3);
                    }
                }
                qvbcommand::BCommand memory;
                const bool hasMemory = Parse(ParamBytes(payload, 3), memory);
                std::uint64_t diskBytes = 0;
                const std::vector<std::string> disks = RecordsOf(payload, 7);
                for (const std::string& disk : disks)
                {
                    qvbcommand::BCommand drive;
                    if (Parse(disk, drive))
                    {
                        diskBytes += U64(drive, 3);
                    }
                }
                return "kind=hardware cpus=" + std::to_string(cpus.size()) + " cpu=\"" + cpuName +
                       "\" cores=" + std::to_string(cores) + " logical=" + std::to_string(logical) +
                       " memory=" + (hasMemory ? MiB(U64(memory, 1)) : std::string("?")) +
                       " disks=" + std::to_string(disks.size()) + " (" + MiB(diskBytes) +
                       ") network=" + std::to_string(adapters.size()) + " (" + interfaces + ")" +
                       " video=" + std::to_string(RecordsOf(payload, 4).size());
            }
            case 3:
                return "kind=software packages=" + std::to_string(RecordsOf(payload, 1).size());
            default:
                return "kind=" + std::to_string(kind);
        }
    }
    catch (const std::exception& e)
    {
        return "kind=" + std::to_string(kind) + " malformed (" + e.what() + ")";
    }
}

// The try block surrounds the whole loop: a broken list ends the bulk, but the events read before
// it stay in the result, followed by one "malformed bulk" entry.
std::vector<StatisticsEventText> DescribeStatisticsBulk(const qvbcommand::BCommand& bulk)
{
    std::vector<StatisticsEventText> events;
    try
    {
        for (const std::string& item : RecordsOf(bulk, 0))
        {
            qvbcommand::BCommand event;
            if (!Parse(item, event))
            {
                // One bad event does not stop the others. Its raw bytes still serve as the key.
                events.push_back({item, "unreadable event"});
                continue;
            }
            std::map<std::string, std::string> header;
            for (const std::string& record : RecordsOf(event, 1))
            {
                const auto parts = ReadRecordList(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
                // Each header record is itself a list of key and value; other counts are skipped,
                // and a repeated key keeps its last value.
                if (parts.size() == 2)
                {
                    header[parts[0]] = parts[1];
                }
            }
            const std::string message = ParamBytes(event, 2);
            std::string name;
            // Looking up a missing part adds it to the map as empty, so a header without L reads
            // PMR//STRT/STAT. The loop below leaves these four keys out, so the added entries do
            // not show.
            for (const char* part : {"N", "L", "G", "E"})
            {
                name += (name.empty() ? "" : "/") + header[part];
            }
            std::string others;
            for (const auto& [key, value] : header)
            {
                if (key != "N" && key != "L" && key != "G" && key != "E")
                {
                    others += (others.empty() ? "" : ",") + key + ":" + value;
                }
            }
            events.push_back({item, "event=" + name + " header=" + others + " bytes=" + std::to_string(message.size()) +
                                        " fields=" + ProtobufFields(message)});
        }
    }
    catch (const std::exception& e)
    {
        events.push_back({std::string(), std::string("malformed bulk (") + e.what() + ")"});
    }
    return events;
}

// Every arrival raises the count, repeats included: the same key twice under one kind gives Count
// 2 and Repeats 1. The same key under another kind is a first arrival.
bool ArrivalCounter::Add(const std::string& kind, const std::string& key)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[kind];
    if (m_seen[kind].insert(key).second)
    {
        return true;
    }
    ++m_repeats;
    return false;
}

// Uses find because operator[] would insert an entry for an unknown kind, which a const method
// cannot do.
std::size_t ArrivalCounter::Count(const std::string& kind) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_counts.find(kind);
    return found == m_counts.end() ? 0 : found->second;
}

std::size_t ArrivalCounter::Repeats() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_repeats;
}

// Reads m_repeats directly: calling Repeats() here would lock the non-recursive mutex twice. Kinds
// appear in the map's sorted order.
std::string ArrivalCounter::Summary() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    for (const auto& [kind, count] : m_counts)
    {
        text += kind + "=" + std::to_string(count) + " ";
    }
    return text + "repeats=" + std::to_string(m_repeats);
}

// Builds from the inside out: four name parts form a list, those form the block or allow list,
// each list goes into an item command, and the serialized items form the list in parameter 5.
qvbcommand::BCommand MakeStatisticsConfiguration(const std::vector<StatisticsEventName>& blocked,
                                                 const std::vector<StatisticsEventName>* allowed)
{
    // The name A, B, C, D takes 4 * (4 + 1) = 20 bytes, and 24 as an item of the outer list.
    const auto list = [](const std::vector<StatisticsEventName>& names) {
        std::vector<std::string> items;
        for (const StatisticsEventName& name : names)
        {
            items.push_back(WriteRecordList({name[0], name[1], name[2], name[3]}));
        }
        return WriteRecordList(items);
    };
    const auto item = [](std::uint32_t key, const std::string& value) {
        qvbcommand::BCommand command(6, 37, nullptr);
        command.SetParamUInt32(1, key);
        command.SetParamData(2, value.data(), value.size());
        const qvstd::ByteArray bytes = command.Serialize();
        return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.size());
    };
    std::vector<std::string> items{item(2, list(blocked))};
    // A null pointer leaves the allow list out, whereas an empty vector sends one without names.
    if (allowed)
    {
        items.push_back(item(3, list(*allowed)));
    }
    qvbcommand::BCommand data(110, 1, nullptr);
    data.SetParamUInt32(1, 7);
    data.SetParamUInt32(4, 1);
    const std::string records = WriteRecordList(items);
    data.SetParamData(5, records.data(), records.size());
    return data;
}

// Both functions move into the answer function and run on the daemon's I/O thread, so whatever
// they refer to must outlive their use there. Either may be empty. SetAnswer takes the class
// first, so 1, 110 is the command 110/1.
void ScriptConfigurationHub(StandinMainDaemon& daemon, FeatureData data, std::function<void(const std::string&)> print)
{
    daemon.SetAnswer(1, 110, [data = std::move(data), print = std::move(print)](const qvbcommand::BCommand& request) {
        std::vector<qvbcommand::BCommand> answers;
        // Any other action gets no answer at all, as the list is still empty.
        if (request.GetParamUInt32(1).second != 4)
        {
            return answers;
        }
        const std::uint32_t feature = request.GetParamUInt32(4).second;
        // The registration's answer must stay first in the list, because the commands go out in
        // this order.
        answers.push_back(StandinMainDaemon::MakeAnswer(request));
        if (print)
        {
            print("CONFIG feature=" + std::to_string(feature) + " registered");
        }
        if (data)
        {
            for (const qvbcommand::BCommand& command : data(feature))
            {
                answers.push_back(command);
            }
        }
        return answers;
    });
}

}  // namespace qvstandin
