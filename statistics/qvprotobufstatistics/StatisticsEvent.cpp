/*
 * Gives four-part event names numbers that hold across the process. The constructor joins a
 * complete name into one key and has the registry find or enter it, so equal names share a number;
 * FromByteArray takes the same path for names that arrive as bytes. The registry is a single map
 * behind a mutex, and an entry keeps its flag and number once it is made.
 */
#include "statistics/qvprotobufstatistics/StatisticsEvent.h"

#include <algorithm>
#include <vector>

#include "ipc/qvbcommand/ByteArrayHelper.h"

namespace qvprotobufstatistics
{

namespace
{

std::string ToRecordText(const qvstd::ByteArray& bytes)
{
    if (bytes.IsEmpty())
    {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.size());
}

std::string BurnedText(std::string key)
{
    std::replace(key.begin(), key.end(), StatisticsEventRegistry::kSeparator, '-');
    return key;
}

}  // namespace

StatisticsEvent::StatisticsEvent(std::string library, std::string subLibrary, std::string group, std::string event)
{
    // Tested, and the key built, before the parts are moved into m_parts, because the moves leave
    // the arguments with unspecified contents.
    const bool complete = !library.empty() && !subLibrary.empty() && !group.empty() && !event.empty();
    if (complete)
    {
        m_sequenceNumber = StatisticsEventRegistry::Instance().Register(
            StatisticsEventRegistry::MakeKey(library, subLibrary, group, event), true);
    }
    m_parts.emplace("N", std::move(library));
    m_parts.emplace("L", std::move(subLibrary));
    m_parts.emplace("G", std::move(group));
    m_parts.emplace("E", std::move(event));
}

StatisticsEvent StatisticsEvent::FromByteArray(const qvstd::ByteArray& bytes)
{
    const auto parts = qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(bytes, ToRecordText).second;
    if (parts.size() == 4)
    {
        try
        {
            return StatisticsEvent(parts[0], parts[1], parts[2], parts[3]);
        }
        catch (const StatisticsEventBurnedException&)
        {
        }
    }
    return StatisticsEvent({}, {}, {}, {});
}

StatisticsEventBurnedException::StatisticsEventBurnedException(const std::string& key)
    : qvstd::CException(BurnedText(key))
{
}

StatisticsEventRegistry& StatisticsEventRegistry::Instance()
{
    static StatisticsEventRegistry registry;
    return registry;
}

StatisticsEventRegistry::StatisticsEventRegistry()
{
    m_entries.max_load_factor(1.0f);
    // The reserved name takes number 0, so the first complete name gets 1 and no complete name
    // shares the 0 of the incomplete ones.
    m_entries.emplace(MakeKey({}, {}, {}, {}), Entry{true, 0});
}

std::string StatisticsEventRegistry::MakeKey(const std::string& library, const std::string& subLibrary,
                                             const std::string& group, const std::string& event)
{
    std::string key;
    // The 3 is for the separators: "PMR", "BKP", "STRT", "STAT" need 3 + 3 + 4 + 4 + 3 = 17 bytes.
    // They also keep "AB", "C" apart from "A", "BC".
    key.reserve(library.size() + subLibrary.size() + group.size() + event.size() + 3);
    key.append(library).append(1, kSeparator).append(subLibrary).append(1, kSeparator);
    key.append(group).append(1, kSeparator).append(event);
    return key;
}

std::size_t StatisticsEventRegistry::Register(const std::string& key, bool flag)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found != m_entries.end())
    {
        if (found->second.flag != flag)
        {
            throw StatisticsEventBurnedException(key);
        }
        return found->second.sequenceNumber;
    }
    // Entries are never erased, so the current size is the next free number: with the reserved
    // entry and two names present, the new name gets 3.
    const std::size_t number = m_entries.size();
    m_entries.emplace(key, Entry{flag, number});
    return number;
}

std::size_t StatisticsEventRegistry::GetCount()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

}  // namespace qvprotobufstatistics
