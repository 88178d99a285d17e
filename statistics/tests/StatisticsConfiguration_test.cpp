// The configuration adapter's table and the statistics configuration: modes,
// lists, the client-id gate, listeners and malformed lists.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/TestLatch.h"
#include "ipc/testing/SenderTestChannels.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"
#include "statistics/tests/StatisticsTestSupport.h"

namespace
{

using qvclientstatistics::StatisticsConfiguration;
using qvconfiguration::FeatureValue;
using qvprotobufstatistics::StatisticsEvent;
using namespace stattest;

class Adapter final : public qvconfiguration::ConfigurationAdapter
{
public:
    explicit Adapter(std::shared_ptr<qvconfiguration::IConfigurationHub> hub, std::shared_ptr<qvtesting::HeldWork> work)
        : ConfigurationAdapter(qvconfiguration::FeatureID::StatisticsConfiguration, std::move(hub),
                               qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher>(work))
    {
    }
    ValueTypes GetValueTypes() override { return {{1, 1}, {2, 2}, {3, 3}, {4, 4}}; }
};

qvstd::ByteArray Item(std::uint32_t key, const std::string& value)
{
    return FeatureItem(key, value);
}

TEST(ConfigurationAdapterTest, DeliveriesReplaceTheTable)
{
    const auto hub = std::make_shared<FakeHub>();
    const auto work = std::make_shared<qvtesting::HeldWork>();
    const auto adapter = std::make_shared<Adapter>(hub, work);
    adapter->RegisterForFeature();
    EXPECT_EQ(hub->registered, qvconfiguration::FeatureID::StatisticsConfiguration);
    int changes = 0;

    // Without a callback nothing is posted; the table is still replaced.
    hub->Deliver({Item(1, "ab"), Item(2, std::string(1, '\1')), Item(3, std::string("\x2a\0\0\0", 4)), Item(4, "text"),
                  Item(9, "undeclared"), Item(1, "second")});
    EXPECT_TRUE(work->held.empty());
    const auto bytes = adapter->GetFeatureValue(1);
    ASSERT_EQ(bytes.type, FeatureValue::kByteArray);
    EXPECT_EQ(std::get<qvstd::ByteArray>(bytes.value).size(), 2u);  // the first of key 1 wins
    EXPECT_EQ(std::get<bool>(adapter->GetFeatureValue(2).value), true);
    EXPECT_EQ(std::get<std::int32_t>(adapter->GetFeatureValue(3).value), 42);
    EXPECT_EQ(std::get<std::string>(adapter->GetFeatureValue(4).value), "text");
    EXPECT_FALSE(adapter->GetFeatureValue(9).HasValue());
    EXPECT_FALSE(adapter->GetFeatureValue(7).HasValue());

    adapter->SetDataChangedCallback([&changes] { ++changes; });
    // Garbage takes key 0 first; a valid item of key 0 after it is dropped.
    hub->Deliver({Bytes("garbage"), Item(0, "late")});
    EXPECT_EQ(changes, 0);  // posted, not run inside the delivery
    work->RunAll();
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(adapter->GetFeatureValue(0).HasValue());
    EXPECT_FALSE(adapter->GetFeatureValue(1).HasValue());

    hub->Deliver({});
    work->RunAll();
    EXPECT_EQ(changes, 2);
}

class StatisticsConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configuration->SetUp(hub, settings, qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher>(work));
    }

    void Deliver(const std::vector<qvstd::ByteArray>& items)
    {
        hub->Deliver(items);
        work->RunAll();
    }
    static std::string List(const std::vector<const StatisticsEvent*>& events)
    {
        std::vector<std::string> names;
        for (const auto* event : events)
        {
            const auto& parts = event->GetParts();
            names.push_back(EventName(parts.at("N"), parts.at("L"), parts.at("G"), parts.at("E")));
        }
        return RecordList(names);
    }

    const StatisticsEvent a{"CFG", "T", "G", "A"};
    const StatisticsEvent b{"CFG", "T", "G", "B"};
    const StatisticsEvent c{"CFG", "T", "G", "C"};
    std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
    std::shared_ptr<qvtesting::HeldWork> work = std::make_shared<qvtesting::HeldWork>();
    std::shared_ptr<qvsettings::Settings> settings = MakeSettings(1234567);
    std::shared_ptr<StatisticsConfiguration> configuration = std::make_shared<StatisticsConfiguration>();
};

TEST_F(StatisticsConfigurationTest, NothingIsEnabledBeforeListsAreApplied)
{
    Deliver({Item(2, List({&a}))});
    EXPECT_FALSE(configuration->IsEnabled(b));  // mode 2: not taken
    configuration->SetMode(0);
    EXPECT_FALSE(configuration->IsEnabled(a));
    EXPECT_TRUE(configuration->IsEnabled(b));
    EXPECT_TRUE(configuration->IsEnabled(c));
}

