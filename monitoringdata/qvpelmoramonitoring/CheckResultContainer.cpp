/*
 * Keeps check results in one multi-index container and answers lookups, counts and pruning from
 * whichever of its six orders fits. Insert gives an entry its sequence number and element text,
 * UpdateReportState moves it between the state groups, and the removal methods walk those groups
 * from the oldest entry on. Entry order comes from the sequence counter, while creation time
 * matters just for pruning by age. Lookups in the composite orders pass the leading part of the
 * key and then check that the entry found still belongs to the group asked for.
 */
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"

namespace qvpelmoramonitoring
{

namespace
{

namespace bmi = boost::multi_index;

// A total order on times: special values would make the ordered indexes
// inconsistent (not-a-date-time compares neither less nor greater).
std::int64_t TimeKey(const boost::posix_time::ptime& time)
{
    // The special values get the ends of the integer range: not-a-date-time sorts first, negative
    // infinity next and positive infinity last, with ordinary times between them.
    if (time.is_not_a_date_time())
    {
        return std::numeric_limits<std::int64_t>::min();
    }
    if (time.is_neg_infinity())
    {
        return std::numeric_limits<std::int64_t>::min() + 1;
    }
    if (time.is_pos_infinity())
    {
        return std::numeric_limits<std::int64_t>::max();
    }
    // The first day Boost's calendar supports, so ordinary times give keys of zero or more; one
    // second after it gives 1000000.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1400, 1, 1));
    return (time - epoch).total_microseconds();
}

struct IdKey
{
    using result_type = boost::uuids::uuid;
    const boost::uuids::uuid& operator()(const StoredCheckResult& s) const { return s.result.GetCheckResultID(); }
};
struct PolicyCheckKey
{
    using result_type = boost::uuids::uuid;
    const boost::uuids::uuid& operator()(const StoredCheckResult& s) const { return s.result.GetPolicyCheckID(); }
};
struct CreatedKey
{
    using result_type = std::int64_t;
    std::int64_t operator()(const StoredCheckResult& s) const { return TimeKey(s.result.GetCreated()); }
};
struct SequenceKey
{
    using result_type = std::uint64_t;
    std::uint64_t operator()(const StoredCheckResult& s) const { return s.sequence; }
};
// Yields the state as a plain number, which is why the lookups convert the enum to std::uint32_t
// before they build a key.
struct StateKey
{
    using result_type = std::uint32_t;
    std::uint32_t operator()(const StoredCheckResult& s) const { return s.reportState; }
};

// This and the next five empty types are tags that name the indexes for get<>(). ById is the one
// unique index, so a duplicate CheckResultID is the one key clash that can refuse an entry.
struct ById
{
};
struct ByOrder
{
};
// Sequence runs downwards within a policy check, so the first entry of a check's group is the one
// that entered last.
struct ByPolicyCheck
{
};
// Sequence runs upwards within a state, so the first entry of a state's group is the one that
// entered first.
struct ByState
{
};
// Orders by creation time within a state, which lets pruning stop at the first entry that is young
// enough.
struct ByStateAndAge
{
};
struct ByStateAndCheck
{
};

using Container = bmi::multi_index_container<
    StoredCheckResult,
    bmi::indexed_by<
        bmi::ordered_unique<bmi::tag<ById>, IdKey>, bmi::ordered_non_unique<bmi::tag<ByOrder>, SequenceKey>,
        bmi::ordered_non_unique<bmi::tag<ByPolicyCheck>,
                                bmi::composite_key<StoredCheckResult, PolicyCheckKey, SequenceKey>,
                                bmi::composite_key_compare<std::less<boost::uuids::uuid>, std::greater<std::uint64_t>>>,
        bmi::ordered_non_unique<bmi::tag<ByState>, bmi::composite_key<StoredCheckResult, StateKey, SequenceKey>>,
        bmi::ordered_non_unique<bmi::tag<ByStateAndAge>, bmi::composite_key<StoredCheckResult, StateKey, CreatedKey>>,
        bmi::ordered_non_unique<bmi::tag<ByStateAndCheck>,
                                bmi::composite_key<StoredCheckResult, StateKey, PolicyCheckKey>>>>;

std::wstring UuidWithBraces(const boost::uuids::uuid& id)
{
    return L"{" + qvstd::Utf8ToWide(boost::uuids::to_string(id)) + L"}";
}

}  // namespace

// Keeps the multi-index type and its headers out of the class's own header.
struct CheckResultContainer::Impl
{
    Container entries;
};

CheckResultContainer::CheckResultContainer() : m_impl(std::make_unique<Impl>()) {}
CheckResultContainer::~CheckResultContainer() = default;

bool CheckResultContainer::Insert(const qvproviderapi::MonitoringData::CheckResult& result,
                                  CheckResultReportState reportState,
                                  qvproviderapi::MonitoringData::CheckResultReportOptions reportOptions)
{
    // The sequence 0 and the null head are placeholders that the other overload fills in.
    return Insert(StoredCheckResult{result, reportState, reportOptions, 0, nullptr});
}

bool CheckResultContainer::Insert(StoredCheckResult entry)
{
    // Checked before anything is changed, so a refused entry uses up no sequence number.
    if (m_impl->entries.get<ById>().count(entry.result.GetCheckResultID()) > 0)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"could not emplace CheckResult %1%",
                  qvstd::Utf8ToWide(qvproviderapi::MonitoringData::ToString(entry.result)));
        return false;
    }
    // With 7 as the last sequence the entry gets 8. The counter itself moves after the insertion,
    // so an exception in between leaves it at 7.
    entry.sequence = m_lastSequence + 1;
    // The text is made once per result and shared from then on; a head the caller brings along
    // saves making it again.
    if (!entry.elementHead)
    {
        entry.elementHead = CheckResultElementHead(entry.result, entry.reportOptions);
    }
    m_impl->entries.insert(std::move(entry));
    ++m_lastSequence;
    return true;
}

