#pragma once

// The settings-delivery family: class-1 commands by which the main daemon
// hands this process its policies and settings, and the answers it expects.
// The comment after each parameter id gives its stored type.

#include <cstdint>

namespace qvhelper::settings_delivery
{

inline constexpr std::uint8_t kCommandClass = 1;

enum class DeliveryType : std::uint8_t
{
    kSetProperty = 3,  // "Control_SetProperty"
    kAddPolicy = 82,
    kUpdatePolicy = 83,
    kRemovePolicy = 84,
    kSynchroniseSettings = 96,
    kPolicyAnswer = 97,        // sent for 83 and 84
    kSynchroniseAnswer = 108,  // sent for 96
};

constexpr std::uint8_t ToByte(DeliveryType type) noexcept
{
    return static_cast<std::uint8_t>(type);
}

// 82 and 83.
namespace add_update_policy
{
inline constexpr std::uint8_t kContainer = 1;  // policy container (below)
inline constexpr std::uint8_t kHandlerId = 2;  // uint32, a registered policy handler, optional
}  // namespace add_update_policy

// 84.
namespace remove_policy
{
inline constexpr std::uint8_t kPolicyId = 1;   // uuid
inline constexpr std::uint8_t kHandlerId = 2;  // uint32, a registered policy handler, optional
}  // namespace remove_policy

// 96.
namespace synchronise_settings
{
inline constexpr std::uint8_t kContainer = 1;  // settings container (below)
}  // namespace synchronise_settings

// 97.
namespace policy_answer
{
inline constexpr std::uint8_t kAnsweredType = 1;  // uint8, 83 or 84; 82 or 83 when refused
inline constexpr std::uint8_t kPolicyId = 2;      // uuid, nil when unreadable (84, and refusals)
// This service's own: present only when the policy of an 82 or 83 was not
// taken (PolicyRefusal); an answer without it confirms the change. An add
// is answered only then.
inline constexpr std::uint8_t kRefusal = 3;  // int32
}  // namespace policy_answer

// Why a policy was not taken; what was held before stays in force.
enum class PolicyRefusal : std::int32_t
{
    // The policy table would pass its bound of policies or bytes with it
    // (every policy held stays in force).
    kTableBound = 1,
    // The command was above the limit of its kind (it reached no handler).
    kAboveItsLimit = 2,
    // A value of it is beyond the bound of its key (more checks than a
    // policy may hold).
    kValueBound = 3,
    // The container, or a value of it (checks that are not JSON), could
    // not be read.
    kMalformed = 4,
};

// 108.
namespace synchronise_answer
{
inline constexpr std::uint8_t kUnknown1 = 1;  // empty; meaning unknown, always present
}  // namespace synchronise_answer

// 3.
namespace set_property
{
inline constexpr std::uint8_t kKey = 1;              // wide text
inline constexpr std::uint8_t kValue = 2;            // value in the form its flags give
inline constexpr std::uint8_t kSecondValue = 4;      // value, optional
inline constexpr std::uint8_t kValueType = 5;        // type flags of kValue
inline constexpr std::uint8_t kSecondValueType = 6;  // type flags of kSecondValue
}  // namespace set_property

// A settings container: a serialised BCommand.
namespace container
{
inline constexpr std::uint8_t kId = 1;         // uuid
inline constexpr std::uint8_t kPriority = 2;   // uint32
inline constexpr std::uint8_t kName = 3;       // UTF-8 text
inline constexpr std::uint8_t kEntries = 4;    // record list of entries (below)
inline constexpr std::uint8_t kVersionId = 5;  // uuid
}  // namespace container

// One entry of a container: a serialised BCommand.
namespace container_entry
{
inline constexpr std::uint8_t kKey = 1;        // wide text
inline constexpr std::uint8_t kValue = 2;      // value in the form its flags give
inline constexpr std::uint8_t kValueType = 3;  // type flags of kValue
inline constexpr std::uint8_t kFlag = 4;       // bool
}  // namespace container_entry

}  // namespace qvhelper::settings_delivery
