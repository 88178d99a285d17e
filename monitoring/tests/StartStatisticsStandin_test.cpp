// The monitoring start statistics end to end: the statistics pipeline sends
// through the real secure-network relay and IPC client to the stand-in main
// daemon, which delivers the statistics configuration (feature 1) and
// receives class-35 bulk commands; it decodes the events with protoc's
// descriptors of the schemas, not with the generated classes.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>
#include <map>
#include <mutex>

#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoring/qvoptout/StatisticsConfigurationOptOutSink.h"
#include "monitoring/qvpelmoramonitoring/PelmoraMonitoringStartStatistics.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "settings/qvconfiguration/InterProcessConfigurationHub.h"
#include "settings/qvsettings/Settings.h"
#include "statistics/qvclientstatistics/GenericStatisticsWriter.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"
#include "statistics/qvpelmoraservicebase/PelmoraStatisticsEvent.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMainDaemon.h"

namespace
{

using qvbcommand::BCommand;
using namespace std::chrono_literals;

// --- The stand-in's side: record lists and events read byte by byte. ---

std::uint32_t U32(const std::string& bytes, std::size_t pos)
{
    // Little-endian: the bytes 05 01 00 00 give 261. The caller must make sure that four bytes
    // exist at pos. The casts through uint8_t stop bytes above 7F from being sign-extended, and
    // the top byte is widened first so that its shift stays unsigned.
    return static_cast<std::uint8_t>(bytes[pos]) | static_cast<std::uint8_t>(bytes[pos + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[pos + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[pos + 3])) << 24;
}

// Splits a list in which each record follows its four-byte length: 02 00 00 00 41 42 is the single
// record "AB". Empty input gives an empty list.
std::vector<std::string> Records(const std::string& bytes)
{
    std::vector<std::string> records;
    std::size_t pos = 0;
    while (pos + 4 <= bytes.size())
    {
        const std::uint32_t length = U32(bytes, pos);
        // Compares with what is left instead of adding to pos, so a huge length cannot overflow.
        // The loop condition guarantees that the subtraction does not go below zero.
        if (length > bytes.size() - pos - 4)
        {
            ADD_FAILURE() << "record runs past the end";
            break;
        }
        records.push_back(bytes.substr(pos + 4, length));
        pos += 4 + length;
    }
    // Also catches one to three stray bytes at the end, which are too few for another length and
    // would otherwise be dropped silently.
    EXPECT_EQ(pos, bytes.size());
    return records;
}

// An absent parameter and an empty one both come back as an empty string; the null test is needed
// because a string must not be built from a null pointer.
std::string Param(const BCommand& command, std::uint8_t id)
{
    const auto [data, size] = command.GetParamData(id);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

// One decoded event: the header pairs by key, and the message still as serialised protobuf bytes
// for SchemaDecoder.
struct ReceivedEvent
{
    std::map<std::string, std::string> header;
    std::string message;
};

// Unpacks three levels: parameter 0 of the bulk is a list of serialised commands, parameter 1 of
// each of those is a list of key/value pairs, and parameter 2 is the message. Mismatches are
// reported as non-fatal failures, since a function that returns a value cannot use the ASSERT
// macros.
std::vector<ReceivedEvent> EventsOfBulk(const BCommand& bulk)
{
    EXPECT_EQ(bulk.GetCommandClass(), 35);
    EXPECT_EQ(bulk.GetCommandType(), 1);
    std::vector<ReceivedEvent> events;
    for (const std::string& serialised : Records(Param(bulk, 0)))
    {
        BCommand event;
        EXPECT_TRUE(event.TryDeserialize(qvstd::ByteArray::FromString(serialised)));
        EXPECT_EQ(event.GetCommandType(), 2);
        ReceivedEvent received;
        for (const std::string& pair : Records(Param(event, 1)))
        {
            // A pair is two length-prefixed strings back to back. For "L" and "MON" the key length
            // is at 0, the key at 4, the value length at 4 + 1 = 5 and the value at 8 + 1 = 9.
            const std::uint32_t keyLength = U32(pair, 0);
            const std::string key = pair.substr(4, keyLength);
            received.header[key] = pair.substr(8 + keyLength, U32(pair, 4 + keyLength));
        }
        received.message = Param(event, 2);
        events.push_back(received);
    }
    return events;
}

// Builds message types at run time from a descriptor set file, so the events are checked against
// the schemas independently of the generated classes that wrote them.
class SchemaDecoder
{
public:
    SchemaDecoder()
    {
        std::ifstream file(QV_STATISTICS_DESCRIPTORS, std::ios::binary);
        google::protobuf::FileDescriptorSet set;
        EXPECT_TRUE(set.ParseFromIstream(&file));
        // BuildFile needs the imports of a file to be in the pool already, so the set must list
        // each file after those it imports.
        for (const auto& proto : set.file())
        {
            EXPECT_NE(m_pool.BuildFile(proto), nullptr) << proto.name();
        }
    }
    // The message uses types owned by this decoder's factory and pool, so the decoder must outlive
    // it.
    std::unique_ptr<google::protobuf::Message> Decode(const std::string& type, const std::string& bytes)
    {
        const auto* descriptor = m_pool.FindMessageTypeByName(type);
        EXPECT_NE(descriptor, nullptr);
        std::unique_ptr<google::protobuf::Message> message(m_factory.GetPrototype(descriptor)->New());
        EXPECT_TRUE(message->ParseFromString(bytes));
        return message;
    }

private:
    google::protobuf::DescriptorPool m_pool;
    // Declared after the pool it works on, so that it is built later and destroyed earlier.
    google::protobuf::DynamicMessageFactory m_factory{&m_pool};
};

// Reads a bool field by name through reflection. The field must exist in the schema and be a bool.
bool FlagSet(const google::protobuf::Message& message, const std::string& name)
{
    const auto* field = message.GetDescriptor()->FindFieldByName(name);
    return message.GetReflection()->GetBool(message, field);
}

// Encodes an event name as four length-prefixed parts, the first fixed to "PMR". For MON, STRT,
// STAT that is 7 + 7 + 8 + 8 = 30 bytes.
std::string EventName(const std::string& l, const std::string& g, const std::string& e)
{
    std::string out;
    for (const std::string& part : {std::string("PMR"), l, g, e})
    {
        const auto length = static_cast<std::uint32_t>(part.size());
        out.append(reinterpret_cast<const char*>(&length), 4);  // little-endian machine
        out += part;
    }
    return out;
}

// The reverse of Records: each entry gets a four-byte length in front, so one 30-byte event name
// becomes a list of 34 bytes.
std::string List(const std::vector<std::string>& records)
{
    std::string out;
    for (const auto& record : records)
    {
        const auto length = static_cast<std::uint32_t>(record.size());
        out.append(reinterpret_cast<const char*>(&length), 4);
        out += record;
    }
    return out;
}

// One configuration entry as a serialised command. In this test key 2 carries the block list and
// key 3 the allow list.
qvstd::ByteArray Item(std::uint32_t key, const std::string& value)
{
    BCommand command(6, 37, nullptr);
    command.SetParamUInt32(1, key);
    command.SetParamByteArray(2, qvstd::ByteArray::FromString(value));
    return command.Serialize();
}

BCommand FeatureData(std::vector<qvstd::ByteArray> items)
{
    BCommand command(110, 1, nullptr);
    command.SetParamUInt32(1, 7);
    command.SetParamUInt32(4, 1);
    command.SetParamVectorOfByteArray(5, items);
    return command;
}

// --- The service's side. ---

class Policy final : public qvpelmoramonitoring::IStartStatisticsProvider
{
public:
    std::optional<bool> IsNetworkDiscoveryActiveState() const override { return std::nullopt; }
    std::size_t GetNetworkNodeCount(std::int32_t) const override { return 0; }
    // CPU, disk space, memory, process and machine online.
    std::set<std::int32_t> GetRunningCheckTypes() const override { return {2, 5, 9, 10, 11}; }
};

// Supplies no inventory at all, so the client id checked in the core data has to come from the
// settings.
class NoInventory final : public qvassettracking::IAssetDataProvider
{
public:
    bool PrepareEnumeration() override { return false; }
    qvmonitoringlayer::SSystemInformation GetSystemInformation() override { return {}; }
    qvmonitoringlayer::SHardwareInformation GetHardwareInformation() override { return {}; }
    void EnumerateSoftwareProducts(const SoftwareCallback&, const boost::filesystem::path&) override {}
};

// The main daemon's clock.
class FixedClock final : public qvtimeutils::IBaseClock
{
public:
    // A constant time makes the event's "T" header predictable: 2026-12-14T12:00:00.
    boost::posix_time::ptime Now() override { return boost::posix_time::time_from_string("2026-12-14 12:00:00"); }
    void Resynchronise() override {}
};

// Timer and timer factory in one object. It keeps the callback it is given and ignores the
// interval, so a flush happens only when the test calls Fire. A second CreateRecurringTimer call
// would replace the first callback.
class ManualFlush final : public qvasyncwrapper::IRecurringTimerFactory, public qvasyncwrapper::IRecurringTimer
{
public:
    std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> Clone() const override { return nullptr; }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>& callback,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = callback;
        // Hands out this same object, so self must be set before the first call; otherwise the
        // pointer would be null where a non-null one is required.
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(shared_from_this_timer()));
    }
    void Start() override {}
    // After this Fire does nothing, though a callback that Fire has already copied can still run.
    void Stop() override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = nullptr;
    }
    void Pause() override {}
    void SetInterval(const boost::posix_time::time_duration&) override {}
    boost::posix_time::time_duration GetInterval() const override { return boost::posix_time::seconds(20); }
    void SetStopHandler(std::function<void()>) override {}
    void Fire()
    {
        // The callback is copied under the lock and run outside it. If it called Stop or
        // CreateRecurringTimer with the lock held, it would deadlock, because the mutex is not
        // recursive.
        std::function<void()> callback;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            callback = m_callback;
        }
        if (callback)
        {
            callback();
        }
    }
    // Set by whoever creates the object. It is weak because a strong reference to itself would
    // keep the object alive for ever.
    std::weak_ptr<ManualFlush> self;

