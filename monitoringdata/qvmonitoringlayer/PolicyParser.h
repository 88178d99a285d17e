#pragma once

// Turns the monitoring policy (JSON text: "PolicyVersionID" and a "Checks"
// array) into check definitions. Forgiving per check: a check object that is
// incomplete, malformed or of a check type without definition class is
// dropped and the rest of the policy stands. Nothing here throws for any
// input.
//
// Stateless; thread-safe.

#include <json/value.h>

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoringdata/qvmonitoringlayer/Check.h"

namespace qvmonitoringlayer
{

// Ordered by the UUIDs' bytes.
using CheckMap = std::map<boost::uuids::uuid, std::shared_ptr<Check>>;

// The most checks one policy may hold. A real policy holds some tens; every
// check runs on its own schedule and reports, so a policy of thousands
// would take the machine's CPU and memory (11,500 process checks cost more
// than a core). A policy beyond it is refused as a whole: what ran before
// goes on.
inline constexpr std::size_t kMaxChecksPerPolicy = 500;

// The entries of the policy's "Checks" array, whatever they hold; none when
// the text is not a policy (not JSON, or no such array).
std::optional<std::size_t> CountChecks(const std::string& policyText);
// What a check list comes to as a whole, before it replaces the one in
// force: an empty list ends every check as asked, but a list whose entries
// hold no check the parser takes would end them all by mistake.
enum class CheckListVerdict
{
    kNotAPolicy,    // not JSON, or no "Checks" array
    kEmpty,         // an empty "Checks" array
    kBeyondBound,   // more than kMaxChecksPerPolicy entries
    kNoneReadable,  // entries, none of them a check ParseChecks takes
    kReadable,      // at least one check ParseChecks takes
};
// Logs nothing.
CheckListVerdict JudgeCheckList(const std::string& policyText);
// False only for a policy of more than kMaxChecksPerPolicy checks.
bool WithinCheckBound(const std::string& policyText);

// The checks of the policy keyed by CheckID; the first check with a given
// CheckID wins. `policyVersionID` is written only when the text has a valid
// envelope; otherwise the map is empty and a line is logged. Checks left out
// by the rules of their type are logged at the Warning level once per type
// and reason (with their count), each at the Verbose level. With
// `ignoreEMailAccounts` every EMailAccounts list stays empty.
CheckMap ParseChecks(const std::string& policyText, boost::uuids::uuid& policyVersionID, bool ignoreEMailAccounts);

// One check object; an empty pointer when the check is dropped.
std::shared_ptr<Check> ParseCheck(const Json::Value& check, bool ignoreEMailAccounts);

// The valid addresses of the "IPAddresses" array of a device check's
// "Configuration"; invalid texts are logged and skipped.
std::vector<boost::asio::ip::address> ParseSNMPCheckIPAddresses(const Json::Value& configuration);

// Platform list of a check whose policy gives none: {3, 2, 1} for types 5, 9
// and 11, {1} for the other known types, {0} (and a log line) otherwise.
std::vector<std::uint32_t> GetDefaultPlatform(std::int32_t checkType);

}  // namespace qvmonitoringlayer
