#pragma once

// Sends the entries of one inventory kind, one report at a time, while
// reporting is allowed (the store is loaded, the service is registered and
// not stopping), and turns each report's outcome into the entry's state:
// success or "RemoteManagement" 47 -> reported, another "RemoteManagement"
// value -> failed; any other error is no outcome, the entry stays
// unreported and the store is told so it can try again later.
//
// Thread safety: Report and SendNext may be called from any thread (the
// worker, the controller's strand, report completions); the flags are
// atomic and the in-flight flag, taken by exchange, keeps at most one
// report of the kind under way. No lock is held while a report starts.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "assettracking/qvassettracking/AssetTrackingStorageEntry.h"
#include "assettracking/qvassettracking/ReportAssetTracking.h"
#include "foundation/qvapplog/Log.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"

namespace qvassettracking
{

template <typename T>
class AssetTrackingReportManager : public std::enable_shared_from_this<AssetTrackingReportManager<T>>
{
public:
    using NextEntryFunction = std::function<std::optional<AssetTrackingStorageEntry<T>>()>;
    using ReportStateFunction = std::function<void(const boost::uuids::uuid&, AssetTrackingReportState)>;
    using NoOutcomeFunction = std::function<void()>;

    AssetTrackingReportManager(std::shared_ptr<ReportAssetTrackingFactoryBase<T>> factory, NextEntryFunction nextEntry,
                               ReportStateFunction reportState, NoOutcomeFunction noOutcome = {})
        : m_factory(std::move(factory)),
          m_nextEntry(std::move(nextEntry)),
          m_reportState(std::move(reportState)),
          m_noOutcome(std::move(noOutcome))
    {
    }
    virtual ~AssetTrackingReportManager() = default;

    virtual void Report(const boost::uuids::uuid& id, const boost::posix_time::ptime& createdAt, const T& data)
    {
        if (!MayReport() || m_inFlight.exchange(true))
        {
            return;
        }
        std::weak_ptr<AssetTrackingReportManager> weak = this->weak_from_this();
        try
        {
            m_factory->Create(id, createdAt, data,
                              [weak](const boost::uuids::uuid& entryId, const boost::system::error_code& error) {
                                  if (const auto self = weak.lock())
                                  {
                                      self->HandleReportResult(entryId, error);
                                  }
                              });
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(L"AssetTrackingReportManager::Report()", e);
            m_inFlight = false;
            if (m_noOutcome)
            {
                m_noOutcome();
            }
        }
    }

    void SendNext()
    {
        if (!MayReport() || m_inFlight)
        {
            return;
        }
        const auto entry = m_nextEntry ? m_nextEntry() : std::nullopt;
        if (entry)
        {
            Report(entry->ID, entry->CreatedAt, entry->Data);
        }
    }

    void HandleReportResult(const boost::uuids::uuid& id, const boost::system::error_code& error)
    {
        if (m_stopping)
        {
            return;
        }
        std::optional<AssetTrackingReportState> state;
        if (!error)
        {
            state = Reported;
        }
        else if (error.category() == qvmonitoringlayer::GetErrorCategory())
        {
            state = error.value() == kAlreadyExists ? Reported : ReportFailed;
        }
        if (state && m_reportState)
        {
            m_reportState(id, *state);
        }
        m_inFlight = false;
        if (state)
        {
            SendNext();
        }
        else if (m_noOutcome)
        {
            m_noOutcome();
        }
    }

    void SetRegistered(bool registered) { m_registered = registered; }
    void SetInitialized() { m_initialized = true; }
    void SetStopping() { m_stopping = true; }
    bool IsReportInFlight() const { return m_inFlight; }

private:
    // "Asset tracking entry information already exists": the main daemon
    // has the entry, which is what a report is for.
    static constexpr int kAlreadyExists = 47;

    bool MayReport() const { return !m_stopping && m_registered && m_initialized; }

    const std::shared_ptr<ReportAssetTrackingFactoryBase<T>> m_factory;
    const NextEntryFunction m_nextEntry;
    const ReportStateFunction m_reportState;
    const NoOutcomeFunction m_noOutcome;

    std::atomic<bool> m_inFlight{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_initialized{false};
};

}  // namespace qvassettracking
