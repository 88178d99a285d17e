/*
 * Decides which statistics events may be sent by turning a block list and an optional allow list
 * into one flag per event number. A change reported by the hub or a call of SetMode leads to
 * ReceiveConfiguration, which takes new lists from Inner and parks them in m_pendingLists until a
 * client id is known. ApplyPendingLists then hands them to Apply, which publishes the flags and
 * calls the listeners of enabled events. IsEnabled reads the same flags and answers false for
 * every event until the first Apply.
 */
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"

#include <utility>

#include "foundation/qvasyncwrapper/IOService.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"

namespace qvclientstatistics
{

using qvprotobufstatistics::StatisticsEvent;

namespace
{

constexpr wchar_t kClientIdOfSessionKey[] = L"ClientIdOfSession";

// The atomic pointer lets Instance read it while ResetInstance clears it on another thread.
struct Holder
{
    std::atomic<std::shared_ptr<StatisticsConfiguration>> configuration;
    std::once_flag created;
    std::once_flag setUp;
};

Holder& GetHolder()
{
    // Never destroyed: senders may ask for it while static objects go.
    static Holder* const holder = new Holder;
    return *holder;
}

// An array counts as empty when either IsEmpty or a zero size says so, and two empty arrays are
// equal without their data being touched.
bool SameBytes(const qvstd::ByteArray& a, const qvstd::ByteArray& b)
{
    const std::size_t sizeA = a.IsEmpty() ? 0 : a.size();
    const std::size_t sizeB = b.IsEmpty() ? 0 : b.size();
    return sizeA == sizeB && (sizeA == 0 || std::equal(a.Data(), a.Data() + sizeA, b.Data()));
}

// All or nothing: a list that cannot be read to its end, or a name in it
// that cannot be read, throws. Names read before the fault would leave
// blocked events out of the block list, and an empty list would enable
// every event.
StatisticsConfiguration::EventList DecodeEventList(const qvstd::ByteArray& list)
{
    return qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(
               list, [](const qvstd::ByteArray& item) { return StatisticsEvent::FromByteArray(item); })
        .second;
}

}  // namespace

StatisticsConfiguration::Inner::Inner(std::shared_ptr<qvconfiguration::IConfigurationHub> hub,
                                      qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> dispatcher)
    : ConfigurationAdapter(qvconfiguration::FeatureID::StatisticsConfiguration, std::move(hub), std::move(dispatcher))
{
}

qvconfiguration::ConfigurationAdapter::ValueTypes StatisticsConfiguration::Inner::GetValueTypes()
{
    return {{kBlockListKey, qvconfiguration::FeatureValue::kByteArray},
            {kAllowListKey, qvconfiguration::FeatureValue::kByteArray}};
}

std::optional<qvstd::ByteArray> StatisticsConfiguration::Inner::CurrentValue(std::uint32_t key) const
{
    const qvconfiguration::FeatureValue value = GetFeatureValue(key);
    if (value.type != qvconfiguration::FeatureValue::kByteArray)
    {
        return std::nullopt;
    }
    const auto* bytes = std::get_if<qvstd::ByteArray>(&value.value);
    // An empty value is treated like a missing one, so it never counts as a change and the lists
    // applied before stay in force.
    if (bytes == nullptr || bytes->IsEmpty() || bytes->size() == 0)
    {
        return std::nullopt;
    }
    return *bytes;
}

// Only looks: last.bytes stays as it is, so the same value keeps counting as changed until Take
// remembers it.
bool StatisticsConfiguration::Inner::HasChanged(std::uint32_t key)
{
    Last& last = LastOf(key);
    const std::lock_guard<std::mutex> lock(last.mutex);
    const auto current = CurrentValue(key);
    return current && !SameBytes(*current, last.bytes);
}

std::optional<StatisticsConfiguration::EventList> StatisticsConfiguration::Inner::Take(std::uint32_t key)
{
    Last& last = LastOf(key);
    const std::lock_guard<std::mutex> lock(last.mutex);
    const auto current = CurrentValue(key);
    // Compares again under the mutex because another thread may have taken the value since
    // HasChanged; of two concurrent calls for the same new value at most one gets the list.
    if (!current || SameBytes(*current, last.bytes))
    {
        return std::nullopt;
    }
    // Remembered before decoding: a malformed value is not tried again.
    last.bytes = qvstd::ByteArray(current->Data(), current->size());
    return DecodeEventList(last.bytes);
}

StatisticsConfiguration::~StatisticsConfiguration()
{
    if (m_pendingClientId)
    {
        m_pendingClientId->Disconnect();
    }
}

std::shared_ptr<StatisticsConfiguration> StatisticsConfiguration::Instance()
{
    Holder& holder = GetHolder();
    std::call_once(holder.created,
                   [&holder] { holder.configuration.store(std::make_shared<StatisticsConfiguration>()); });
    return holder.configuration.load();
}

void StatisticsConfiguration::ResetInstance()
{
    // Uses up the created flag first. Otherwise a reset before the first use would be undone by
    // the next Instance call, which would create the object.
    Instance();
    GetHolder().configuration.store(nullptr);
}

void StatisticsConfiguration::InitializeFromHub(const std::shared_ptr<qvconfiguration::IConfigurationHub>& hub,
                                                const std::weak_ptr<qvsettings::ISettings>& settings)
{
    // If SetUp throws, std::call_once leaves the flag unset and a later call tries again.
    std::call_once(GetHolder().setUp, [&hub, &settings] {
        if (const auto configuration = Instance())
        {
            configuration->SetUp(hub, settings,
                                 qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher>(qvasyncwrapper::MakeDispatcher()));
        }
    });
}

qvstd::SignalConnection StatisticsConfiguration::ConnectToEvent(const StatisticsEvent& event, Listener listener,
                                                                bool callIfEnabled)
{
    const auto configuration = Instance();
    if (!configuration)
    {
        return {};
    }
    return configuration->Connect(event, std::move(listener), callIfEnabled);
}

void StatisticsConfiguration::SetUp(const std::shared_ptr<qvconfiguration::IConfigurationHub>& hub,
                                    const std::weak_ptr<qvsettings::ISettings>& settings,
                                    qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> dispatcher)
{
    {
        const std::lock_guard<std::mutex> lock(m_stateMutex);
        m_settings = settings;
    }
    m_inner = std::make_shared<Inner>(hub, std::move(dispatcher));
    // Needs an owning shared_ptr: shared_from_this throws std::bad_weak_ptr without one. The
    // callback holds a weak pointer because this object owns m_inner, and a strong one stored
    // there would keep both alive forever.
    const std::weak_ptr<StatisticsConfiguration> weakSelf = shared_from_this();
    m_inner->SetDataChangedCallback([weakSelf] {
        if (const auto self = weakSelf.lock())
        {
            self->ReceiveConfiguration();
        }
    });
    // Registered last, so that the callback and m_inner are in place when the first values are
    // reported.
    m_inner->RegisterForFeature();
}

qvstd::SignalConnection StatisticsConfiguration::Connect(const StatisticsEvent& event, Listener listener,
                                                         bool callIfEnabled)
{
    qvstd::SignalConnection connection;
    {
        const std::lock_guard<std::mutex> lock(m_listenersMutex);
        ListenerEntry& entry = m_listeners[event.GetSequenceNumber()];
        entry.event = std::make_shared<StatisticsEvent>(event);
        if (!entry.signal)
        {
            entry.signal = std::make_shared<EventSignal>();
        }
        connection = entry.signal->Connect(listener);
    }
    // The listener is already connected before the flags are checked, while Apply publishes the
    // flags before it walks the listeners. An event enabled at the same moment is therefore not
    // missed, though the listener may hear of it twice.
    if (callIfEnabled && IsEnabled(event))
    {
        listener(event, true);
    }
    return connection;
}

bool StatisticsConfiguration::IsEnabled(const StatisticsEvent& event)
{
    const std::lock_guard<std::mutex> lock(m_flagsMutex);
    if (!m_applied)
    {
        return false;
    }
    const std::size_t number = event.GetSequenceNumber();
    // A name registered after the lists were applied is in neither list: it
    // may go out unless an allow list restricts what goes out.
    if (number >= m_enabled.size())
    {
        return !m_allowListInForce;
    }
    return m_enabled[number] != 0;
}

void StatisticsConfiguration::SetMode(std::uint8_t mode)
{
    {
        // Released before ReceiveConfiguration, which locks the same non-recursive mutex.
        const std::lock_guard<std::mutex> lock(m_stateMutex);
        m_mode = mode;
    }
    ReceiveConfiguration();
}

void StatisticsConfiguration::ReceiveConfiguration()
{
    int mode = kModeUnknown;
    {
        const std::lock_guard<std::mutex> lock(m_stateMutex);
        mode = m_mode;
    }
    // Leaves without taking anything, so lists that arrive before the mode is known stay new and
    // are picked up by the SetMode call that makes it known.
    if (mode == kModeUnknown || !m_inner)
    {
        return;
    }
    if (!m_inner->HasChanged(kBlockListKey))
    {
        return;
    }
    // Opted out, a list is taken only when both lists changed.
    if (mode == kModeOptedOut && !m_inner->HasChanged(kAllowListKey))
    {
        return;
    }
    const std::optional<EventList> block = m_inner->Take(kBlockListKey);
    const std::optional<EventList> allow = m_inner->Take(kAllowListKey);
    if (!block || (mode == kModeOptedOut && !allow))
    {
        return;
    }

    std::shared_ptr<qvsettings::ISettings> settings;
    {
        const std::lock_guard<std::mutex> lock(m_stateMutex);
        settings = m_settings.lock();
        if (!settings)
        {
            return;
        }
        // Without a client id the lists wait for one; newer lists replace
        // the pending ones. The client id may arrive on another thread
        // between the observer's registration and the check below: the
        // observer and the check both go through the pending lists, and
        // only the first of them finds them, so one set of lists is
        // applied (and announced) once.
        m_pendingLists = PendingLists{*block, allow};
        const std::weak_ptr<StatisticsConfiguration> weakSelf = weak_from_this();
        // The new observer is registered before the old one is disconnected, so at no moment is
        // the client id unwatched.
        auto previous = std::move(m_pendingClientId);
        m_pendingClientId = settings->RegisterSimpleObserverForProperty(
            kClientIdOfSessionKey,
            [weakSelf] {
                if (const auto self = weakSelf.lock())
                {
                    self->ApplyPendingLists();
                }
            },
            qvsettings::TriggerOnChange);
        if (previous)
        {
            previous->Disconnect();
        }
    }
    // Runs after the state mutex is released because ApplyPendingLists locks it. Either source of
    // a non-zero id is enough.
    if (settings->GetInt(kClientIdOfSessionKey) != 0 || settings->GetClientID() != 0)
    {
        ApplyPendingLists();
    }
}

void StatisticsConfiguration::ApplyPendingLists()
{
    std::optional<PendingLists> lists;
    qvsettings::ObserverConnection pending;
    {
        const std::lock_guard<std::mutex> lock(m_stateMutex);
        lists.swap(m_pendingLists);
        if (!lists)
        {
            return;
        }
        pending = std::move(m_pendingClientId);
    }
    if (pending)
    {
        pending->Disconnect();
    }
    Apply(lists->block, lists->allow);
}

// Ignores the mode and the client id. The waiting lists and their observer are removed first,
// because otherwise a client id arriving later would replace these lists with the older ones.
void StatisticsConfiguration::ApplyEventLists(const EventList& block, const std::optional<EventList>& allow)
{
    qvsettings::ObserverConnection pending;
    {
        const std::lock_guard<std::mutex> lock(m_stateMutex);
        m_pendingLists.reset();
        pending = std::move(m_pendingClientId);
    }
    if (pending)
    {
        pending->Disconnect();
    }
    Apply(block, allow);
}

void StatisticsConfiguration::Apply(const EventList& block, const std::optional<EventList>& allow)
{
    const std::size_t count = qvprotobufstatistics::StatisticsEventRegistry::Instance().GetCount();
    // An allow list turns the default from enabled to disabled. With events 0 to 4, no allow list
    // and number 3 blocked, the flags are 1,1,1,0,1; with 1 and 3 allowed and 3 blocked they are
    // 0,1,0,0,0.
    std::vector<std::uint8_t> flags(count, allow ? 0 : 1);
    const auto set = [&flags](const StatisticsEvent& event, std::uint8_t value) {
        const std::size_t number = event.GetSequenceNumber();
        if (number < flags.size())
        {
            flags[number] = value;
        }
    };
    if (allow)
    {
        for (const auto& event : *allow)
        {
            set(event, 1);
        }
    }
    // The block list wins over the allow list.
    for (const auto& event : block)
    {
        set(event, 0);
    }
    {
        const std::lock_guard<std::mutex> lock(m_flagsMutex);
        // Copied, not moved: the loop below still reads flags, without holding the flags mutex.
        m_enabled = flags;
        m_allowListInForce = allow.has_value();
        m_applied = true;
    }

    const std::lock_guard<std::mutex> lock(m_listenersMutex);
    for (const auto& [number, entry] : m_listeners)
    {
        // Follows the same rule as IsEnabled for numbers past the flags. Listeners are called with
        // true only: an event that is now disabled is not announced, while one that was already
        // enabled is announced again.
        const bool enabled = number < flags.size() ? flags[number] != 0 : !allow;
        if (enabled && entry.signal && !entry.signal->IsEmpty())
        {
            entry.signal->Emit(*entry.event, true);
        }
    }
}

// Gives a null pointer after ResetInstance, so callers have to check.
std::shared_ptr<IClientStatisticsConfiguration> GetStatisticsConfiguration()
{
    return StatisticsConfiguration::Instance();
}

}  // namespace qvclientstatistics
