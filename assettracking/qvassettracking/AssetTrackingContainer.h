#pragma once

// The entries of one inventory kind, in three orders: by (report state,
// creation time) for the oldest unreported entry and for pruning, newest
// first for the change test and the file, and by ID for report outcomes.
//
// Thread safety: none; the inventory store guards each container with the
// kind's mutex.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "assettracking/qvassettracking/AssetTrackingStorageEntry.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvassettracking
{

template <typename T>
class AssetTrackingContainer
{
public:
    using Entry = AssetTrackingStorageEntry<T>;

    void InsertEntry(const Entry& entry)
    {
        if (!m_entries.insert(entry).second)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"AssetTrackingContainer::InsertEntry(): could not emplace entry %1%",
                   qvstd::UuidToWString(entry.ID, qvstd::UuidStyleBraces));
        }
    }

    bool UpdateEntryReportState(const boost::uuids::uuid& id, AssetTrackingReportState state)
    {
        auto& byId = m_entries.template get<ById>();
        const auto found = byId.find(id);
        if (found == byId.end())
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AssetTrackingContainer::UpdateEntryReportState(): could not update ReportState at %1% "
                   L"to %2%",
                   qvstd::UuidToWString(id, qvstd::UuidStyleBraces), static_cast<std::uint32_t>(state));
            return false;
        }
        byId.modify(found, [state](Entry& entry) { entry.ReportState = state; });
        return true;
    }

    std::optional<Entry> GetNewestEntry() const
    {
        const auto& byTime = m_entries.template get<NewestFirst>();
        if (byTime.empty())
        {
            return std::nullopt;
        }
        return *byTime.begin();
    }

    std::optional<Entry> GetOldestUnreportedEntry() const
    {
        const auto& byState = m_entries.template get<ByState>();
        const auto found = byState.lower_bound(boost::make_tuple(NotReported));
        if (found == byState.end() || found->ReportState != NotReported)
        {
            return std::nullopt;
        }
        return *found;
    }

    std::vector<Entry> GetEntriesNewestFirst() const
    {
        const auto& byTime = m_entries.template get<NewestFirst>();
        return std::vector<Entry>(byTime.begin(), byTime.end());
    }

    std::size_t Size() const { return m_entries.size(); }

    void RemoveOldEntries(const boost::posix_time::time_duration& reportedLifetime,
                          const boost::posix_time::time_duration& failedLifetime)
    {
        if (reportedLifetime.is_special() || reportedLifetime <= boost::posix_time::time_duration())
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AssetTrackingContainer::RemoveOldEntries(): wrong reportedEntryLifetime specified %1%",
                   qvstd::Utf8ToWide(boost::posix_time::to_simple_string(reportedLifetime)));
            return;
        }
        if (failedLifetime.is_special() || failedLifetime <= boost::posix_time::time_duration())
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AssetTrackingContainer::RemoveOldEntries(): wrong failedEntryLifetime specified %1%",
                   qvstd::Utf8ToWide(boost::posix_time::to_simple_string(failedLifetime)));
            return;
        }
        RemoveOldEntriesByState(reportedLifetime, Reported);
        RemoveOldEntriesByState(failedLifetime, ReportFailed);
    }

    // The newest entry of the state always stays, however old.
    void RemoveOldEntriesByState(const boost::posix_time::time_duration& lifetime, AssetTrackingReportState state)
    {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
        auto& byState = m_entries.template get<ByState>();
        auto [it, end] = byState.equal_range(boost::make_tuple(state));
        std::size_t count = static_cast<std::size_t>(std::distance(it, end));
        while (it != end)
        {
            if (it->CreatedAt.is_not_a_date_time())
            {
                ++it;
                continue;
            }
            if (now - it->CreatedAt <= lifetime)
            {
                break;
            }
            const std::wstring created = qvstd::Utf8ToWide(boost::posix_time::to_simple_string(it->CreatedAt));
            if (count >= 2)
            {
                QV_LOG(qvapplog::LogLevel::Info,
                       L"AssetTrackingContainer::RemoveOldEntriesByState(): Removing old item. Created at %1%",
                       created);
                it = byState.erase(it);
                --count;
            }
            else
            {
                QV_LOG(qvapplog::LogLevel::Verbose,
                       L"AssetTrackingContainer::RemoveOldEntriesByState(): Skip removing last old item. "
                       L"Created at "
                       L"%1%",
                       created);
                ++it;
            }
        }
    }

private:
    struct ByState
    {
    };
    struct NewestFirst
    {
    };
    struct ById
    {
    };

    using Entries = boost::multi_index_container<
        Entry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<ByState>,
                boost::multi_index::composite_key<
                    Entry, boost::multi_index::member<Entry, AssetTrackingReportState, &Entry::ReportState>,
                    boost::multi_index::member<Entry, boost::posix_time::ptime, &Entry::CreatedAt>>>,
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<NewestFirst>,
                boost::multi_index::member<Entry, boost::posix_time::ptime, &Entry::CreatedAt>,
                std::greater<boost::posix_time::ptime>>,
            boost::multi_index::ordered_unique<boost::multi_index::tag<ById>,
                                               boost::multi_index::member<Entry, boost::uuids::uuid, &Entry::ID>>>>;

    Entries m_entries;
};

}  // namespace qvassettracking
