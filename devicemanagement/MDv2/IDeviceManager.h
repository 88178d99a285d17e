#pragma once

// One manager of the device as the main daemon describes it: its id, its
// key's thumbprint and its rights. Rights are paths of "/"-separated
// segments; "*" as the last segment of a right grants everything below it.
//
// Thread safety: handed out as shared pointers to constant objects, which
// any thread may read.

#include <boost/uuid/uuid.hpp>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/ByteArray.h"

namespace MDv2
{

class IDeviceManager
{
public:
    virtual ~IDeviceManager() = default;

    // Nil when the manager's id is no UUID text.
    virtual boost::uuids::uuid GetId() const = 0;
    // (thumbprint type, thumbprint).
    virtual std::pair<int, qvstd::ByteArray> GetKeyThumbprint() const = 0;
    // SHA-256 of Serialize(); empty when it cannot be serialised.
    virtual qvstd::ByteArray GetHash() const = 0;
    virtual bool HasRight(const std::string& path) const = 0;
    virtual bool HasRight(const std::vector<std::string>& segments) const = 0;
    virtual bool HasRightsManagementRight(const std::string& path) const = 0;
    virtual bool HasRightsManagementRight(const std::vector<std::string>& segments) const = 0;
    virtual void AddRights(const std::vector<std::string>& names) = 0;
    // The granted rights in normal form: sorted, none implied by another.
    virtual std::vector<std::string> GetRights() const = 0;
    // The manager message with the normal form of the rights.
    virtual qvstd::ByteArray Serialize() const = 0;
};

}  // namespace MDv2
