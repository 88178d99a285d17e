#pragma once

// The administrator-verification exchange with the main daemon (class 1):
//
//   142 request              -> daemon   (no parameters)
//   143 request answer       <- daemon   1 result (uint32): 0 proceed, 1 the
//                                        daemon failed to transfer the secret,
//                                        2 no verification needed, 3 denied;
//                                        2 the D-Bus bus name (UTF-8) with 0
//   144 challenge solution   -> daemon   1 the token (bytes, no terminator)
//   145 solution answer      <- daemon   1 result (uint32): 0 accepted,
//                                        1 rejected

#include <cstdint>

namespace qvinterprocessbase::PrivilegeHandling::AdminVerificationCommands
{

inline constexpr std::uint8_t kCommandClass = 1;
inline constexpr std::uint8_t kRequest = 142;
inline constexpr std::uint8_t kRequestAnswer = 143;
inline constexpr std::uint8_t kChallengeSolution = 144;
inline constexpr std::uint8_t kChallengeSolutionAnswer = 145;

inline constexpr std::uint8_t kParamResult = 1;
inline constexpr std::uint8_t kParamBusName = 2;
inline constexpr std::uint8_t kParamToken = 1;

namespace RequestResult
{
inline constexpr std::uint32_t Proceed = 0;
inline constexpr std::uint32_t TransferFailed = 1;
inline constexpr std::uint32_t NotNeeded = 2;
inline constexpr std::uint32_t TransferDenied = 3;
}  // namespace RequestResult

namespace SolutionResult
{
inline constexpr std::uint32_t Accepted = 0;
inline constexpr std::uint32_t Rejected = 1;
}  // namespace SolutionResult

}  // namespace qvinterprocessbase::PrivilegeHandling::AdminVerificationCommands
