#pragma once

// One property of the device as the main daemon keeps it: an id, a type
// text, its data and an optional id it is attached to.
//
// Thread safety: handed out as shared pointers to constant objects, which
// any thread may read.

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>
#include <string>

#include "foundation/qvstd/ByteArray.h"
#include "property.pb.h"

namespace MDv2
{

class IDeviceProperty
{
public:
    virtual ~IDeviceProperty() = default;

    // Nil when the property's id is no UUID text.
    virtual boost::uuids::uuid GetId() const = 0;
    virtual boost::optional<boost::uuids::uuid> GetAttachedId() const = 0;
    virtual std::string GetType() const = 0;
    // SHA-256 of the property message; empty when it cannot be serialised.
    virtual qvstd::ByteArray GetHash() const = 0;
    // The property record as it travels.
    virtual qvstd::ByteArray Serialize() const = 0;
    virtual qvmd::proto::common::Any GetData() const = 0;
};

}  // namespace MDv2
