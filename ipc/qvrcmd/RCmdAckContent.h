#pragma once

#include <cstdint>

#include "foundation/qvstd/ByteArray.h"

namespace qvrcmd
{

// Acknowledgement results as they travel between the parties.
namespace AckResult
{
inline constexpr std::int32_t Success = 1;
inline constexpr std::int32_t Timeout = 2;
inline constexpr std::int32_t NoRoute = 3;
inline constexpr std::int32_t Canceled = 4;
inline constexpr std::int32_t OtherError = 5;
inline constexpr std::int32_t NotHandled = 6;
inline constexpr std::int32_t OtherError2 = 7;
inline constexpr std::int32_t NoKeepalive = 8;
}  // namespace AckResult

// What an acknowledgement completes with.
struct RCmdAckContent
{
    std::int32_t result = AckResult::NotHandled;
    // As a rule a serialised answer command; empty when there is none.
    qvstd::ByteArray answer;
};

}  // namespace qvrcmd
