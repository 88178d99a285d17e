#pragma once

// The stand-in main daemon's reading of what the service reports besides
// check results, and its side of the configuration hub:
//
//   asset report     93/97 to destination 87: 1 entry id (uuid), 2 created
//                    (time text), 3 kind (1 system, 2 hardware, 3
//                    software), 4 the payload command (106, 95 or 105)
//   statistics bulk  1/35 to destination 28: 0 record list of event
//                    commands 2/35 (1 header: record list of key-length,
//                    key, value-length, value; 2 the protobuf message)
//   configuration    110/1: 1 action; 4 register (4 feature, 5 uuid) is
//                    answered, then the feature's data goes out as action 7
//                    (4 feature, 5 record list of items 6/37: 1 key, 2 value)
//
// A record list is a row of (32-bit little-endian length, bytes) with no
// count. Everything is read and written here from these layouts, not with
// the service's own codecs, so the stand-in does not just agree with it.
//
// Thread safety: the functions are stateless; ArrivalCounter locks itself.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipc/qvbcommand/BCommand.h"
#include "tests/support/StandinMainDaemon.h"

namespace qvstandin
{

// The items of a record list; throws std::runtime_error when an item runs
// past the end.
std::vector<std::string> ReadRecordList(const std::uint8_t* data, std::size_t size);
std::string WriteRecordList(const std::vector<std::string>& items);

// "kind=software packages=812", "kind=hardware cpus=1 cpu=\"...\" cores=8 logical=16
// memory=15876 MiB disks=2 (953880 MiB) network=1 (eth0) video=1" (cores and logical
// processors summed over the CPUs, the interfaces' names), "kind=system name=... os=\"...\"
// memory=15876 MiB"; the entry id comes separately.
std::string DescribeAssetReport(const qvbcommand::BCommand& report);
std::string AssetEntryId(const qvbcommand::BCommand& report);

struct StatisticsEventText
{
    // What tells one event from another: the header and the message.
    std::string key;
    // "event=PMR/MON/STRT/STAT header=P:M,__OS:LIN bytes=212 fields=1:<101 bytes>,11:1"
    std::string text;
};
// The events of a bulk in their order; an unreadable bulk gives one entry
// saying so.
std::vector<StatisticsEventText> DescribeStatisticsBulk(const qvbcommand::BCommand& bulk);

// Counts what arrives per kind and tells a repeat from a first arrival.
class ArrivalCounter
{
public:
    // True for the first arrival of `key` of `kind`.
    bool Add(const std::string& kind, const std::string& key);
    std::size_t Count(const std::string& kind) const;
    std::size_t Repeats() const;
    // "results=12 assets=3 statistics=2 repeats=0"
    std::string Summary() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::set<std::string>> m_seen;
    std::map<std::string, std::size_t> m_counts;
    std::size_t m_repeats = 0;
};

// Four name parts (N, L, G, E) of a statistics event.
using StatisticsEventName = std::array<std::string, 4>;

// The data of configuration feature 1 (usage statistics): the block list
// (value 2) and, when given, the allow list (value 3).
qvbcommand::BCommand MakeStatisticsConfiguration(const std::vector<StatisticsEventName>& blocked,
                                                 const std::vector<StatisticsEventName>* allowed = nullptr);

// Answers every feature registration and then sends the feature's data when
// `data` gives some for it; `print` hears "CONFIG feature=<n> registered".
using FeatureData = std::function<std::vector<qvbcommand::BCommand>(std::uint32_t feature)>;
void ScriptConfigurationHub(StandinMainDaemon& daemon, FeatureData data, std::function<void(const std::string&)> print);

}  // namespace qvstandin
