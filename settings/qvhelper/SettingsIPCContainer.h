#pragma once

// The values of a policy or settings synchronisation as the main daemon
// sends them: a serialised command message holding the policy's id (1),
// priority (2), name (3), entries (4: length-prefixed serialised commands,
// each with key 1, value 2, type flags 3 and enforced flag 4) and version
// id (5).

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "foundation/qvstd/ByteArray.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvhelper
{

struct SettingsIPCContainer
{
    // key -> (value, flag), in ascending key order.
    std::map<std::wstring, std::pair<PropertyValue, bool>> entries;
    std::string name;
    boost::uuids::uuid id{};
    std::uint32_t priority = 0;
    std::optional<boost::uuids::uuid> versionId;
};

// A default container when the bytes are not a command (logged); malformed
// entries are skipped one by one (logged). `valid`, when given, tells
// whether the bytes were a command at all.
SettingsIPCContainer SettingsIPCContainerDeserialize(const qvstd::ByteArray& bytes, bool* valid = nullptr);

}  // namespace qvhelper
