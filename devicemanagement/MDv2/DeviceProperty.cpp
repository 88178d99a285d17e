/*
 * Reads a property record, which wraps a protobuf message and an optional id in a command, and
 * writes it back in the same form. Parse gives null on a record or message it cannot read; the
 * constructor only stores what it is given, and both members stay unchanged afterwards.
 */
#include "devicemanagement/MDv2/DeviceProperty.h"

#include <limits>

#include "devicemanagement/MDv2/MessageBytes.h"
#include "devicemanagement/qvhelper/ManagedDeviceV2Internal.h"
#include "ipc/qvbcommand/BCommand.h"

namespace MDv2
{

namespace record = qvhelper::ManagedDeviceV2Internal::PropertyRecord;

std::shared_ptr<DeviceProperty> DeviceProperty::Parse(const qvstd::ByteArray& bytes)
{
    qvbcommand::BCommand command;
    if (bytes.IsEmpty() || !command.TryDeserialize(bytes))
    {
        return nullptr;
    }
    const qvstd::ByteArray messageBytes = command.GetParamByteArray(record::kMessage);
    if (messageBytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    {
        return nullptr;
    }
    qvmd::proto::common::Property message;
    if (!message.ParseFromArray(messageBytes.Data(), static_cast<int>(messageBytes.size())))
    {
        return nullptr;
    }
    boost::optional<boost::uuids::uuid> attachedId;
    if (command.HasParam(record::kAttachedId))
    {
        // A present id of the wrong size becomes nil instead of none, so the property still counts
        // as attached and Serialize writes the nil id back.
        const auto [size, id] = command.GetParamUuid(record::kAttachedId);
        attachedId = size == 16 ? id : boost::uuids::uuid{};
    }
    return std::make_shared<DeviceProperty>(message, attachedId);
}

DeviceProperty::DeviceProperty(const qvmd::proto::common::Property& message,
                               boost::optional<boost::uuids::uuid> attachedId)
    : m_message(message), m_attachedId(attachedId)
{
}

boost::uuids::uuid DeviceProperty::GetId() const
{
    return UuidFromText(m_message.propertyid());
}

boost::optional<boost::uuids::uuid> DeviceProperty::GetAttachedId() const
{
    return m_attachedId;
}

std::string DeviceProperty::GetType() const
{
    return m_message.propertytype();
}

qvstd::ByteArray DeviceProperty::GetHash() const
{
    // Covers the message alone: two properties that differ only in the attached id hash the same.
    return HashOfMessage(m_message);
}

qvstd::ByteArray DeviceProperty::Serialize() const
{
    qvstd::ByteArray message;
    if (!SerializeDeterministic(m_message, message))
    {
        return {};
    }
    qvbcommand::BCommand command(record::kCommandType);
    // A message whose fields are all at their defaults can serialise to zero bytes; the parameter
    // is then written without data rather than left out.
    if (message.IsEmpty())
    {
        command.SetParamEmpty(record::kMessage);
    }
    else
    {
        command.SetParamByteArray(record::kMessage, message);
    }
    if (m_attachedId)
    {
        command.SetParamUuid(record::kAttachedId, *m_attachedId);
    }
    return command.Serialize();
}

qvmd::proto::common::Any DeviceProperty::GetData() const
{
    return m_message.data();
}

}  // namespace MDv2
