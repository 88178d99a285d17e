#pragma once

// A property read from its record (see IDeviceProperty): a command of type
// 1 whose parameter 1 holds the property message and parameter 2 the
// optional attached id.

#include <cstddef>
#include <memory>

#include "devicemanagement/MDv2/IDeviceProperty.h"
#include "property.pb.h"

namespace MDv2
{

class DeviceProperty final : public IDeviceProperty
{
public:
    // Properties in one list reply: far more than a device has, and few
    // enough that a reply of minimal records builds some megabytes, not a
    // value per handful of bytes it holds.
    static constexpr std::size_t kMaxListed = 4096;

    // Null when the bytes are no property record.
    static std::shared_ptr<DeviceProperty> Parse(const qvstd::ByteArray& record);

    DeviceProperty(const qvmd::proto::common::Property& message, boost::optional<boost::uuids::uuid> attachedId);

    boost::uuids::uuid GetId() const override;
    boost::optional<boost::uuids::uuid> GetAttachedId() const override;
    std::string GetType() const override;
    qvstd::ByteArray GetHash() const override;
    qvstd::ByteArray Serialize() const override;
    qvmd::proto::common::Any GetData() const override;

private:
    const qvmd::proto::common::Property m_message;
    const boost::optional<boost::uuids::uuid> m_attachedId;
};

}  // namespace MDv2
