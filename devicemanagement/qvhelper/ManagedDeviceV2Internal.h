#pragma once

// The second managed-device protocol (MDv2) between this service and the
// main daemon: command type 137, class 1; the function number in parameter
// 1, the function type in parameter 2, arguments from parameter 100 on.
// Manager answers travel in an envelope of type 50, class 84.
//
// Every number of the protocol is named here; the logic uses only these
// names.

#include <cstdint>

namespace qvhelper::ManagedDeviceV2Internal
{

// A parameter id of an MDv2 command or of one of its nested records.
struct ParamId
{
    std::uint8_t id;
    constexpr operator std::uint8_t() const noexcept { return id; }
};

inline constexpr std::uint8_t kCommandType = 137;
inline constexpr std::uint8_t kCommandClass = 1;
// Every MDv2 command goes to the main daemon.
inline constexpr std::uint32_t kDestinationMainDaemon = 1;

enum class Function : std::uint32_t
{
    kEndOfSubscription = 1,
    kGetModuleState = 2,
    kGetManagerMappings = 3,
    kGetManagerDetails = 4,
    kGetManagerKey = 5,
    kFindManagerMappings = 6,
    kGetManager = 7,
    kGetManagers = 8,
    kGetProperty = 9,
    kGetPropertiesOfType = 10,
    kGetProperties = 11,
    kSendManagerIds = 12,
    kStateSubscription = 13,  // also the state notification
    kAssignDevice = 14,
    kCommandHandler = 15,  // registration (request) and manager command (notification)
    kManagerCommandAnswer = 16,
    kGetManagementId = 17,
    kSetDeviceFlags = 18,
    kSendCommandStatus = 19,
    kSendReady = 20,
    kDataSubscription = 21,  // also the data notification
};

enum class FunctionType : std::uint32_t
{
    kRequest = 0,
    kResponse = 1,
    kNotification = 2,
};

namespace Param
{
inline constexpr ParamId kFunction{1};      // uint32, Function
inline constexpr ParamId kFunctionType{2};  // uint32, FunctionType
// Arguments in their order; a response's reply value is the first.
inline constexpr ParamId kArgument0{100};
inline constexpr ParamId kArgument1{101};
inline constexpr ParamId kReplyValue{100};

// Function 1 (request): the id of the subscription or registration ended.
inline constexpr ParamId kEndedId{100};  // uuid
// Functions 13 and 21 (request): the subscription id.
inline constexpr ParamId kSubscriptionId{100};  // uuid
// Function 21 (notification): the data.
inline constexpr ParamId kNotificationData{100};  // bytes

// Function 15, request: a command-handler registration.
inline constexpr ParamId kRegisterId{100};      // uuid
inline constexpr ParamId kRegisterClass{101};   // uint8
inline constexpr ParamId kRegisterType{102};    // uint8
inline constexpr ParamId kRegisterRights{103};  // list of texts, absent when empty

// Function 15, notification: a manager command.
inline constexpr ParamId kCommandId{100};       // uuid
inline constexpr ParamId kRegistrationId{101};  // uuid
inline constexpr ParamId kManagerCommand{102};  // serialised command
inline constexpr ParamId kManagerId{103};       // uuid
inline constexpr ParamId kSenderDeviceId{104};  // integer, 4 bytes unsigned or 8 bytes signed
inline constexpr ParamId kSenderSession{105};   // uint32

// Function 16, request: the answer to a manager command.
inline constexpr ParamId kAnsweredCommandId{100};  // uuid
inline constexpr ParamId kAnswerData{101};         // bytes, length 0 without answer

// Function 18, request: the two device-flag sets.
inline constexpr ParamId kFirstFlags{100};   // 2 bytes, optional
inline constexpr ParamId kSecondFlags{101};  // 2 bytes, optional

// Function 19, request.
inline constexpr ParamId kStatusId{100};     // uuid
inline constexpr ParamId kStatusValue{101};  // uint32
}  // namespace Param

// The records nested in reply values.
namespace ModuleStateParam
{
inline constexpr ParamId kFirst{1};   // bool
inline constexpr ParamId kSecond{2};  // bool
inline constexpr ParamId kThird{3};   // bool
}  // namespace ModuleStateParam

namespace MappingParam
{
inline constexpr ParamId kMappingList{1};  // list of serialised commands (reply of 3 and 6)
inline constexpr ParamId kDetailList{2};   // list of serialised commands (reply of 4)
// One item.
inline constexpr ParamId kFirstNumber{1};  // int32
inline constexpr ParamId kAccountId{2};    // uint32
inline constexpr ParamId kThirdNumber{3};  // uint32
inline constexpr ParamId kManagerId{4};    // uuid
inline constexpr ParamId kValue64{5};      // 8 bytes
inline constexpr ParamId kFirstText{6};    // UTF-8, details only
inline constexpr ParamId kSecondText{7};   // UTF-8, details only
}  // namespace MappingParam

namespace PropertyRecord
{
inline constexpr std::uint8_t kCommandType = 1;
inline constexpr ParamId kMessage{1};     // serialised Property message
inline constexpr ParamId kAttachedId{2};  // uuid, optional
}  // namespace PropertyRecord

// The answer to a manager command.
namespace AnswerEnvelope
{
inline constexpr std::uint8_t kCommandType = 50;
inline constexpr std::uint8_t kCommandClass = 84;
inline constexpr ParamId kResult{1};  // int32, 0 from a reply with a command
inline constexpr ParamId kAnswer{2};  // serialised command, absent for an error
}  // namespace AnswerEnvelope

}  // namespace qvhelper::ManagedDeviceV2Internal