TEST_F(StatisticsConfigurationTest, TakingPartAllowAndBlockLists)
{
    configuration->SetMode(0);
    // Both lists: only allowed names go out, the block list wins.
    Deliver({Item(2, List({&b})), Item(3, List({&a, &b}))});
    EXPECT_TRUE(configuration->IsEnabled(a));
    EXPECT_FALSE(configuration->IsEnabled(b));
    EXPECT_FALSE(configuration->IsEnabled(c));
    // A name first made after the lists: the allow list does not hold it.
    const StatisticsEvent late("CFG", "T", "G", "LATE1");
    EXPECT_FALSE(configuration->IsEnabled(late));

    // A new block list with the allow list unchanged: the allow list is no
    // longer in force.
    Deliver({Item(2, List({&c})), Item(3, List({&a, &b}))});
    EXPECT_TRUE(configuration->IsEnabled(a));
    EXPECT_TRUE(configuration->IsEnabled(b));
    EXPECT_FALSE(configuration->IsEnabled(c));
    const StatisticsEvent later("CFG", "T", "G", "LATE2");
    EXPECT_TRUE(configuration->IsEnabled(later));

    // The same values again change nothing.
    Deliver({Item(2, List({&c})), Item(3, List({&a, &b}))});
    EXPECT_TRUE(configuration->IsEnabled(b));
}

TEST_F(StatisticsConfigurationTest, OptedOutTakesListsOnlyWhenBothChanged)
{
    configuration->SetMode(1);
    Deliver({Item(2, List({&a}))});
    EXPECT_FALSE(configuration->IsEnabled(b));
    Deliver({Item(2, List({&a})), Item(3, List({&b}))});
    EXPECT_FALSE(configuration->IsEnabled(a));
    EXPECT_TRUE(configuration->IsEnabled(b));
    EXPECT_FALSE(configuration->IsEnabled(c));
    // Only the block list changes: not taken.
    Deliver({Item(2, List({&b})), Item(3, List({&b}))});
    EXPECT_TRUE(configuration->IsEnabled(b));
    // Both change: taken.
    Deliver({Item(2, List({&b})), Item(3, List({&c}))});
    Deliver({Item(2, List({&a})), Item(3, List({&c}))});  // block only: ignored
    EXPECT_TRUE(configuration->IsEnabled(c));
    EXPECT_FALSE(configuration->IsEnabled(b));
}

TEST_F(StatisticsConfigurationTest, ListsWaitForAClientId)
{
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(0));
    configuration->SetMode(0);
    Deliver({Item(2, List({&a}))});
    EXPECT_FALSE(configuration->IsEnabled(b));
    // Newer lists replace the pending ones.
    Deliver({Item(2, List({&b}))});
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(77));
    EXPECT_TRUE(configuration->IsEnabled(a));
    EXPECT_FALSE(configuration->IsEnabled(b));
}

// A list that cannot be read to its end is rejected whole: names read
// before the fault are not applied either, the flags in force stay, and
// the same value is not tried again.
TEST_F(StatisticsConfigurationTest, AMalformedListIsRejectedWhole)
{
    const std::string nameA = EventName("CFG", "T", "G", "A");
    const std::string nameB = EventName("CFG", "T", "G", "B");
    const std::string nameC = EventName("CFG", "T", "G", "C");
    // Four length bytes that claim the rest of the list and 64 bytes more.
    const auto overrun = [](const std::string& rest) {
        const std::uint32_t length = static_cast<std::uint32_t>(rest.size()) + 64;
        return std::string{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff), '\0', '\0'} +
               rest;
    };
    struct Case
    {
        const char* name;
        // Applied before; empty: nothing applied yet.
        std::string previousBlock;
        std::string block;
        std::string allow;
        // Apply by SetMode(0) after the delivery instead of in mode 0.
        bool bySetMode;
        const char* error;
        // Enabled afterwards.
        bool aEnabled, bEnabled, cEnabled;
    };
    const Case cases[] = {
        {"block list whose length runs past its end, over the names it still holds", RecordList({nameC}),
         RecordList({nameB}) + overrun(RecordList({nameC, nameA})), "", false,
         "ByteArrayHelper::ByteArrayTupleToVector(): length (", true, true, false},
        {"unreadable first block list", "", std::string("\x01\x00", 2), "", false,
         "ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=2", false, false, false},
        {"first block list with a length past its end", "", overrun(nameA), "", false,
         "is larger than bytes left in buffer", false, false, false},
        {"a name in the block list that is no record list", RecordList({nameC}),
         RecordList({nameA, std::string("\x09\x00", 2), nameB}), "", false, "length could not be read, bytesLeft=2",
         true, true, false},
        {"allow list whose length runs past its end", RecordList({nameC}), RecordList({nameA}),
         RecordList({nameB}) + std::string("\x40\x00\x00\x00zz", 6), false, "is larger than bytes left in buffer", true,
         true, false},
        {"taken by a later SetMode", "", std::string("\x01\x00", 2), "", true, "length could not be read", false, false,
         false},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        const auto caseHub = std::make_shared<FakeHub>();
        const auto caseWork = std::make_shared<qvtesting::HeldWork>();
        const auto config = std::make_shared<StatisticsConfiguration>();
        config->SetUp(caseHub, settings, qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher>(caseWork));
        const auto deliver = [&](const std::vector<qvstd::ByteArray>& items) {
            caseHub->Deliver(items);
            caseWork->RunAll();
        };
        if (!row.previousBlock.empty())
        {
            config->SetMode(0);
            deliver({Item(2, row.previousBlock)});
            ASSERT_FALSE(config->IsEnabled(c));
        }
        std::vector<qvstd::ByteArray> items{Item(2, row.block)};
        if (!row.allow.empty())
        {
            items.push_back(Item(3, row.allow));
        }
        try
        {
            if (row.bySetMode)
            {
                deliver(items);
                config->SetMode(0);
            }
            else
            {
                config->SetMode(0);
                deliver(items);
            }
            ADD_FAILURE() << "no exception";
        }
        catch (const qvstd::CException& e)
        {
            EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(config->IsEnabled(a), row.aEnabled);
        EXPECT_EQ(config->IsEnabled(b), row.bEnabled);
        EXPECT_EQ(config->IsEnabled(c), row.cEnabled);

        // The same value again is not taken again.
        EXPECT_NO_THROW(deliver(items));
        EXPECT_EQ(config->IsEnabled(a), row.aEnabled);
        // A list that reads well is.
        EXPECT_NO_THROW(deliver({Item(2, RecordList({nameA, nameC}))}));
        EXPECT_FALSE(config->IsEnabled(a));
        EXPECT_TRUE(config->IsEnabled(b));
        EXPECT_FALSE(config->IsEnabled(c));
    }
}

