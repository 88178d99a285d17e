/*
 * Carries the outcome of one policy check and turns it into log text or into commands. A result
 * comes from CreateCheckResult or the full constructor; ToString and ToBCommand then read it
 * through its getters and apply the same tests for what counts as set: a UUID that is not nil, a
 * number other than 0, a real time, a non-empty byte array. ToByteArray serialises that command,
 * and ToReportBCommand nests the bytes in a second command. No state is kept outside the result
 * objects.
 */
#include "monitoringdata/qvproviderapi/CheckResult.h"

#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvproviderapi::MonitoringData
{

namespace Commands = RMMonitoringCommands;

// The UUIDs and numbers take the initialisers given in the class; the two times have none and rely
// on the default of ptime, which is not-a-date-time.
CheckResult::CheckResult() = default;

// Takes each field as given, without checks, so a nil UUID, state 0 or not-a-date-time is accepted
// here and later treated as unset by the text and command forms.
CheckResult::CheckResult(const boost::uuids::uuid& checkResultID, const boost::uuids::uuid& previousResultID,
                         std::uint32_t state, const boost::posix_time::ptime& created,
                         const boost::uuids::uuid& policyCheckID, const boost::uuids::uuid& policyVersionID,
                         const boost::posix_time::ptime& acknowledgedAt, std::uint32_t acknowledgedBy,
                         const qvstd::ByteArray& additionalData)
    : m_CheckResultID(checkResultID),
      m_PreviousResultID(previousResultID),
      m_State(state),
      m_Created(created),
      m_PolicyCheckID(policyCheckID),
      m_PolicyVersionID(policyVersionID),
      m_AcknowledgedAt(acknowledgedAt),
      m_AcknowledgedBy(acknowledgedBy),
      m_AdditionalData(qvstd::ByteArray::Share(additionalData))
{
}

// Written out because the additional data goes through Share instead of a plain member copy. A
// field added to the class must be added here too, or copies silently fall back to its initial
// value.
CheckResult::CheckResult(const CheckResult& other)
    : m_CheckResultID(other.m_CheckResultID),
      m_PreviousResultID(other.m_PreviousResultID),
      m_State(other.m_State),
      m_Created(other.m_Created),
      m_PolicyCheckID(other.m_PolicyCheckID),
      m_PolicyVersionID(other.m_PolicyVersionID),
      m_AcknowledgedAt(other.m_AcknowledgedAt),
      m_AcknowledgedBy(other.m_AcknowledgedBy),
      m_AdditionalData(qvstd::ByteArray::Share(other.m_AdditionalData))
{
}

// Needs the same field list as the copy constructor. A field left out here would keep its value
// from before the assignment and mix two results.
CheckResult& CheckResult::operator=(const CheckResult& other)
{
    // Keeps Share from being called on the very array that its result is assigned to.
    if (this != &other)
    {
        m_CheckResultID = other.m_CheckResultID;
        m_PreviousResultID = other.m_PreviousResultID;
        m_State = other.m_State;
        m_Created = other.m_Created;
        m_PolicyCheckID = other.m_PolicyCheckID;
        m_PolicyVersionID = other.m_PolicyVersionID;
        m_AcknowledgedAt = other.m_AcknowledgedAt;
        m_AcknowledgedBy = other.m_AcknowledgedBy;
        m_AdditionalData = qvstd::ByteArray::Share(other.m_AdditionalData);
    }
    return *this;
}

// The CheckResultID takes part, so two results created from identical arguments still differ. The
// byte comparison stands last and runs only when the eight cheaper fields agree.
bool operator==(const CheckResult& a, const CheckResult& b)
{
    return a.m_CheckResultID == b.m_CheckResultID && a.m_PreviousResultID == b.m_PreviousResultID &&
           a.m_State == b.m_State && a.m_Created == b.m_Created && a.m_PolicyCheckID == b.m_PolicyCheckID &&
           a.m_PolicyVersionID == b.m_PolicyVersionID && a.m_AcknowledgedAt == b.m_AcknowledgedAt &&
           a.m_AcknowledgedBy == b.m_AcknowledgedBy && a.m_AdditionalData == b.m_AdditionalData;
}

// The predecessor starts as nil; a caller that knows it adds it afterwards with
// SetPreviousResultID, the only setter of the class. The state is not checked, and a 0 would be
// left out of the text and command forms.
CheckResult CreateCheckResult(std::uint32_t state, const boost::posix_time::ptime& created,
                              const boost::uuids::uuid& policyCheckID, const boost::uuids::uuid& policyVersionID,
                              const qvstd::ByteArray& additionalData)
{
    return CheckResult(qvstd::GenerateRandomUuid(), boost::uuids::uuid{}, state, created, policyCheckID,
                       policyVersionID, boost::posix_time::ptime(boost::date_time::not_a_date_time), 0, additionalData);
}

// Each optional part brings its own leading comma, so any combination of missing fields leaves no
// stray separator. With state 2 and 40 data bytes as the only set fields, the ID is followed by ",
// State: 2, AdditionalData: 40 bytes".
std::string ToString(const CheckResult& result)
{
    std::string text = "CheckResultID: " + boost::uuids::to_string(result.GetCheckResultID());
    if (!result.GetPreviousResultID().is_nil())
    {
        text += ", PreviousResultID: " + boost::uuids::to_string(result.GetPreviousResultID());
    }
    if (result.GetState() != 0)
    {
        text += ", State: " + std::to_string(result.GetState());
    }
    if (!result.GetCreated().is_not_a_date_time())
    {
        text += ", Created: " + ToIsoBasicString(result.GetCreated());
    }
    if (!result.GetPolicyCheckID().is_nil())
    {
        text += ", PolicyCheckID: " + boost::uuids::to_string(result.GetPolicyCheckID());
    }
    if (!result.GetPolicyVersionID().is_nil())
    {
        text += ", PolicyVersionID: " + boost::uuids::to_string(result.GetPolicyVersionID());
    }
    if (!result.GetAcknowledgedAt().is_not_a_date_time())
    {
        text += ", AcknowledgedAt: " + ToIsoBasicString(result.GetAcknowledgedAt());
    }
    if (result.GetAcknowledgedBy() != 0)
    {
        text += ", AcknowledgedBy: " + std::to_string(result.GetAcknowledgedBy());
    }
    // Only the size is shown, since the content is a serialised command and not text.
    if (!result.GetAdditionalData().IsEmpty())
    {
        text += ", AdditionalData: " + std::to_string(result.GetAdditionalData().Size()) + " bytes";
    }
    return text;
}

std::wostream& operator<<(std::wostream& os, const CheckResult& result)
{
    return os << qvstd::Utf8ToWide(ToString(result));
}

// A field is in the command exactly when it is in the text form, so the conditions here and in
// ToString have to change together. The receiver sees a missing parameter for an unset field and
// cannot tell a 0 that was set on purpose from one never set.
qvbcommand::BCommand ToBCommand(const CheckResult& result)
{
    qvbcommand::BCommand command(Commands::CommandType::CheckResult, Commands::kMonitoringCommandClass, nullptr);
    // Always present, like the first item of the text form.
    command.SetParamUuid(RMMonitoringCommands::Param::CheckResult::kCheckResultId, result.GetCheckResultID());
    if (!result.GetPreviousResultID().is_nil())
    {
        command.SetParamUuid(RMMonitoringCommands::Param::CheckResult::kPreviousResultId, result.GetPreviousResultID());
    }
    if (result.GetState() != 0)
    {
        command.SetParamUInt32(RMMonitoringCommands::Param::CheckResult::kState, result.GetState());
    }
    // Times travel as text, so an unset one is filtered out before formatting and is expressed by
    // the missing parameter.
    if (!result.GetCreated().is_not_a_date_time())
    {
        command.SetParamUtf8String(RMMonitoringCommands::Param::CheckResult::kCreated,
                                   ToIsoBasicString(result.GetCreated()));
    }
    if (!result.GetPolicyCheckID().is_nil())
    {
        command.SetParamUuid(RMMonitoringCommands::Param::CheckResult::kPolicyCheckId, result.GetPolicyCheckID());
    }
    if (!result.GetPolicyVersionID().is_nil())
    {
        command.SetParamUuid(RMMonitoringCommands::Param::CheckResult::kPolicyVersionId, result.GetPolicyVersionID());
    }
    if (!result.GetAcknowledgedAt().is_not_a_date_time())
    {
        command.SetParamUtf8String(RMMonitoringCommands::Param::CheckResult::kAcknowledgedAt,
                                   ToIsoBasicString(result.GetAcknowledgedAt()));
    }
    if (result.GetAcknowledgedBy() != 0)
    {
        command.SetParamUInt32(RMMonitoringCommands::Param::CheckResult::kAcknowledgedBy, result.GetAcknowledgedBy());
    }
    // Guarded here: the command stores a present, empty value for an empty array.
    if (!result.GetAdditionalData().IsEmpty())
    {
        command.SetParamByteArray(RMMonitoringCommands::Param::CheckResult::kAdditionalData,
                                  result.GetAdditionalData());
    }
    return command;
}

qvstd::ByteArray ToByteArray(const CheckResult& result)
{
    return ToBCommand(result).Serialize();
}

// Both results are embedded as complete serialised commands with their own type and class. The
// predecessor is not compared with the PreviousResultID inside the result; matching the two is up
// to the caller.
qvbcommand::BCommand ToReportBCommand(const CheckResult& result, const std::optional<CheckResult>& previousResult,
                                      CheckResultReportOptions options)
{
    qvbcommand::BCommand command(Commands::CommandType::CheckResultReport, Commands::kMonitoringCommandClass, nullptr);
    command.SetParamByteArray(RMMonitoringCommands::Param::CheckResultReport::kResult, ToByteArray(result));
    if (previousResult)
    {
        command.SetParamByteArray(RMMonitoringCommands::Param::CheckResultReport::kPreviousResult,
                                  ToByteArray(*previousResult));
    }
    // Written even when 0, unlike the numbers of a result. The options are bits to be combined:
    // not linking the predecessor (1) of a new policy check (2) gives 3.
    command.SetParamUInt32(RMMonitoringCommands::Param::CheckResultReport::kOptions, options);
    return command;
}

}  // namespace qvproviderapi::MonitoringData
