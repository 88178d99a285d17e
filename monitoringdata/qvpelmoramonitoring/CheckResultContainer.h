#pragma once

// The stored check results with their report state. "Newest" and "oldest"
// follow the order in which results entered (the order they were made), not
// their creation times: those come from a wall clock that steps, and a
// result dated ahead would otherwise stay "newest" until the clock passed
// it. Orders: by CheckResultID (unique), by entry order, by policy check
// (latest entered first), by (report state, entry order) for the oldest
// pending result, by (report state, creation time) for pruning by age, and
// by (report state, policy check) so that pruning counts the results of
// one check in one state without a scan.
//
// Thread safety: none; the store calls it under its lock.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

// Report state kept with every stored result; it only moves from Pending to
// Reported or Failed.
enum CheckResultReportState : std::uint32_t
{
    CheckResultPending = 0,
    CheckResultReported = 1,
    CheckResultFailed = 2,
};

struct StoredCheckResult
{
    qvproviderapi::MonitoringData::CheckResult result;
    CheckResultReportState reportState = CheckResultPending;
    qvproviderapi::MonitoringData::CheckResultReportOptions reportOptions = 0;
    // Place in the order of entry, set by the container: larger entered later.
    std::uint64_t sequence = 0;
    // The text of its element in the store file up to the report state's
    // value (CheckResultElementHead), made by the container when the result
    // enters; null outside a container.
    std::shared_ptr<const std::string> elementHead = nullptr;
};

// A stored result as its store file's writer needs it: what changes (the
// report state) beside the text made once.
struct CheckResultElement
{
    std::shared_ptr<const std::string> head = nullptr;
    CheckResultReportState reportState = CheckResultPending;
    std::uint64_t sequence = 0;
};

// How many entries of each report state RemoveOldestToFit took out.
struct RemovedToFit
{
    std::size_t reported = 0;
    std::size_t failed = 0;
    std::size_t pending = 0;
    // What the elements left take (CheckResultElementBytes).
    std::size_t bytesLeft = 0;

    std::size_t Total() const { return reported + failed + pending; }
};

class CheckResultContainer
{
public:
    CheckResultContainer();
    ~CheckResultContainer();
    CheckResultContainer(const CheckResultContainer&) = delete;
    CheckResultContainer& operator=(const CheckResultContainer&) = delete;

    // False (and a log line) when the CheckResultID is already stored. The
    // result counts as made after every result entered before it. Makes
    // the text of its element in the store file.
    bool Insert(const qvproviderapi::MonitoringData::CheckResult& result, CheckResultReportState reportState,
                qvproviderapi::MonitoringData::CheckResultReportOptions reportOptions);
    // The same for a result whose element text is made already (its head,
    // when set, is kept); its sequence is set here.
    bool Insert(StoredCheckResult entry);
    // False (and a log line) when no entry has the id.
    bool UpdateReportState(const boost::uuids::uuid& checkResultID, CheckResultReportState reportState);

    std::optional<qvproviderapi::MonitoringData::CheckResult> Find(const boost::uuids::uuid& checkResultID) const;
    std::optional<CheckResultReportState> GetReportState(const boost::uuids::uuid& checkResultID) const;
    // The result of the policy check that entered last, in any report state.
    std::optional<qvproviderapi::MonitoringData::CheckResult> GetLatestForPolicyCheck(
        const boost::uuids::uuid& policyCheckID) const;
    // The pending result that entered first.
    std::optional<StoredCheckResult> GetOldestPending() const;
    // In the order of entry.
    std::vector<StoredCheckResult> GetAll() const;
    // The same as the store file's writer needs them: a copy of a few
    // bytes each.
    std::vector<CheckResultElement> GetElements() const;
    std::size_t Size() const;
    // The place in the order of the result that entered last (0: none did).
    std::uint64_t LastSequence() const { return m_lastSequence; }
    // How many pending results entered after `sequence`.
    std::size_t CountPendingAfter(std::uint64_t sequence) const;
    void Swap(CheckResultContainer& other) noexcept;

    // Removes reported and failed entries older than their lifetime, except
    // the newest of each policy check in each state and the one that
    // entered last for its policy check (what a new result is compared
    // with). Pending entries stay.
    void RemoveOldEntries(const boost::posix_time::time_duration& reportedLifetime,
                          const boost::posix_time::time_duration& failedLifetime);
    // The same against a given "now" (UTC).
    void RemoveOldEntries(const boost::posix_time::time_duration& reportedLifetime,
                          const boost::posix_time::time_duration& failedLifetime, const boost::posix_time::ptime& now);

    // Removes entries until their elements in the store file take at most
    // `room` bytes (CheckResultElementBytes): reported ones first, then
    // failed ones, then pending ones, each oldest first. `keep`, when
    // given, stays whatever it takes: the result whose report is in flight
    // (its answer is on its way, so it is not lost).
    RemovedToFit RemoveOldestToFit(std::size_t room, const boost::uuids::uuid* keep = nullptr);

private:
    void RemoveOldEntriesByState(const boost::posix_time::time_duration& lifetime, CheckResultReportState state,
                                 const boost::posix_time::ptime& now);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::uint64_t m_lastSequence = 0;
};

}  // namespace qvpelmoramonitoring