bool CheckResultContainer::UpdateReportState(const boost::uuids::uuid& checkResultID,
                                             CheckResultReportState reportState)
{
    auto& index = m_impl->entries.get<ById>();
    const auto it = index.find(checkResultID);
    if (it == index.end())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"could not update ReportState of %1% to %2%",
                  qvstd::Utf8ToWide(boost::uuids::to_string(checkResultID)), static_cast<std::uint32_t>(reportState));
        return false;
    }
    // The state is part of three index keys, so the change has to go through modify, which moves
    // the entry to its new place in them. Sequence and element text stay as they are, since the
    // text ends before the state's value.
    index.modify(it, [reportState](StoredCheckResult& s) { s.reportState = reportState; });
    return true;
}

std::optional<qvproviderapi::MonitoringData::CheckResult> CheckResultContainer::Find(
    const boost::uuids::uuid& checkResultID) const
{
    const auto& index = m_impl->entries.get<ById>();
    const auto it = index.find(checkResultID);
    if (it == index.end())
    {
        return std::nullopt;
    }
    return it->result;
}

std::optional<CheckResultReportState> CheckResultContainer::GetReportState(
    const boost::uuids::uuid& checkResultID) const
{
    const auto& index = m_impl->entries.get<ById>();
    const auto it = index.find(checkResultID);
    if (it == index.end())
    {
        return std::nullopt;
    }
    return it->reportState;
}

std::optional<qvproviderapi::MonitoringData::CheckResult> CheckResultContainer::GetLatestForPolicyCheck(
    const boost::uuids::uuid& policyCheckID) const
{
    const auto& index = m_impl->entries.get<ByPolicyCheck>();
    // Latest entered first within one policy check.
    const auto it = index.lower_bound(boost::make_tuple(policyCheckID));
    // If the check has no results, lower_bound lands on the next check's group or at the end,
    // hence both tests.
    if (it == index.end() || it->result.GetPolicyCheckID() != policyCheckID)
    {
        return std::nullopt;
    }
    return it->result;
}

