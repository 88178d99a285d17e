#pragma once

// What the check-result store remembers of the last applied policy: its
// version and the check type of each of its checks. The check container
// compares a new policy with it to tell which checks vanished.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>

namespace qvpelmoramonitoring
{

// PolicyCheckID to check type (a HealthProduct number), ordered by the
// UUIDs' bytes.
using BasicPolicyCheckMap = std::map<boost::uuids::uuid, std::int32_t>;

struct BasicPolicyData
{
    boost::uuids::uuid PolicyVersionID{};
    BasicPolicyCheckMap PolicyChecks;

    friend bool operator==(const BasicPolicyData&, const BasicPolicyData&) = default;
};

}  // namespace qvpelmoramonitoring
