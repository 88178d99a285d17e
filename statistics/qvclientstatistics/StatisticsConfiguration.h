#pragma once

// Which statistics events may be sent, decided by the block list (value 2)
// and the allow list (value 3) of configuration feature 1, gated by the
// opt-out mode, by a change of the lists and by a known client id. One
// enabled flag per registered event name; listeners hear when their event
// is (or becomes) enabled.
//
// Thread safety: the flags mutex guards the flags, the state mutex the mode
// and the lists that wait for a client id with their observer, the
// listeners mutex the listener map (held while listeners are called: a
// listener may send events but must not connect to events). Each list
// value has its own mutex in the adapter. No two of them are held at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/Signal.h"
#include "foundation/qvstd/SignalConnection.h"
#include "settings/qvconfiguration/ConfigurationAdapter.h"
#include "settings/qvsettings/ISettings.h"
#include "statistics/qvclientstatistics/IClientStatisticsConfiguration.h"
#include "statistics/qvprotobufstatistics/StatisticsEvent.h"

namespace qvclientstatistics
{

class StatisticsConfiguration final : public IClientStatisticsConfiguration,
                                      public std::enable_shared_from_this<StatisticsConfiguration>
{
public:
    using Listener = std::function<void(const qvprotobufstatistics::StatisticsEvent&, bool)>;
    using EventList = std::vector<qvprotobufstatistics::StatisticsEvent>;

    static constexpr std::uint32_t kBlockListKey = 2;
    static constexpr std::uint32_t kAllowListKey = 3;
    static constexpr std::uint8_t kModeTakingPart = 0;
    static constexpr std::uint8_t kModeOptedOut = 1;
    static constexpr std::uint8_t kModeUnknown = 2;

    // The receiver of feature 1.
    class Inner final : public qvconfiguration::ConfigurationAdapter
    {
    public:
        Inner(std::shared_ptr<qvconfiguration::IConfigurationHub> hub,
              qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> dispatcher);
        ValueTypes GetValueTypes() override;

        // Whether the value is present, non-empty and differs from the one
        // taken last.
        bool HasChanged(std::uint32_t key);
        // The decoded list when the value changed (remembered as taken);
        // nothing otherwise. Throws qvstd::CException for a list or a name
        // in it that cannot be read to its end (remembered all the same).
        std::optional<EventList> Take(std::uint32_t key);

    private:
        struct Last
        {
            std::mutex mutex;
            qvstd::ByteArray bytes;
        };
        Last& LastOf(std::uint32_t key) { return key == kBlockListKey ? m_lastBlockList : m_lastAllowList; }
        std::optional<qvstd::ByteArray> CurrentValue(std::uint32_t key) const;

        Last m_lastBlockList;
        Last m_lastAllowList;
    };

    StatisticsConfiguration() = default;
    ~StatisticsConfiguration() override;
    StatisticsConfiguration(const StatisticsConfiguration&) = delete;
    StatisticsConfiguration& operator=(const StatisticsConfiguration&) = delete;

    // The process-wide configuration: created on the first call, empty after
    // ResetInstance (never created twice).
    static std::shared_ptr<StatisticsConfiguration> Instance();
    static void ResetInstance();
    // Sets the process-wide configuration up once; later calls do nothing.
    static void InitializeFromHub(const std::shared_ptr<qvconfiguration::IConfigurationHub>& hub,
                                  const std::weak_ptr<qvsettings::ISettings>& settings);
    // On the process-wide configuration; an empty handle without one.
    static qvstd::SignalConnection ConnectToEvent(const qvprotobufstatistics::StatisticsEvent& event, Listener listener,
                                                  bool callIfEnabled);

    // Sets this configuration up: the receiver of feature 1 on `dispatcher`.
    void SetUp(const std::shared_ptr<qvconfiguration::IConfigurationHub>& hub,
               const std::weak_ptr<qvsettings::ISettings>& settings,
               qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> dispatcher);
    qvstd::SignalConnection Connect(const qvprotobufstatistics::StatisticsEvent& event, Listener listener,
                                    bool callIfEnabled);

    bool IsEnabled(const qvprotobufstatistics::StatisticsEvent& event) override;
    void SetMode(std::uint8_t mode) override;
    // Takes the lists when the mode and the values allow it. A malformed
    // list throws qvstd::CException and nothing is applied; the value counts
    // as taken, so it is not tried again. SetMode passes that on too.
    void ReceiveConfiguration();
    // Applies the lists at once; lists waiting for a client id are dropped.
    void ApplyEventLists(const EventList& block, const std::optional<EventList>& allow);

    const std::shared_ptr<Inner>& GetInner() const { return m_inner; }

private:
    using EventSignal = qvstd::DirectSignal<void(const qvprotobufstatistics::StatisticsEvent&, bool)>;
    // Lists taken while no client id was known.
    struct PendingLists
    {
        EventList block;
        std::optional<EventList> allow;
    };

    // Applies the pending lists, if any are still pending.
    void ApplyPendingLists();
    void Apply(const EventList& block, const std::optional<EventList>& allow);

    struct ListenerEntry
    {
        std::shared_ptr<qvprotobufstatistics::StatisticsEvent> event;
        std::shared_ptr<EventSignal> signal;
    };

    std::mutex m_flagsMutex;
    std::vector<std::uint8_t> m_enabled;
    bool m_allowListInForce = false;
    bool m_applied = false;

    std::mutex m_stateMutex;
    int m_mode = kModeUnknown;
    std::weak_ptr<qvsettings::ISettings> m_settings;
    qvsettings::ObserverConnection m_pendingClientId;
    std::optional<PendingLists> m_pendingLists;

    std::mutex m_listenersMutex;
    std::map<std::size_t, ListenerEntry> m_listeners;

    std::shared_ptr<Inner> m_inner;
};

std::shared_ptr<IClientStatisticsConfiguration> GetStatisticsConfiguration();

}  // namespace qvclientstatistics