private:
    std::shared_ptr<ManualFlush> shared_from_this_timer() { return self.lock(); }
    std::mutex m_mutex;
    std::function<void()> m_callback;
};

struct Link
{
    Link()
    {
        // This factory is global to the process, which is why the destructor takes it out again.
        qvconfiguration::InstallConfigurationHubFactory([] { return 4u; });
        qvstandin::ScriptRegistration(daemon);
        qvstandin::ScriptDisconnectClosesLink(daemon);
        daemon.SetAnswer(1, 110, qvstandin::StandinMainDaemon::AnswerEveryRequest());
        qvstandin::ScriptSecureNetwork(daemon, [this](const BCommand& send) {
            const BCommand payload = qvstandin::PayloadOf(send);
            if (payload.GetCommandClass() == 35)
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (auto& event : EventsOfBulk(payload))
                {
                    events.push_back(std::move(event));
                }
            }
            return qvstandin::SecureNetworkReply{};
        });
        qvinterprocessbase::InterProcessBase::Options options;
        options.timerFactory = timers;
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        client = qvtesting::TestInterProcessClient::Create(std::move(options));
        qvinterprocessbase::SecureNetworkOptions relayOptions;
        // Weak, so that the relay's options do not keep the client alive; once the client is gone
        // the function returns null.
        const std::weak_ptr<qvtesting::TestInterProcessClient> weakClient = client;
        relayOptions.ipc = [weakClient] { return weakClient.lock(); };
        relayOptions.timerFactory = timers;
        relay = std::make_shared<qvinterprocessbase::SecureNetwork>(std::move(relayOptions));
        client->SetRelay(relay);
        relay->ObserveLinkOf(*client);
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // Scripts and relay must be in place by now, because requests can start as soon as the
        // connection stands. The result is only stored here, since a constructor cannot use
        // ASSERT; the test checks it.
        connected = client->ConnectToOtherProcess(std::nullopt, true, true, settings) == 0;
        client->SetReadyToProcessCommands(true);
    }
    // The client is shut down while daemon and relay still exist. Only then are the cancelled
    // timers run and the global factory removed.
    ~Link()
    {
        client->ShutDown(qvinterprocessbase::UserEnd, false);
        timers->RunCancelled();
        qvinterprocessbase::SetConfigurationHubFactory({});
    }

    std::size_t EventCount()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> timers = qvtesting::ManualTimerFactory::Create();
    // Before the stand-in: its threads call back into them until it is gone.
    bool connected = false;
    std::mutex mutex;
    // Guarded by mutex and kept in order of arrival. Nothing is removed, so the test's counts are
    // totals since the start.
    std::vector<ReceivedEvent> events;
    qvstandin::StandinMainDaemon daemon;
    std::shared_ptr<qvtesting::TestInterProcessClient> client;
    std::shared_ptr<qvinterprocessbase::SecureNetwork> relay;
};

