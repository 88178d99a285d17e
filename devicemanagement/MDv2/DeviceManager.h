#pragma once

// A manager read from its message (see IDeviceManager). Its rights are the
// granted ones minus the withheld ones; both sets are filled while the
// object is built, before it is shared.

#include <memory>

#include "devicemanagement/MDv2/IDeviceManager.h"
#include "devicemanagement/MDv2/RightsTree.h"
#include "manager.pb.h"

namespace MDv2
{

class DeviceManager final : public IDeviceManager
{
public:
    // Null when the bytes are no manager message.
    static std::shared_ptr<DeviceManager> Parse(const qvstd::ByteArray& bytes);

    explicit DeviceManager(const qvmd::proto::common::Manager& message);

    // true: the rights a manager never gets through the device (managing
    // managers, rights and shared state, deleting a group or reading its
    // secret) are withheld; false: nothing is withheld.
    void SetRightsWithheld(bool withheld);

    boost::uuids::uuid GetId() const override;
    std::pair<int, qvstd::ByteArray> GetKeyThumbprint() const override;
    qvstd::ByteArray GetHash() const override;
    bool HasRight(const std::string& path) const override;
    bool HasRight(const std::vector<std::string>& segments) const override;
    bool HasRightsManagementRight(const std::string& path) const override;
    bool HasRightsManagementRight(const std::vector<std::string>& segments) const override;
    void AddRights(const std::vector<std::string>& names) override;
    std::vector<std::string> GetRights() const override;
    qvstd::ByteArray Serialize() const override;

private:
    // The stored message without its rights bits and with the normal form
    // of the rights.
    qvmd::proto::common::Manager Rebuilt() const;

    const qvmd::proto::common::Manager m_message;
    RightsSet m_granted;
    RightsSet m_withheld;
};

}  // namespace MDv2
