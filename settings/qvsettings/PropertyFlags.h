#pragma once

// The 64-bit flag word of a property, the observer trigger and who made a
// change.

#include <cstdint>
#include <string>

namespace qvsettings
{

using PropertyFlags = std::uint64_t;

namespace PropertyFlag
{
// Storage scope; a persistent domain's scope is one of these.
inline constexpr PropertyFlags ScopeMachine = 0x1;
inline constexpr PropertyFlags ScopeUser = 0x2;
inline constexpr PropertyFlags ScopeBits = 0x3;
inline constexpr PropertyFlags NeverSave = 0x20;
inline constexpr PropertyFlags NeverLoad = 0x40;
inline constexpr PropertyFlags LoadForRole3 = 0x800;
inline constexpr PropertyFlags LoadForRole4 = 0x4000;
inline constexpr PropertyFlags Remoteable = 0x20000000;

inline constexpr PropertyFlags TypeDouble = 1ull << 32;
inline constexpr PropertyFlags TypeInt32 = 1ull << 33;
inline constexpr PropertyFlags TypeInt64 = 1ull << 34;
inline constexpr PropertyFlags TypeString = 1ull << 35;
inline constexpr PropertyFlags TypeBool = 1ull << 36;
inline constexpr PropertyFlags TypeBinary = 1ull << 37;
// Bits 32 to 37: the value type (exactly one of them).
inline constexpr PropertyFlags ValueTypeBits = 0x3full << 32;
inline constexpr PropertyFlags TypeVector = 1ull << 38;
inline constexpr PropertyFlags EncryptedBuiltInKey = 1ull << 39;
inline constexpr PropertyFlags EncryptedNameKey = 1ull << 40;
inline constexpr PropertyFlags EncryptedExternal = 1ull << 41;
inline constexpr PropertyFlags EncryptionBits = EncryptedBuiltInKey | EncryptedNameKey | EncryptedExternal;
}  // namespace PropertyFlag

// The high word of the flags: what the storage type table is keyed by.
constexpr std::uint32_t GetTypeCode(PropertyFlags flags) noexcept
{
    return static_cast<std::uint32_t>(flags >> 32);
}

constexpr bool IsEncrypted(PropertyFlags flags) noexcept
{
    return (flags & PropertyFlag::EncryptionBits) != 0;
}

// Roles of a settings object; 3 and 4 add a load condition, 3 never writes.
namespace SettingsRole
{
inline constexpr int Role3 = 3;
inline constexpr int Role4 = 4;
}  // namespace SettingsRole

// Passed with an observer registration: Immediately calls the new observer
// once, synchronously, with the current value; any other value only on
// later changes.
enum PropertyTrigger : int
{
    TriggerOnChange = 0,
    TriggerImmediately = 1,
};

// Who last set a stored value.
enum class PropertyChangedBy : int
{
    User = 0,
    Logic = 1,
};

// "PropertyChangedBy::User", "PropertyChangedBy::Logic", empty for others.
std::string PropertyChangedByToString(int changedBy);

}  // namespace qvsettings