// The settings handed to the statistics writer and the core data. ClientIdOfSession is 1234567
// while ClientID is 0, so the id in the event shows which of the two was used.
std::shared_ptr<qvsettings::Settings> MakeStatisticsSettings()
{
    namespace Flag = qvsettings::PropertyFlag;
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0", Flag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    settings->RegisterProperty(L"ClientIdOfSession", qvsettings::PropertyValue(1234567), 0x240000204ull);
    settings->RegisterProperty(L"ClientID", qvsettings::PropertyValue(0), 0x240000001ull);
    settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(true), 0x104000060cull);
    settings->RegisterProperty(L"ClientStatisticsDebug", qvsettings::PropertyValue(std::wstring()), 0x810001729ull);
    settings->RegisterProperty(L"UseTestMasterKeys", qvsettings::PropertyValue(false), 0x101000110dull);
    settings->RegisterProperty(L"EnableTestAutomation", qvsettings::PropertyValue(false), 0x1040001329ull);
    settings->RegisterProperty(L"ReleaseType", qvsettings::PropertyValue(0), 0x240000601ull);
    return settings;
}

// Four configurations arrive in turn: one while taking part, then, opted out, one with only a
// changed block list, one with two unreadable lists and one with two good lists. Only the first
// and the last may lead to an event.
TEST(StartStatisticsStandinTest, TheConfigurationDecidesAndTheStandinDecodesTheChecks)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the peer check needs a root-owned stand-in";
    }
    // Declared first so that it is destroyed last, after the objects below that use its client,
    // relay and timers.
    Link link;
    ASSERT_TRUE(link.connected);
    const auto hub = std::dynamic_pointer_cast<qvconfiguration::IConfigurationHub>(link.client->GetConfigurationHub());
    ASSERT_TRUE(hub);
    const auto settings = MakeStatisticsSettings();
    auto flush = std::make_shared<ManualFlush>();
    // Has to precede Initialize, which receives this object as the flush timer factory.
    flush->self = flush;
    qvclientstatistics::BCommandWriter::Timers writerTimers;
    writerTimers.flush = flush;
    writerTimers.deadline = link.timers;
    auto handles = qvclientstatistics::GenericStatisticsWriter::Initialize(
        'M', qvversion::VersionString(1, 0, 7), settings, link.relay, std::make_shared<FixedClock>(), {}, nullptr, hub,
        {}, {}, writerTimers);
    const auto configuration = qvclientstatistics::StatisticsConfiguration::Instance();
    ASSERT_TRUE(configuration && configuration->GetInner());

    const auto policy = std::make_shared<Policy>();
    qvpelmoraservicebase::PelmoraGenericCoreDataCollector::Sources sources;
    sources.settings = settings;
    sources.assetDataProvider = [] { return std::make_unique<NoInventory>(); };
    // The test never fires this timer, so no event can be put down to a daily repetition.
    const auto daily = std::make_shared<checktest::ManualRecurringTimerFactory>();
    const auto& event = qvpelmoraservicebase::GetPelmoraStatisticsEvents().monitoringStart;
    const auto start = std::make_shared<qvpelmoramonitoring::PelmoraMonitoringStartStatistics>(
        policy, event, qvversion::VersionString(1, 0, 7), nullptr, sources, daily);
    // Starts before any configuration has been delivered; the event is then awaited only after the
    // first one is sent.
    start->Start();

    // Taking part; a configuration with a block list of another event.
    qvoptout::StatisticsConfigurationOptOutSink sink;
    sink.SetOptOutState(0);
    ASSERT_TRUE(link.daemon.Send(FeatureData({Item(2, List({EventName("BKP", "STRT", "STAT")}))})));
    SchemaDecoder decoder;
    // Fires on every poll, because configuration and event travel through other threads and a
    // single flush could come before the event is queued.
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        flush->Fire();
        return link.EventCount() >= 1;
    }));
    ReceivedEvent first;
    {
        const std::lock_guard<std::mutex> lock(link.mutex);
        first = link.events.at(0);
    }
    // Comparing the whole map also fails on an additional header key, not just on a wrong value.
    EXPECT_EQ(first.header,
              (std::map<std::string, std::string>{
                  {"N", "PMR"}, {"L", "MON"}, {"G", "STRT"}, {"E", "STAT"}, {"P", "M"}, {"T", "2026-12-14T12:00:00"}}));
    const auto message = decoder.Decode("statisticsevents.pmr.common.PelmoraMonitoringStartStatistics", first.message);
    for (const char* flag :
         {"has_disk_space_check", "has_cpu_check", "has_memory_check", "has_process_check", "has_machine_online_check"})
    {
        EXPECT_TRUE(FlagSet(*message, flag)) << flag;
    }
    // Checks the opposite case: a check type that the policy does not report must leave its flag
    // off.
    EXPECT_FALSE(FlagSet(*message, "has_antivirus_check"));
    const auto* coreField = message->GetDescriptor()->FindFieldByName("generic_core_data");
    const auto& core = message->GetReflection()->GetMessage(*message, coreField);
    EXPECT_EQ(core.GetReflection()->GetInt64(core, core.GetDescriptor()->FindFieldByName("brumlet_id")), 1234567);

    // Opted out: a configuration that changes only the block list is not
    // taken, so nothing is sent.
    sink.SetOptOutState(1);
    const std::string blockOnly = List({EventName("MON", "STRT", "STAT")});
    ASSERT_TRUE(link.daemon.Send(FeatureData({Item(2, blockOnly)})));
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        const auto value = configuration->GetInner()->GetFeatureValue(2);
        const auto* bytes = std::get_if<qvstd::ByteArray>(&value.value);
        return bytes != nullptr && bytes->size() == blockOnly.size();
    }));
    flush->Fire();
    EXPECT_FALSE(qvtesting::WaitUntil([&] { return link.EventCount() > 1; }, 300ms));

    // Both lists change but cannot be read to their end: the allow list
    // holds the event and a name that is no record list, the block list ends
    // in a truncated length. Neither is applied, so nothing more is sent.
    // The I/O pool that delivers the change logs what the reading threw.
    const qvprotobufstatistics::StatisticsEvent unlisted("QV", "UNLISTED", "STRT", "STAT");
    // Establishes the starting point for the same check further down: an allow list in force would
    // switch off this event, which none of the lists names.
    ASSERT_TRUE(configuration->IsEnabled(unlisted));
    qvtesting::CapturingLogSink log;
    // The outer list is well formed, but its second entry has two bytes, too few to hold a length.
    const std::string badAllow = List({EventName("MON", "STRT", "STAT"), std::string("\x07\x00", 2)});
    // The stray bytes follow a complete record. Both bad lists therefore run out with two bytes
    // left, which is the bytesLeft=2 in the awaited log text.
    const std::string badBlock = List({EventName("AM", "STRT", "STAT")}) + std::string("\x05\x00", 2);
    ASSERT_TRUE(link.daemon.Send(FeatureData({Item(2, badBlock), Item(3, badAllow)})));
    // The log entry is the sign that the configuration has been processed. Without waiting for it,
    // the checks below could pass merely because nothing had arrived yet.
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        return log.Contains(
            L"exception escaped a handler: ByteArrayHelper::ByteArrayTupleToVector(): length could "
            L"not be read, bytesLeft=2");
    })) << log.Dump();
    // No allow list came into force.
    EXPECT_TRUE(configuration->IsEnabled(unlisted));
    EXPECT_FALSE(qvtesting::WaitUntil(
        [&] {
            flush->Fire();
            return link.EventCount() > 1;
        },
        300ms));

    // Both lists change and read well: taken.
    const std::string allow = List({EventName("MON", "STRT", "STAT")});
    const std::string block = List({EventName("AM", "STRT", "STAT")});
    // The opt-out state is still 1 here, so the difference from the second configuration is that
    // both lists change in one delivery.
    ASSERT_TRUE(link.daemon.Send(FeatureData({Item(2, block), Item(3, allow)})));
    ASSERT_TRUE(qvtesting::WaitUntil([&] {
        flush->Fire();
        // The total includes the event from the first configuration, so two means exactly one new
        // event is needed.
        return link.EventCount() >= 2;
    }));
    EXPECT_TRUE(configuration->IsEnabled(event));
    // The allow list names only the MON event, so an event missing from it is expected to be off
    // even though it is not on the new block list.
    EXPECT_FALSE(configuration->IsEnabled(qvpelmoraservicebase::GetPelmoraStatisticsEvents().backupStart));

    // The producer stops before the writer it feeds is released, and both end before Link shuts
    // down the client.
    start->Shutdown();
    handles.Reset();
}

}  // namespace
