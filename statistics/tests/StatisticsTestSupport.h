/*
 * Stands in for the surroundings of the statistics code, so that a test decides when data arrives
 * and when timers run. A value is built as a string by RecordList or EventName, wrapped by
 * FeatureItem into a serialized command and passed to FakeHub::Deliver, which hands it to the
 * callback stored by RegisterForFeature. Registration therefore has to come before the first
 * delivery. Timers made by ManualRecurringTimerFactory are kept in its list, and their callbacks
 * run only inside Fire. Deliveries and timer callbacks both run on the thread of the caller.
 */
#pragma once

// Small fixtures of the statistics tests: a real settings object with the
// keys the statistics read, a configuration hub that lets the test deliver
// feature data, recurring timers fired by the test, and record lists
// written byte by byte (independently of the code under test).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "settings/qvconfiguration/IConfigurationHub.h"
#include "settings/qvsettings/Settings.h"

namespace stattest
{

namespace Flag = qvsettings::PropertyFlag;

// With the default client id of 0 the statistics configuration holds its lists back, so tests that
// expect lists to apply pass another id or set one later.
inline std::shared_ptr<qvsettings::Settings> MakeSettings(std::int32_t clientIdOfSession = 0, bool loggedIn = true)
{
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0", Flag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    settings->RegisterProperty(L"ClientIdOfSession", qvsettings::PropertyValue(clientIdOfSession), 0x240000204ull);
    settings->RegisterProperty(L"ClientID", qvsettings::PropertyValue(0), 0x240000001ull);
    settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(loggedIn), 0x104000060cull);
    settings->RegisterProperty(L"ClientStatisticsDebug", qvsettings::PropertyValue(std::wstring()), 0x810001729ull);
    settings->RegisterProperty(L"UseTestMasterKeys", qvsettings::PropertyValue(false), 0x101000110dull);
    settings->RegisterProperty(L"EnableTestAutomation", qvsettings::PropertyValue(false), 0x1040001329ull);
    settings->RegisterProperty(L"ReleaseType", qvsettings::PropertyValue(0), 0x240000601ull);
    return settings;
}

// The hub side of one registration: the test delivers feature data.
class FakeHub final : public qvconfiguration::IConfigurationHub
{
public:
    // Only the latest registration is kept: a second call replaces both the feature and the data
    // callback.
    void RegisterForFeature(qvconfiguration::FeatureID feature, qvconfiguration::RegisteredCallback onRegistered,
                            qvconfiguration::FeatureDataCallback onData) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        registered = feature;
        m_onData = std::move(onData);
        // Runs with m_mutex held, so onRegistered must not call Deliver or register again on this
        // hub: the mutex is not recursive. Dropping the registration does not clear m_onData, and
        // later deliveries still reach the callback.
        onRegistered(std::make_shared<qvconfiguration::FeatureRegistration>(qvstd::SignalConnection(), [] {}));
    }
    void SetDecisionDataValue(const qvconfiguration::DecisionValueMap&) override {}
    void ClearDecisionDataValue(const std::vector<std::uint32_t>&) override {}
    void SendToConfigurationHandler(qvbcommand::BCommand&, qvclientbase::BCommandCallback::Function) override {}
    void HandleIPCResponse(const qvbcommand::BCommandPtr&) override {}
    void HandleIPCConnect() override {}

    void Deliver(const std::vector<qvstd::ByteArray>& items)
    {
        qvconfiguration::FeatureDataCallback onData;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // The callback is copied under the lock and called after its release, so it may use
            // the hub again without blocking on itself.
            onData = m_onData;
        }
        onData(items);
    }

    qvconfiguration::FeatureID registered = qvconfiguration::FeatureID::Invalid;

private:
    std::mutex m_mutex;
    qvconfiguration::FeatureDataCallback m_onData;
};

class ManualRecurringTimer final : public qvasyncwrapper::IRecurringTimer
{
public:
    ManualRecurringTimer(std::function<void()> callback, boost::posix_time::time_duration interval)
        : m_callback(std::move(callback)), m_interval(interval)
    {
    }
    void Start() override
    {
        armed = true;
        ++starts;
    }
    // Final, unlike Pause: the callback is dropped, so a later Start arms the timer and counts,
    // but Fire still returns false.
    void Stop() override
    {
        armed = false;
        m_callback = nullptr;
    }
    void Pause() override { armed = false; }
    void SetInterval(const boost::posix_time::time_duration& interval) override { m_interval = interval; }
    boost::posix_time::time_duration GetInterval() const override { return m_interval; }
    void SetStopHandler(std::function<void()>) override {}
    // Returns whether the callback ran, letting a test tell a paused or stopped timer from a
    // running one. The timer stays armed afterwards and can be fired again; the interval is
    // recorded but plays no part here.
    bool Fire()
    {
        if (!armed || !m_callback)
        {
            return false;
        }
        m_callback();
        return true;
    }

    std::atomic<bool> armed{false};
    std::atomic<int> starts{0};

private:
    std::function<void()> m_callback;
    boost::posix_time::time_duration m_interval;
};

class ManualRecurringTimerFactory final : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    // The clone starts with an empty list of its own, so timers created through it do not appear
    // in the timers of this factory.
    std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> Clone() const override
    {
        return std::make_unique<ManualRecurringTimerFactory>();
    }
    // The timer is unarmed unless startNow is set, in which case starts is already 1 when the
    // caller receives it. The last two flags are ignored.
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow, bool,
        bool) override
    {
        auto timer = std::make_shared<ManualRecurringTimer>(callback, interval);
        if (startNow)
        {
            timer->Start();
        }
        timers.push_back(timer);
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(timer));
    }

    // In order of creation. Shared ownership keeps a timer available for inspection after the code
    // under test has let go of it.
    std::vector<std::shared_ptr<ManualRecurringTimer>> timers;
};

inline void PutU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        // Lowest byte first, independent of the byte order of the machine: 300 is 0x12c and
        // becomes 2c 01 00 00.
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// A record list: each record a 32-bit little-endian length and its bytes.
inline std::string RecordList(const std::vector<std::string>& records)
{
    // There is no count and no terminator: an empty list gives an empty string, an empty record
    // four zero bytes, and the single record "A" gives 01 00 00 00 41.
    std::string out;
    for (const auto& record : records)
    {
        PutU32(out, static_cast<std::uint32_t>(record.size()));
        out += record;
    }
    return out;
}

// The result can itself be a record of an outer RecordList, which is how block and allow lists are
// built. T3, L, G, E takes 6 + 5 + 5 + 5 = 21 bytes.
inline std::string EventName(const std::string& n, const std::string& l, const std::string& g, const std::string& e)
{
    return RecordList({n, l, g, e});
}

inline qvstd::ByteArray Bytes(const std::string& text)
{
    return qvstd::ByteArray::FromString(text);
}

// One item of a feature-data delivery: command class 37, type 6, with the
// value key and the value.
inline qvstd::ByteArray FeatureItem(std::uint32_t key, const std::string& value)
{
    qvbcommand::BCommand command(6, 37, nullptr);
    command.SetParamUInt32(1, key);
    // The value travels as plain bytes whatever type the receiver reads it as, so a test writes a
    // number out itself, such as 2a 00 00 00 for 42.
    command.SetParamByteArray(2, Bytes(value));
    return command.Serialize();
}

}  // namespace stattest
