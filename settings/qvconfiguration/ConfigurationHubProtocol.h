#pragma once

// The configuration-hub family: class-1 type-110 commands between this
// process and the main daemon's configuration handler. Parameter 1 (uint32)
// holds the action (ConfigurationHub::Action); the comment after each
// parameter id gives its stored type.

#include <cstdint>

namespace qvconfiguration::configuration_hub
{

inline constexpr std::uint8_t kCommandType = 110;
inline constexpr std::uint8_t kCommandClass = 1;

inline constexpr std::uint8_t kAction = 1;  // uint32
// Every command this process sends.
inline constexpr std::uint8_t kProcessType = 2;  // uint32, own process type
inline constexpr std::uint8_t kSessionId = 3;    // uint32, own OS session id

// 1: set decision data.
namespace set_decision_data
{
inline constexpr std::uint8_t kEntries = 4;    // record list of entries (below)
inline constexpr std::uint8_t kSessionId = 5;  // uint32
}  // namespace set_decision_data

// One entry of set_decision_data::kEntries: a serialised BCommand of type 1.
namespace decision_entry
{
inline constexpr std::uint8_t kRecordType = 1;
inline constexpr std::uint8_t kKey = 4;        // uint32
inline constexpr std::uint8_t kValue = 5;      // int32, UTF-8 text, int64, uint32 or uint64 by kValueKind
inline constexpr std::uint8_t kValueKind = 6;  // int32, the index of the value's alternative
}  // namespace decision_entry

// 2: clear decision data.
namespace clear_decision_data
{
inline constexpr std::uint8_t kKeys = 4;       // uint32 keys, 4 bytes each
inline constexpr std::uint8_t kSessionId = 5;  // uint32
}  // namespace clear_decision_data

// 4: register a feature.
namespace register_feature
{
inline constexpr std::uint8_t kFeature = 4;  // uint32 FeatureID
inline constexpr std::uint8_t kUuid = 5;     // uuid
}  // namespace register_feature

// 6: unregister it.
namespace unregister_feature
{
inline constexpr std::uint8_t kUuid = 4;     // uuid
inline constexpr std::uint8_t kFeature = 5;  // uint32 FeatureID
}  // namespace unregister_feature

// 7, received: a feature's data.
namespace feature_data
{
inline constexpr std::uint8_t kFeature = 4;  // uint32 FeatureID
inline constexpr std::uint8_t kData = 5;     // record list
}  // namespace feature_data

}  // namespace qvconfiguration::configuration_hub
