#pragma once

// The settings of every check type, one table entry per type: the policy
// parser reads a check's "Configuration" from it, Check::ToJson writes
// "CheckConfig" from it and IsEqual compares by it. A setting listed in the
// entry of its type is read, written and compared alike; one left out is
// none of the three, which the first policy that sets it shows.
//
// A policy must carry, for each check: "CheckID" (a UUID text), "CheckType"
// (a whole number of a type with an entry here), "EMailAccount" (an array),
// "Configuration" as the type's entry wants it (an object for most), and in
// it every setting the entry lists with Setting. A check that lacks one is
// left out of the policy (logged at the Verbose level with the reason, and
// once per type and reason of a policy at the Warning level). A
// setting added later, which older main daemons' policies do not carry,
// is listed with OptionalSetting and its default instead
// (CheckSchemaTable.h), or every check of such a policy is left out.
//
// Stateless; thread-safe.

#include <json/value.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "monitoringdata/qvmonitoringlayer/Check.h"

namespace qvmonitoringlayer
{

struct CheckSchema
{
    // The definition of the type with its settings read from the policy's
    // "Configuration" (null when the check has none, or null there); empty
    // when a rule of the type fails, with the reason in `why` when given.
    // The base fields stay for the caller.
    std::shared_ptr<Check> (*parse)(const Json::Value* configuration, std::string* why) = nullptr;
    // Sets the settings into `config` ("CheckConfig" of ToJson); nothing for
    // the types whose ToJson keeps the base form, and for an object not of
    // the type's class.
    void (*write)(const Check& check, Json::Value& config) = nullptr;
    // Whether the settings of two definitions are equal; an object not of
    // the type's class equals only another such object.
    bool (*equal)(const Check& a, const Check& b) = nullptr;
    // The keys of the settings in "Configuration", in the order they are
    // read.
    std::vector<std::string> (*keys)() = nullptr;
};

// The entry of a check type; null for a type without a definition class.
const CheckSchema* FindCheckSchema(std::int32_t checkType);

// The valid addresses of the "IPAddresses" array of a device check's
// "Configuration", as its entry reads them; invalid texts are logged and
// skipped.
std::vector<boost::asio::ip::address> ReadDeviceAddresses(const Json::Value& configuration);

}  // namespace qvmonitoringlayer
