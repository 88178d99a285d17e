#pragma once

// One check result: the state of one policy check at one time, with the
// check type's additional data as a serialised command. A plain value; the
// additional data bytes are shared between copies and never changed.
//
// Command forms (class 18): the result itself is type 60, the report that
// carries it to the main daemon type 61. Results only travel out, so there
// is no reader of these forms.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"

namespace qvproviderapi::MonitoringData
{

// Outcomes of a check; 0 counts as unset.
namespace CheckResultState
{
inline constexpr std::uint32_t Ok = 1;
inline constexpr std::uint32_t Failing = 2;
inline constexpr std::uint32_t EvaluationFailed = 3;
inline constexpr std::uint32_t NotMonitored = 4;
inline constexpr std::uint32_t DriveNotMountPoint = 5;
}  // namespace CheckResultState

// Flag word handed with a result to the store and its report.
using CheckResultReportOptions = std::uint32_t;
// The store does not link PreviousResultID.
inline constexpr CheckResultReportOptions kReportOptionDoNotLinkPrevious = 1;
// First result of a check the stored policy did not hold.
inline constexpr CheckResultReportOptions kReportOptionNewPolicyCheck = 2;

class CheckResult
{
public:
    // Every field unset: nil UUIDs, state 0, not-a-date-time, no data.
    CheckResult();
    CheckResult(const boost::uuids::uuid& checkResultID, const boost::uuids::uuid& previousResultID,
                std::uint32_t state, const boost::posix_time::ptime& created, const boost::uuids::uuid& policyCheckID,
                const boost::uuids::uuid& policyVersionID, const boost::posix_time::ptime& acknowledgedAt,
                std::uint32_t acknowledgedBy, const qvstd::ByteArray& additionalData);

    CheckResult(const CheckResult& other);
    CheckResult& operator=(const CheckResult& other);
    CheckResult(CheckResult&&) noexcept = default;
    CheckResult& operator=(CheckResult&&) noexcept = default;
    ~CheckResult() = default;

    const boost::uuids::uuid& GetCheckResultID() const noexcept { return m_CheckResultID; }
    const boost::uuids::uuid& GetPreviousResultID() const noexcept { return m_PreviousResultID; }
    std::uint32_t GetState() const noexcept { return m_State; }
    const boost::posix_time::ptime& GetCreated() const noexcept { return m_Created; }
    const boost::uuids::uuid& GetPolicyCheckID() const noexcept { return m_PolicyCheckID; }
    const boost::uuids::uuid& GetPolicyVersionID() const noexcept { return m_PolicyVersionID; }
    const boost::posix_time::ptime& GetAcknowledgedAt() const noexcept { return m_AcknowledgedAt; }
    std::uint32_t GetAcknowledgedBy() const noexcept { return m_AcknowledgedBy; }
    const qvstd::ByteArray& GetAdditionalData() const noexcept { return m_AdditionalData; }

    void SetPreviousResultID(const boost::uuids::uuid& previousResultID) { m_PreviousResultID = previousResultID; }

    // Field by field, the additional data by content.
    friend bool operator==(const CheckResult& a, const CheckResult& b);

private:
    boost::uuids::uuid m_CheckResultID{};
    boost::uuids::uuid m_PreviousResultID{};
    std::uint32_t m_State = 0;
    boost::posix_time::ptime m_Created;
    boost::uuids::uuid m_PolicyCheckID{};
    boost::uuids::uuid m_PolicyVersionID{};
    boost::posix_time::ptime m_AcknowledgedAt;
    std::uint32_t m_AcknowledgedBy = 0;
    qvstd::ByteArray m_AdditionalData;
};

// A new result with a random CheckResultID, no predecessor and no
// acknowledgement.
CheckResult CreateCheckResult(std::uint32_t state, const boost::posix_time::ptime& created,
                              const boost::uuids::uuid& policyCheckID, const boost::uuids::uuid& policyVersionID,
                              const qvstd::ByteArray& additionalData);

// "CheckResultID: <uuid>" followed by every set field, UTF-8.
std::string ToString(const CheckResult& result);
std::wostream& operator<<(std::wostream& os, const CheckResult& result);

// Command 60/18; parameters only for set fields.
qvbcommand::BCommand ToBCommand(const CheckResult& result);
qvstd::ByteArray ToByteArray(const CheckResult& result);

// Command 61/18: 1 the result's command form, 2 the predecessor's (only when
// given), 3 the options (always).
qvbcommand::BCommand ToReportBCommand(const CheckResult& result, const std::optional<CheckResult>& previousResult,
                                      CheckResultReportOptions options);

}  // namespace qvproviderapi::MonitoringData
