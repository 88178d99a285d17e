#pragma once

// The entries of one inventory kind. "Newest" and "oldest" mean the order in
// which entries were made, not their creation times: those come from a
// clock that can step, and a time from a clock that was wrong once would
// otherwise stay "newest" for ever. Orders: by (report state, order made)
// for the oldest unreported entry, by (report state, creation time) for
// pruning by age, newest made first for the change test and the file, and
// by ID for report outcomes.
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

    // As the newest entry.
    void InsertEntry(const Entry& entry) { Insert(entry, ++m_newest); }
    // As older than every entry so far: the file lists them newest first.
    void InsertOlderEntry(const Entry& entry) { Insert(entry, m_oldest--); }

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
        byId.modify(found, [state](Item& item) { item.entry.ReportState = state; });
        return true;
    }

    // False when no entry has the id.
    bool RemoveEntry(const boost::uuids::uuid& id)
    {
        auto& byId = m_entries.template get<ById>();
        const auto found = byId.find(id);
        if (found == byId.end())
        {
            return false;
        }
        byId.erase(found);
        return true;
    }

    std::optional<Entry> GetNewestEntry() const
    {
        const auto& byOrder = m_entries.template get<NewestFirst>();
        if (byOrder.empty())
        {
            return std::nullopt;
        }
        return byOrder.begin()->entry;
    }

    std::optional<Entry> GetOldestUnreportedEntry() const
    {
        const auto& byState = m_entries.template get<ByState>();
        const auto found = byState.lower_bound(boost::make_tuple(NotReported));
        if (found == byState.end() || found->entry.ReportState != NotReported)
        {
            return std::nullopt;
        }
        return found->entry;
    }

    std::vector<Entry> GetEntriesNewestFirst() const
    {
        const auto& byOrder = m_entries.template get<NewestFirst>();
        std::vector<Entry> entries;
        entries.reserve(byOrder.size());
        for (const Item& item : byOrder)
        {
            entries.push_back(item.entry);
        }
        return entries;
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
        auto& byAge = m_entries.template get<ByStateAndTime>();
        auto [it, end] = byAge.equal_range(boost::make_tuple(state));
        std::size_t count = static_cast<std::size_t>(std::distance(it, end));
        const auto& byOrder = m_entries.template get<NewestFirst>();
        const boost::uuids::uuid newestId = byOrder.empty() ? boost::uuids::uuid{} : byOrder.begin()->entry.ID;
        while (it != end)
        {
            const Entry& entry = it->entry;
            if (entry.CreatedAt.is_special())
            {
                ++it;
                continue;
            }
            if (now - entry.CreatedAt <= lifetime)
            {
                break;
            }
            const std::wstring created = qvstd::Utf8ToWide(boost::posix_time::to_simple_string(entry.CreatedAt));
            // The entry the change test compares with stays whatever its
            // date says (after a clock step it need not be the latest).
            if (count >= 2 && entry.ID != newestId)
            {
                QV_LOG(qvapplog::LogLevel::Info,
                       L"AssetTrackingContainer::RemoveOldEntriesByState(): Removing old item. Created at %1%",
                       created);
                it = byAge.erase(it);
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
    struct Item
    {
        Entry entry;
        // Larger is made later; loaded entries count down from 0.
        std::int64_t order = 0;
    };
    struct StateKey
    {
        using result_type = AssetTrackingReportState;
        result_type operator()(const Item& item) const { return item.entry.ReportState; }
    };
    struct CreatedKey
    {
        using result_type = boost::posix_time::ptime;
        const result_type& operator()(const Item& item) const { return item.entry.CreatedAt; }
    };
    struct IdKey
    {
        using result_type = boost::uuids::uuid;
        const result_type& operator()(const Item& item) const { return item.entry.ID; }
    };
    struct ByState
    {
    };
    struct ByStateAndTime
    {
    };
    struct NewestFirst
    {
    };
    struct ById
    {
    };

    using Entries = boost::multi_index_container<
        Item, boost::multi_index::indexed_by<
                  boost::multi_index::ordered_non_unique<
                      boost::multi_index::tag<ByState>,
                      boost::multi_index::composite_key<Item, StateKey,
                                                        boost::multi_index::member<Item, std::int64_t, &Item::order>>>,
                  boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByStateAndTime>,
                                                         boost::multi_index::composite_key<Item, StateKey, CreatedKey>>,
                  boost::multi_index::ordered_non_unique<boost::multi_index::tag<NewestFirst>,
                                                         boost::multi_index::member<Item, std::int64_t, &Item::order>,
                                                         std::greater<std::int64_t>>,
                  boost::multi_index::ordered_unique<boost::multi_index::tag<ById>, IdKey>>>;

    void Insert(const Entry& entry, std::int64_t order)
    {
        if (!m_entries.insert(Item{entry, order}).second)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"AssetTrackingContainer::InsertEntry(): could not emplace entry %1%",
                   qvstd::UuidToWString(entry.ID, qvstd::UuidStyleBraces));
        }
    }

    std::int64_t m_newest = 0;
    std::int64_t m_oldest = 0;
    Entries m_entries;
};

}  // namespace qvassettracking
