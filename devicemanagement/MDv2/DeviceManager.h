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
    // Bounds on what the main daemon's replies may make us build, far above
    // anything real (a device has tens of managers with some twenty rights
    // of a few segments each) and low enough that no reply, whatever its
    // size, builds more than some tens of megabytes: a manager's message
    // costs tens of times its size once parsed, and each segment of a right
    // may become a tree node of a couple of hundred bytes.
    //
    // Bytes of one manager's message; larger ones are not even parsed.
    static constexpr std::size_t kMaxMessageBytes = 256 * 1024;
    // Segments of all rights of one manager together (each right within
    // RightsSet's bounds too).
    static constexpr std::size_t kMaxRightsSegments = 4096;
    // Managers in one list reply, and the segments of all their rights.
    static constexpr std::size_t kMaxListed = 4096;
    static constexpr std::size_t kMaxListedRightsSegments = kMaxListed * 64;

    // Null when the bytes are no manager message, or one beyond the bounds
    // above.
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

    // The segments of the rights the manager was built with: what its
    // rights cost.
    std::size_t GetRightsSegments() const { return m_rightsSegments; }

private:
    // The stored message without its rights bits and with the normal form
    // of the rights.
    qvmd::proto::common::Manager Rebuilt() const;

    const qvmd::proto::common::Manager m_message;
    RightsSet m_granted;
    RightsSet m_withheld;
    std::size_t m_rightsSegments = 0;
};

}  // namespace MDv2
