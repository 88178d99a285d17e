#pragma once

// A statistics event name of four parts (library "N", sub-library "L",
// group "G", event "E") and the process-wide registry that gives every
// complete name a small sequence number, so the configuration can keep one
// enabled flag per name. Incomplete names (some part empty) share number 0.
//
// Thread safety: the registry takes its mutex for every operation; an event
// is a value and is handed between threads as a copy.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"

namespace qvprotobufstatistics
{

class StatisticsEvent
{
public:
    using Parts = std::map<std::string, std::string>;

    // Registers the name when all four parts are non-empty. May throw
    // StatisticsEventBurnedException.
    StatisticsEvent(std::string library, std::string subLibrary, std::string group, std::string event);
    StatisticsEvent(const StatisticsEvent&) = default;
    StatisticsEvent& operator=(const StatisticsEvent&) = default;
    StatisticsEvent(StatisticsEvent&&) = default;
    StatisticsEvent& operator=(StatisticsEvent&&) = default;
    virtual ~StatisticsEvent() = default;

    std::size_t GetSequenceNumber() const noexcept { return m_sequenceNumber; }
    const Parts& GetParts() const noexcept { return m_parts; }

    // Decodes one name of a configuration list: a record list of exactly
    // four records N, L, G, E. Anything else, or a burned name, gives the
    // incomplete name. A malformed record list throws qvstd::CException.
    static StatisticsEvent FromByteArray(const qvstd::ByteArray& bytes);

private:
    Parts m_parts;
    std::size_t m_sequenceNumber = 0;
};

// A name registered once with one flag and asked for again with the other.
class StatisticsEventBurnedException : public qvstd::CException
{
public:
    // The key with every separator byte shown as "-".
    explicit StatisticsEventBurnedException(const std::string& key);
};

class StatisticsEventRegistry
{
public:
    static constexpr char kSeparator = '\x1f';

    static StatisticsEventRegistry& Instance();

    static std::string MakeKey(const std::string& library, const std::string& subLibrary, const std::string& group,
                               const std::string& event);
    // The key's number, entering it first when unknown. A known key asked
    // for with the other flag throws StatisticsEventBurnedException.
    std::size_t Register(const std::string& key, bool flag);
    // Entries, the reserved one of the incomplete name included.
    std::size_t GetCount();

private:
    struct Entry
    {
        bool flag = true;
        std::size_t sequenceNumber = 0;
    };

    StatisticsEventRegistry();

    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

}  // namespace qvprotobufstatistics