TEST_F(StatisticsConfigurationTest, ListenersHearWhenTheirEventIsEnabled)
{
    int calls = 0;
    configuration->SetMode(0);
    auto early = configuration->Connect(
        a, [&calls](const StatisticsEvent&, bool enabled) { calls += enabled; }, true);
    EXPECT_EQ(calls, 0);
    Deliver({Item(2, List({&b}))});
    EXPECT_EQ(calls, 1);
    int late = 0;
    auto connection = configuration->Connect(
        a, [&late](const StatisticsEvent&, bool enabled) { late += enabled; }, true);
    EXPECT_EQ(late, 1);  // at once
    Deliver({Item(2, List({&c}))});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(late, 2);
    connection.Disconnect();
    Deliver({Item(2, List({&a}))});  // a disabled: nobody hears
    Deliver({Item(2, List({&b}))});
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(late, 2);
}

// Settings whose client id is set on another thread right after the
// statistics configuration starts to observe it: the moment the main
// daemon's registration answer and the configuration data cross.
class ClientIdArrivesWhileObserved final : public qvsettings::Settings
{
public:
    ClientIdArrivesWhileObserved()
        : Settings(L"1.0", Flag::ScopeMachine, qvsettings::Settings::ConverterList{}, false, 4, nullptr)
    {
        RegisterProperty(L"ClientIdOfSession", qvsettings::PropertyValue(0), 0x240000204ull);
        RegisterProperty(L"ClientID", qvsettings::PropertyValue(0), 0x240000001ull);
    }
    ~ClientIdArrivesWhileObserved() override
    {
        if (setter.joinable())
        {
            setter.join();
        }
    }

    qvsettings::ObserverConnection RegisterSimpleObserverForProperty(const std::wstring& key,
                                                                     qvsettings::SimplePropertyObserver observer,
                                                                     qvsettings::PropertyTrigger trigger) override
    {
        auto connection = Settings::RegisterSimpleObserverForProperty(key, std::move(observer), trigger);
        if (key == L"ClientIdOfSession" && !m_started)
        {
            m_started = true;
            // The setter's observers may wait for the caller; the value is
            // in place before they run.
            setter = std::thread([this] { SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(77)); });
            EXPECT_TRUE(qvtesting::WaitUntil([this] { return GetInt(L"ClientIdOfSession") == 77; }));
        }
        return connection;
    }

    std::thread setter;

private:
    bool m_started = false;
};

// Lists taken while the client id arrives are applied, and their enabled
// events announced, once: the announcement starts a statistics sending.
TEST_F(StatisticsConfigurationTest, AClientIdArrivingWhileListsAreTakenAppliesThemOnce)
{
    const auto racing = std::make_shared<ClientIdArrivesWhileObserved>();
    const auto config = std::make_shared<StatisticsConfiguration>();
    config->SetUp(hub, racing, qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher>(work));
    std::atomic<int> calls{0};
    auto connection = config->Connect(
        a, [&calls](const StatisticsEvent&, bool enabled) { calls += enabled; }, true);
    config->SetMode(0);
    Deliver({Item(2, List({&b}))});
    racing->setter.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(config->IsEnabled(a));
    EXPECT_FALSE(config->IsEnabled(b));
    // A later change still applies, once.
    Deliver({Item(2, List({&c}))});
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(config->IsEnabled(b));
}

}  // namespace