std::optional<StoredCheckResult> CheckResultContainer::GetOldestPending() const
{
    const auto& index = m_impl->entries.get<ByState>();
    // Pending is the lowest state number, so this is the front of the index if something is
    // pending; otherwise it may point at a reported or failed entry, which the test below rejects.
    const auto it = index.lower_bound(boost::make_tuple(static_cast<std::uint32_t>(CheckResultPending)));
    if (it == index.end() || it->reportState != CheckResultPending)
    {
        return std::nullopt;
    }
    return *it;
}

std::vector<StoredCheckResult> CheckResultContainer::GetAll() const
{
    const auto& index = m_impl->entries.get<ByOrder>();
    return std::vector<StoredCheckResult>(index.begin(), index.end());
}

std::vector<CheckResultElement> CheckResultContainer::GetElements() const
{
    const auto& index = m_impl->entries.get<ByOrder>();
    std::vector<CheckResultElement> elements;
    elements.reserve(index.size());
    for (const auto& entry : index)
    {
        // Copies the shared pointer, not the text behind it.
        elements.push_back({entry.elementHead, entry.reportState, entry.sequence});
    }
    return elements;
}

std::size_t CheckResultContainer::Size() const
{
    return m_impl->entries.size();
}

std::size_t CheckResultContainer::CountPendingAfter(std::uint64_t sequence) const
{
    const auto& index = m_impl->entries.get<ByState>();
    const std::uint32_t pending = CheckResultPending;
    // Counts from just behind `sequence` to the end of the pending group. With pending sequences
    // 3, 5 and 8, a `sequence` of 5 gives 1 and a `sequence` of 4, which need not be stored, gives
    // 2. The distance is found by walking the entries between.
    return static_cast<std::size_t>(std::distance(index.upper_bound(boost::make_tuple(pending, sequence)),
                                                  index.upper_bound(boost::make_tuple(pending))));
}

void CheckResultContainer::Swap(CheckResultContainer& other) noexcept
{
    std::swap(m_impl, other.m_impl);
    // The counter has to travel with its entries, or later insertions could get numbers at or
    // below those already stored.
    std::swap(m_lastSequence, other.m_lastSequence);
}

RemovedToFit CheckResultContainer::RemoveOldestToFit(std::size_t room, const boost::uuids::uuid* keep)
{
    const auto bytes = [](const StoredCheckResult& entry) {
        return CheckResultElementBytes({entry.elementHead, entry.reportState, entry.sequence});
    };
    // Sums the sizes once up front; the loop then subtracts what it removes instead of measuring
    // again.
    std::size_t total = 0;
    for (const auto& entry : m_impl->entries)
    {
        total += bytes(entry);
    }
    RemovedToFit removed;
    auto& index = m_impl->entries.get<ByState>();
    // The order of this table is the order of sacrifice, and each state is paired with the counter
    // it raises. With room 100 and two reported elements of 40 bytes and a failed one of 50, the
    // total of 130 drops to 90 after the first reported one and the rest stays.
    const std::pair<CheckResultReportState, std::size_t*> order[] = {
        {CheckResultReported, &removed.reported},
        {CheckResultFailed, &removed.failed},
        {CheckResultPending, &removed.pending},
    };
    for (const auto& [state, count] : order)
    {
        auto it = index.lower_bound(boost::make_tuple(static_cast<std::uint32_t>(state)));
        while (total > room && it != index.end() && it->reportState == state)
        {
            // The kept entry is stepped over but its bytes remain in the total, so others may have
            // to go in its place.
            if (keep != nullptr && it->result.GetCheckResultID() == *keep)
            {
                ++it;
                continue;
            }
            // Has to come before the erase, which invalidates the entry `it` points to.
            total -= bytes(*it);
            it = index.erase(it);
            ++*count;
        }
    }
    // Can still exceed `room` when the kept entry alone is larger than that.
    removed.bytesLeft = total;
    return removed;
}

void CheckResultContainer::RemoveOldEntries(const boost::posix_time::time_duration& reportedLifetime,
                                            const boost::posix_time::time_duration& failedLifetime)
{
    const auto now = boost::posix_time::second_clock::universal_time();
    RemoveOldEntries(reportedLifetime, failedLifetime, now);
}

