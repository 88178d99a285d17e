#pragma once

// The control-center family: class-1 type-71 commands between this process
// and the main daemon. Parameter 1 (int32) holds the function number; the
// other parameter ids depend on the function. The comment after each id gives
// its stored type. "integer" is the 4-or-8-byte integer form (IntegerParam.h).

#include <cstdint>

#include "ipc/qvinterprocessbase/IpcControlProtocol.h"

namespace qvinterprocessbase::DeviceManagement
{

inline constexpr std::uint8_t kCcCommandType = ipc_control::ToByte(ipc_control::ControlType::kControlCenter);
inline constexpr std::uint8_t kCcCommandClass = ipc_control::kCommandClass;

enum class CcFunction : std::int32_t
{
    kRegister = 1,
    kAddOwner = 2,
    kSendPacket = 3,
    kSendPacketToAccount = 4,
    kSendResult = 5,  // the result of functions 3, 4, 9 and 11, and the acknowledgement of a packet
    kPacket = 6,
    kUnknown7 = 7,  // meaning unknown; sent by SendFunction7
    kDeleteAllManagers = 8,
    kSendPacketWithReply = 9,
    kReply = 10,
    kSendEncryptedPacket = 11,
    kGetKey = 12,
    kUnknown13 = 13,  // meaning unknown; RequestFunction13 and its answer
    kReleasePacketCallback = 14,
    kUnknown15 = 15,  // meaning unknown; sent by SendFunction15
    kUnknown16 = 16,  // meaning unknown; RequestFunction16 and its answer
    kUnknown17 = 17,  // meaning unknown; RequestFunction17 and its answer
};

// Every function.
inline constexpr std::uint8_t kFunction = 1;  // int32 CcFunction

// 1 (register) and 14 (release): a packet callback for one command.
namespace cc_packet_callback
{
inline constexpr std::uint8_t kCommandClass = 2;  // uint32
inline constexpr std::uint8_t kCommandType = 3;   // uint8
inline constexpr std::uint8_t kCallbackId = 4;    // uuid
}  // namespace cc_packet_callback

// 2, request and answer.
namespace cc_add_owner
{
inline constexpr std::uint8_t kFirst = 2;      // uint32
inline constexpr std::uint8_t kSecond = 3;     // int32
inline constexpr std::uint8_t kThird = 4;      // int32
inline constexpr std::uint8_t kPackedKey = 5;  // bytes, optional
inline constexpr std::uint8_t kRequestId = 6;  // uuid
inline constexpr std::uint8_t kSuccess = 7;    // bool (answer)
inline constexpr std::uint8_t kErrorCode = 8;  // uint32 (answer)
}  // namespace cc_add_owner

// 3.
namespace cc_send_packet
{
inline constexpr std::uint8_t kDestination = 2;     // uint32
inline constexpr std::uint8_t kCommand = 3;         // serialised BCommand
inline constexpr std::uint8_t kSendCallbackId = 4;  // uint32, optional
inline constexpr std::uint8_t kAccount = 5;         // AccountInfo record, optional
}  // namespace cc_send_packet

// 4.
namespace cc_send_packet_to_account
{
inline constexpr std::uint8_t kDestination = 2;     // integer
inline constexpr std::uint8_t kCommand = 3;         // serialised BCommand
inline constexpr std::uint8_t kSendCallbackId = 4;  // uint32, optional
inline constexpr std::uint8_t kValue = 5;           // uint32
inline constexpr std::uint8_t kAccount = 6;         // AccountInfo record, optional
}  // namespace cc_send_packet_to_account

// 5, both ways.
namespace cc_send_result
{
inline constexpr std::uint8_t kCallbackId = 2;  // uint32: send-callback id, or acknowledgement id
inline constexpr std::uint8_t kErrorValue = 3;  // int32
inline constexpr std::uint8_t kCategory = 4;    // UTF-8 error category name, optional
inline constexpr std::uint8_t kAnswer = 5;      // bytes, optional
}  // namespace cc_send_result

// 6, received.
namespace cc_packet
{
inline constexpr std::uint8_t kCallbackData = 2;  // CallbackData record
inline constexpr std::uint8_t kAckId = 3;         // uint32; 0: no acknowledgement wanted
inline constexpr std::uint8_t kCallbackId = 4;    // uuid
}  // namespace cc_packet

// 7 and 15.
namespace cc_unknown7
{
inline constexpr std::uint8_t kFirst = 2;   // uint32
inline constexpr std::uint8_t kSecond = 3;  // uint32
}  // namespace cc_unknown7

namespace cc_unknown15
{
inline constexpr std::uint8_t kSecond = 2;  // uint32, SendFunction15's second argument
inline constexpr std::uint8_t kFirst = 3;   // uint32, its first argument
}  // namespace cc_unknown15

// 8, request and answer.
namespace cc_delete_all_managers
{
inline constexpr std::uint8_t kRequestId = 2;  // uuid
inline constexpr std::uint8_t kSuccess = 3;    // bool (answer)
}  // namespace cc_delete_all_managers

// 9.
namespace cc_send_packet_with_reply
{
inline constexpr std::uint8_t kDestination = 2;     // integer
inline constexpr std::uint8_t kCommand = 3;         // serialised BCommand
inline constexpr std::uint8_t kAccount = 4;         // AccountInfo record
inline constexpr std::uint8_t kSendCallbackId = 5;  // uint32, optional
inline constexpr std::uint8_t kReplyId = 6;         // uuid, optional
}  // namespace cc_send_packet_with_reply

// 10, received.
namespace cc_reply
{
inline constexpr std::uint8_t kAccount = 2;   // AccountInfo record
inline constexpr std::uint8_t kReplyId = 3;   // uuid
inline constexpr std::uint8_t kUnknown4 = 4;  // bool; meaning unknown, handed to the reply callback
}  // namespace cc_reply

// 11.
namespace cc_send_encrypted_packet
{
inline constexpr std::uint8_t kCommand = 2;         // serialised BCommand
inline constexpr std::uint8_t kDestination = 3;     // integer
inline constexpr std::uint8_t kValue1 = 4;          // uint32
inline constexpr std::uint8_t kValue2 = 5;          // uint32
inline constexpr std::uint8_t kTargetId = 6;        // uuid
inline constexpr std::uint8_t kSendCallbackId = 7;  // uint32, optional
}  // namespace cc_send_encrypted_packet

// 12, 13, 16 and 17: requests answered under the same request id.
namespace cc_request
{
inline constexpr std::uint8_t kRequestId = 2;  // uuid
}  // namespace cc_request

namespace cc_get_key
{
inline constexpr std::uint8_t kId = 3;         // uuid
inline constexpr std::uint8_t kPackedKey = 4;  // bytes (answer)
}  // namespace cc_get_key

namespace cc_unknown13
{
inline constexpr std::uint8_t kId = 3;     // uuid
inline constexpr std::uint8_t kValue = 4;  // uint32 (answer)
}  // namespace cc_unknown13

namespace cc_unknown16
{
inline constexpr std::uint8_t kValue = 3;  // bool (answer)
}  // namespace cc_unknown16

namespace cc_unknown17
{
inline constexpr std::uint8_t kFlag = 3;     // bool
inline constexpr std::uint8_t kSuccess = 4;  // bool (answer)
}  // namespace cc_unknown17

// The records carried inside functions 6 (CallbackData) and 3, 4, 9, 10
// (AccountInfo): each is a serialised BCommand.
namespace callback_data_record
{
inline constexpr std::uint8_t kSender = 1;           // integer
inline constexpr std::uint8_t kCommand = 2;          // serialised BCommand
inline constexpr std::uint8_t kSenderBrumletId = 3;  // int32
inline constexpr std::uint8_t kInnerCommand = 4;     // serialised BCommand, optional
inline constexpr std::uint8_t kReplyUuid = 5;        // uuid
inline constexpr std::uint8_t kUnknown6 = 6;         // int32, low byte kept as flag6; meaning unknown
inline constexpr std::uint8_t kAccountId = 7;        // int32
inline constexpr std::uint8_t kAccountValue = 8;     // int32
inline constexpr std::uint8_t kUnknown9 = 9;         // integer, kept as value9; meaning unknown
inline constexpr std::uint8_t kUnknown10 = 10;       // int32, kept as value10; meaning unknown
inline constexpr std::uint8_t kReplyValue = 11;      // uint32
}  // namespace callback_data_record

namespace account_info_record
{
inline constexpr std::uint8_t kRecordType = 1;
inline constexpr std::uint8_t kRecordClass = 17;
inline constexpr std::uint8_t kAccountId = 1;     // uint32
inline constexpr std::uint8_t kAccountValue = 2;  // uint32
inline constexpr std::uint8_t kAccountUuid = 3;   // uuid
inline constexpr std::uint8_t kUnknown4 = 4;      // bytes, kept as data4; meaning unknown
inline constexpr std::uint8_t kSignatureKey = 5;  // packed key bytes
inline constexpr std::uint8_t kUnknown6 = 6;      // integer, kept as value6; meaning unknown
inline constexpr std::uint8_t kMacKey = 7;        // packed key bytes
inline constexpr std::uint8_t kUnknown8 = 8;      // bytes, kept as data8; meaning unknown
inline constexpr std::uint8_t kUnknown9 = 9;      // bytes, kept as data9; meaning unknown
}  // namespace account_info_record

}  // namespace qvinterprocessbase::DeviceManagement
