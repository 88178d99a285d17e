/*
 * Turns the bytes of a manager message into an object that answers rights queries and can be
 * written back in normal form. Parse checks size and rights before the constructor fills the
 * granted set; SetRightsWithheld may then fill a second set that overrides the first in queries.
 * Listing, hashing and serialising go through the granted set alone, so withholding changes
 * neither the hash nor the bytes. Nothing here locks, so changes belong before the object is
 * shared.
 */
#include "devicemanagement/MDv2/DeviceManager.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "devicemanagement/MDv2/MessageBytes.h"

namespace MDv2
{

namespace
{

// Rights a manager may hold but that are not granted through the device.
constexpr std::array<const char*, 5> kWithheldRights{"manager/*", "rightsmanagement/*", "sharedstate/*",
                                                     "groupmanagement/delete", "groupmanagement/secret"};

// The rights named by the bit positions of rightsBits; this service knows
// no bit-coded right.
constexpr std::array<std::string_view, 0> kRightsBitNames{};

std::vector<std::string> RightsNamesOf(const qvmd::proto::common::Manager& message)
{
    std::vector<std::string> names;
    const std::string& bits = message.rightsbits();
    // Capped by the table of names, so while that is empty no bit is looked at and only the listed
    // rights count.
    const std::size_t positions = std::min(bits.size() * 8, kRightsBitNames.size());
    for (std::size_t position = 0; position < positions; ++position)
    {
        if ((static_cast<unsigned char>(bits[position / 8]) >> (position % 8)) & 1U)
        {
            names.emplace_back(kRightsBitNames[position]);
        }
    }
    names.insert(names.end(), message.rights().begin(), message.rights().end());
    return names;
}

}  // namespace

std::shared_ptr<DeviceManager> DeviceManager::Parse(const qvstd::ByteArray& bytes)
{
    static_assert(kMaxMessageBytes <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    if (bytes.size() > kMaxMessageBytes)
    {
        return nullptr;
    }
    qvmd::proto::common::Manager message;
    if (!message.ParseFromArray(bytes.Data(), static_cast<int>(bytes.size())))
    {
        return nullptr;
    }
    std::size_t segments = 0;
    for (const std::string& name : RightsNamesOf(message))
    {
        // A count of 0 means a right outside RightsSet's bounds; one such right rejects the whole
        // manager rather than being dropped. The total may reach 4096, while 4097 gives null.
        const std::size_t count = RightsSet::CountSegmentsWithinBounds(name);
        segments += count;
        if (count == 0 || segments > kMaxRightsSegments)
        {
            return nullptr;
        }
    }
    return std::make_shared<DeviceManager>(message);
}

DeviceManager::DeviceManager(const qvmd::proto::common::Manager& message) : m_message(message)
{
    for (const std::string& name : RightsNamesOf(m_message))
    {
        m_granted.Insert(name);
        // Slashes plus one: "groupmanagement/delete" costs 2. AddRights leaves this count as it
        // was.
        m_rightsSegments += static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 1;
    }
}

void DeviceManager::SetRightsWithheld(bool withheld)
{
    // Starts from an empty set, so false lifts an earlier withholding and repeated calls do not
    // add up.
    m_withheld = RightsSet();
    if (withheld)
    {
        for (const char* name : kWithheldRights)
        {
            m_withheld.Insert(name);
        }
    }
}

boost::uuids::uuid DeviceManager::GetId() const
{
    return UuidFromText(m_message.managerid());
}

std::pair<int, qvstd::ByteArray> DeviceManager::GetKeyThumbprint() const
{
    return {m_message.keythumbprinttype(), qvstd::ByteArray::FromString(m_message.keythumbprint())};
}

qvmd::proto::common::Manager DeviceManager::Rebuilt() const
{
    // Only these fields are carried over, and the rights come from the granted set, so rights
    // added later can change the hash while their order in the received message does not.
    qvmd::proto::common::Manager rebuilt;
    rebuilt.set_managerid(m_message.managerid());
    rebuilt.set_keythumbprint(m_message.keythumbprint());
    rebuilt.set_keythumbprinttype(m_message.keythumbprinttype());
    for (std::string& right : GetRights())
    {
        rebuilt.add_rights(std::move(right));
    }
    return rebuilt;
}

qvstd::ByteArray DeviceManager::GetHash() const
{
    return HashOfMessage(Rebuilt());
}

bool DeviceManager::HasRight(const std::string& path) const
{
    return HasRight(RightsSet::Split(path));
}

bool DeviceManager::HasRight(const std::vector<std::string>& segments) const
{
    return m_granted.Test(segments) && !m_withheld.Test(segments);
}

bool DeviceManager::HasRightsManagementRight(const std::string& path) const
{
    return HasRightsManagementRight(RightsSet::Split(path));
}

bool DeviceManager::HasRightsManagementRight(const std::vector<std::string>& segments) const
{
    return m_granted.TestManagement(segments) && !m_withheld.TestManagement(segments);
}

void DeviceManager::AddRights(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
    {
        m_granted.Insert(name);
    }
}

std::vector<std::string> DeviceManager::GetRights() const
{
    std::vector<std::string> rights;
    m_granted.List(rights);
    return rights;
}

qvstd::ByteArray DeviceManager::Serialize() const
{
    qvstd::ByteArray bytes;
    if (!SerializeDeterministic(Rebuilt(), bytes))
    {
        return {};
    }
    return bytes;
}

}  // namespace MDv2