void CheckResultContainer::RemoveOldEntries(const boost::posix_time::time_duration& reportedLifetime,
                                            const boost::posix_time::time_duration& failedLifetime,
                                            const boost::posix_time::ptime& now)
{
    const boost::posix_time::time_duration zero;
    // Both lifetimes are checked before the first removal, so a wrong value for failed entries
    // also leaves the reported ones untouched.
    if (reportedLifetime.is_special() || reportedLifetime <= zero)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"wrong reportedEntryLifetime specified %1%",
                  qvstd::Utf8ToWide(boost::posix_time::to_simple_string(reportedLifetime)));
        return;
    }
    if (failedLifetime.is_special() || failedLifetime <= zero)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"wrong failedEntryLifetime specified %1%",
                  qvstd::Utf8ToWide(boost::posix_time::to_simple_string(failedLifetime)));
        return;
    }
    // Both passes use the same `now`, so the two states are judged against one moment.
    RemoveOldEntriesByState(reportedLifetime, CheckResultReported, now);
    RemoveOldEntriesByState(failedLifetime, CheckResultFailed, now);
}

// Walks one state from the oldest creation time on and removes expired entries, unless an entry is
// the last of its policy check in this state or the one that entered last for that check in
// whatever state.
void CheckResultContainer::RemoveOldEntriesByState(const boost::posix_time::time_duration& lifetime,
                                                   CheckResultReportState state, const boost::posix_time::ptime& now)
{
    auto& index = m_impl->entries.get<ByStateAndAge>();
    const auto& perCheck = m_impl->entries.get<ByStateAndCheck>();
    const auto& latest = m_impl->entries.get<ByPolicyCheck>();
    const std::uint32_t stateKey = state;
    auto it = index.lower_bound(boost::make_tuple(stateKey));
    while (it != index.end() && it->reportState == state)
    {
        const auto& created = it->result.GetCreated();
        // Special times have no usable age, so such entries stay. Those sorting first must be
        // skipped rather than end the loop, because expired entries can follow them.
        if (created.is_special())
        {
            ++it;
            continue;
        }
        // Later entries in this index are no older, so the first one within its lifetime ends the
        // walk. An age equal to the lifetime still counts as within it, and a creation time ahead
        // of `now` gives a negative age and ends the walk too.
        if (now.is_special() || now - created <= lifetime)
        {
            break;
        }
        // Logarithmic: only whether a second entry of this check and state
        // exists matters.
        const auto range = perCheck.equal_range(boost::make_tuple(stateKey, it->result.GetPolicyCheckID()));
        // After a clock step the result a new one is compared with need not
        // be the youngest by date; it stays.
        const auto last = latest.lower_bound(boost::make_tuple(it->result.GetPolicyCheckID()));
        // Say sequence 5 is dated earlier than sequence 4 because the clock was set back: 5 is met
        // first, but it entered last and stays, while an expired 4 can go.
        const bool comparedWith = last != latest.end() && last->sequence == it->sequence &&
                                  last->result.GetCheckResultID() == it->result.GetCheckResultID();
        // The range is looked up afresh for each entry, so it reflects earlier removals. Of three
        // expired results of one check, dated in the order they entered, the first two go and the
        // third finds itself alone and stays.
        if (range.first == range.second || std::next(range.first) == range.second || comparedWith)
        {
            QV_LOG_FN(qvapplog::LogLevel::Verbose,
                      L"Skip removing last old item. Created "
                      L"at %1%, "
                      L"PolicyCheckID %2%",
                      qvstd::Utf8ToWide(boost::posix_time::to_simple_string(created)),
                      UuidWithBraces(it->result.GetPolicyCheckID()));
            ++it;
            continue;
        }
        QV_LOG_FN(qvapplog::LogLevel::Info, L"Removing old item. Created at %1%",
                  qvstd::Utf8ToWide(boost::posix_time::to_simple_string(created)));
        // erase returns the next entry in this same order, so the walk goes on without a new
        // search.
        it = index.erase(it);
    }
}

}  // namespace qvpelmoramonitoring
