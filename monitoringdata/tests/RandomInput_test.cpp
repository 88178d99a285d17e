// Seeded random input for the policy parser and the additional-data readers:
// nothing may crash (the tests run under the sanitizers) and the results keep
// their invariants. Fixed seeds keep every run the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"
#include "monitoringdata/qvproviderapi/NetworkNode.h"
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using qvpelmoramonitoring::CheckResultStorageDataParser;
using qvstd::ByteArray;

// Source of all randomness for the three tests. One engine feeds each draw, so every result
// depends on the seed and on the exact sequence of calls made before it. Adding, removing or
// reordering a single draw changes all input generated after it. The helpers build on each other:
// Below gives numbers, Chance weighs branches, Scalar and Value build arbitrary JSON, and
// CheckObject and Configuration build JSON shaped like a policy check.
class Generator
{
public:
    // The standard fixes the number sequence of mt19937 for a given seed, but not how the
    // distributions map it. Another standard library can therefore produce different input from
    // the same seed.
    explicit Generator(std::uint32_t seed) : m_random(seed) {}

    // Returns 0 to n - 1, so n must be at least 1: with n = 0 the distribution would get the range
    // 0 to -1, which it does not allow. Callers that pass a size must rule out empty containers
    // first.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }
    // Below(100) yields 0 to 99, so Chance(90) is true for 0 to 89, which is 90 of 100 values.
    // Each call uses up a draw, whatever the outcome.
    bool Chance(int percent) { return Below(100) < percent; }

    std::string Key()
    {
        // An entry listed twice, such as "Capacity", is drawn twice as often as the others. Keys
        // from checks, configurations and additional data share one pool, so objects often get
        // members that belong to another type.
        static const char* const keys[] = {"CheckID",
                                           "CheckType",
                                           "EMailAccount",
                                           "ContactNotificationSettings",
                                           "DurationMin",
                                           "UseAverageValue",
                                           "Platform",
                                           "Configuration",
                                           "Drive",
                                           "Unit",
                                           "Space",
                                           "AlertSetting",
                                           "AverageLoad",
                                           "EventLogName",
                                           "EventLog",
                                           "EventIDs",
                                           "EventType",
                                           "EventSource",
                                           "Service",
                                           "FailCount",
                                           "MinimumAvailable",
                                           "Process",
                                           "AlertOnRunning",
                                           "GracePeriodSeconds",
                                           "Direction",
                                           "MinimumUnit",
                                           "MinimumValue",
                                           "MaximumUnit",
                                           "MaximumValue",
                                           "IPAddresses",
                                           "RetryCount",
                                           "ResponseTimeout",
                                           "Level",
                                           "Capacity",
                                           "RemainingMinutes",
                                           "AccountID",
                                           "Email",
                                           "ContactID",
                                           "NotificationTypes",
                                           "DetectedProducts",
                                           "ProductName",
                                           "ActiveState",
                                           "DefinitionsUpToDate",
                                           "EnabledState",
                                           "DiskHealthEntries",
                                           "Attribute",
                                           "CurrentValue",
                                           "WorstValue",
                                           "ThresholdValue",
                                           "Instance",
                                           "InstanceVolumes",
                                           "CriticalValue",
                                           "LogEntries",
                                           "EventID",
                                           "EventCategory",
                                           "TimeGenerated",
                                           "SourceName",
                                           "Description",
                                           "NetworkTrafficEntries",
                                           "AdapterName",
                                           "AverageTraffic",
                                           "MinimumTraffic",
                                           "MaximumTraffic",
                                           "NetworkNodeStateEntries",
                                           "IPAddress",
                                           "IsOnline",
                                           "SNMPCheckEntries",
                                           "TonerDescription",
                                           "InputName",
                                           "DiskDescription",
                                           "TotalSpaceMB",
                                           "FreeSpaceMB",
                                           "Port",
                                           "RemainingCapacityPercent",
                                           "RemainingTimeMinutes",
                                           "DataSubType",
                                           "Capacity",
                                           "FreeDiskSpace",
                                           "UpdateSetting",
                                           "UpdateAvailability",
                                           "AverageUsage",
                                           "MaxUsage",
                                           "TotalMemory",
                                           "AvailableMemory",
                                           "x"};
        return keys[Below(static_cast<int>(std::size(keys)))];
    }

    // Returns one value without children, spread over the JSON kinds and over strings in special
    // formats. Twelve numbers are drawn for eleven branches: 10 and 11 both reach the default, so
    // free text comes up twice as often as any other kind.
    Json::Value Scalar()
    {
        switch (Below(12))
        {
            case 0:
                return Json::Value();
            case 1:
                return Json::Value(Chance(50));
            case 2:
                // Gives -3 to 26, small numbers with a few just below zero.
                return Json::Value(Below(30) - 3);
            case 3:
                // A 32-bit draw shifted left by 0 to 39 bits covers both small and very large
                // unsigned values, including some above the signed 64-bit maximum. With a shift of
                // 39 the top 7 bits of the draw fall out of the 64-bit result, which is well
                // defined for unsigned types.
                return Json::Value(static_cast<Json::UInt64>(m_random()) << Below(40));
            case 4:
                return Json::Value(static_cast<Json::Int64>(-1) * (static_cast<Json::Int64>(m_random()) << Below(40)));
            case 5:
                // The upper bound lies beyond the 64-bit integer range, which ends near 1.8e19, so
                // about four in five of these numbers fit no 64-bit integer.
                return Json::Value(std::uniform_real_distribution<double>(-1e3, 1e20)(m_random));
            case 6:
                // Adds 10 to 98, always two digits, which completes the last group to the 12
                // digits a UUID needs. Starting at 0 would sometimes give one digit and a
                // malformed value.
                return Json::Value("00112233-4455-6677-8899-aabbccddee" + std::to_string(10 + Below(89)));
            case 7:
            {
                // Mixes well-formed IPv4 and IPv6 addresses, one of them with a zone suffix, with
                // an octet above 255, a host name, an empty string and an address with too few
                // parts.
                static const char* const addresses[] = {"10.0.0.1", "fe80::1%1", "::",          "0.0.0.0", "300.1.1.1",
                                                        "printer",  "",          "2001:db8::7", "1.2.3"};
                return Json::Value(addresses[Below(static_cast<int>(std::size(addresses)))]);
            }
            case 8:
            {
                // Mixes complete timestamps, with and without fractions, with special words, a
                // bare year, month 13 with day 99, and a lone separator.
                static const char* const times[] = {"20240131T101500",
                                                    "20240131T101500.250000",
                                                    "not-a-date-time",
                                                    "+infinity",
                                                    "2024",
                                                    "20241399T000000",
                                                    "T"};
                return Json::Value(times[Below(static_cast<int>(std::size(times)))]);
            }
            case 9:
                return Json::Value(Below(27));
            default:
            {
                // Zero to five characters, about one in ten of them an arbitrary byte. The text
                // can therefore hold zero bytes and sequences that are not valid UTF-8.
                std::string text;
                for (int i = Below(6); i > 0; --i)
                {
                    text += static_cast<char>(Chance(90) ? 'a' + Below(26) : Below(256));
                }
                return Json::Value(text);
            }
        }
    }

    // Builds a random JSON tree. Each level passes depth - 1 down and depth 0 yields a scalar, so
    // the recursion ends. Above depth 0 the result is a scalar in 45% of the cases and an array or
    // an object in 27.5% each.
    Json::Value Value(int depth)
    {
        if (depth <= 0 || Chance(45))
        {
            return Scalar();
        }
        if (Chance(50))
        {
            Json::Value array(Json::arrayValue);
            for (int i = Below(5); i > 0; --i)
            {
                array.append(Value(depth - 1));
            }
            return array;
        }
        Json::Value object(Json::objectValue);
        for (int i = Below(7); i > 0; --i)
        {
            // A key drawn twice overwrites the earlier value, so the object can end up with fewer
            // members than the loop has passes.
            object[Key()] = Value(depth - 1);
        }
        return object;
    }

    // A check object that passes the envelope often enough to reach the
    // per-type rules.
    Json::Value CheckObject()
    {
        // One check in ten starts from an arbitrary value. If that is not an object it is returned
        // untouched, so the parser also meets numbers, strings, arrays and null inside the list of
        // checks.
        Json::Value check = Chance(10) ? Value(3) : Json::Value(Json::objectValue);
        if (check.isObject())
        {
            if (Chance(90))
            {
                // Appends 1000 to 9999, always four digits, so the last group has 12 digits and
                // the ID is well formed. With 9000 possible IDs, duplicates within one policy can
                // occur but are rare.
                check["CheckID"] = "0c9a6c1e-7a8b-4c5d-9e0f-11223344" + std::to_string(1000 + Below(9000));
            }
            if (Chance(90))
            {
                // Below(28) gives 0 to 27, the same range as the indexes of the table in
                // Configuration. Keep the two in step when a type is added.
                check["CheckType"] = Chance(90) ? Json::Value(Below(28)) : Scalar();
            }
            if (Chance(90))
            {
                Json::Value accounts(Json::arrayValue);
                for (int i = Below(3); i > 0; --i)
                {
                    accounts.append(Value(2));
                }
                // Even the well-formed case holds zero to two arbitrary elements. One time in ten
                // the whole list is replaced by a value of any kind.
                check["EMailAccount"] = Chance(90) ? accounts : Value(2);
            }
            for (int i = Below(4); i > 0; --i)
            {
                // The key may be one set above, such as "CheckID" or "CheckType", and then
                // replaces a good value with a random one.
                check[Key()] = Value(3);
            }
            if (Chance(80))
            {
                // The type is read back because the loop above may have replaced it. The isMember
                // test comes first because operator[] on a non-const Json::Value inserts a null
                // member for a missing key, which would change the check. A missing or non-integer
                // type counts as 0, for which Configuration returns an empty object.
                const int type =
                    check.isMember("CheckType") && check["CheckType"].isInt() ? check["CheckType"].asInt() : 0;
                check["Configuration"] = Chance(90) ? Configuration(type) : Scalar();
            }
        }
        return check;
    }

    // Mostly the members the check type needs, mostly of the right kind.
    Json::Value Configuration(int type)
    {
        // Indexed by check type: entry 2 lists the members for type 2, and an empty entry yields
        // an empty configuration. The position is the only link to the type, so inserting a row in
        // the middle shifts all later types.
        static const std::vector<std::vector<const char*>> membersByType = {
            {},
            {},
            {"Drive", "Unit", "Space"},
            {"AlertSetting"},
            {},
            {"AverageLoad"},
            {},
            {"EventLogName", "EventLog", "EventType", "EventSource", "EventIDs"},
            {"Service", "FailCount"},
            {"MinimumAvailable"},
            {"Process", "AlertOnRunning"},
            {"GracePeriodSeconds"},
            {},
            {},
            {},
            {},
            {},
            {},
            {"Direction", "MinimumUnit", "MinimumValue", "MaximumUnit", "MaximumValue"},
            {"IPAddresses", "RetryCount", "ResponseTimeout"},
            {"Level", "IPAddresses"},
            {"IPAddresses"},
            {"Unit", "Space", "IPAddresses"},
            {"IPAddresses"},
            {"IPAddresses"},
            {"Capacity", "IPAddresses"},
            {"RemainingMinutes", "IPAddresses"},
            {}};
        Json::Value configuration(Json::objectValue);
        // The type can come from Scalar, which also yields negative and very large numbers, so it
        // is checked before it is used as an index.
        if (type < 0 || type >= static_cast<int>(membersByType.size()))
        {
            return configuration;
        }
        for (const char* key : membersByType[static_cast<std::size_t>(type)])
        {
            if (Chance(10))
            {
                // Leaves the member out, so that missing members are covered as well.
                continue;
            }
            // Copied into a std::string so that the comparisons below compare text; on two const
            // char pointers == would compare addresses.
            const std::string name = key;
            if (Chance(15))
            {
                // Any kind of value, whatever the member expects. Together with the skip above,
                // about three in four members reach the typed branches below: 0.9 * 0.85 = 0.765.
                configuration[name] = Value(2);
            }
            else if (name == "IPAddresses" || name == "EventType" || name == "EventIDs")
            {
                Json::Value list(Json::arrayValue);
                for (int i = Below(4); i > 0; --i)
                {
                    // Below(300) makes the last octet 0 to 299, so 44 of 300 addresses, those from
                    // 256 up, are not valid IPv4. Event types and event IDs get plain scalars of
                    // any kind.
                    list.append(name == "IPAddresses" && Chance(80)
                                    ? Json::Value("10.0.0." + std::to_string(Below(300)))
                                    : Scalar());
                }
                configuration[name] = list;
            }
            else if (name == "Drive" || name == "Unit" || name == "EventLogName" || name == "EventSource" ||
                     name == "Service" || name == "Process" || name == "MinimumUnit" || name == "MaximumUnit")
            {
                configuration[name] = "text" + std::to_string(Below(3));
            }
            else if (name == "AlertOnRunning")
            {
                configuration[name] = Chance(50);
            }
            else
            {
                // The remaining members mostly get 0 to 399, which includes zero and values above
                // 100.
                configuration[name] = Chance(80) ? Json::Value(Below(400)) : Scalar();
            }
        }
        return configuration;
    }

    // Applies zero to three edits to its own copy of the text: overwrite one byte, delete one
    // byte, or cut the text off at a position. A cut at position 0 empties it, so the loop tests
    // for empty text before each draw; Below must not be given 0. One call in four changes
    // nothing.
    std::string Mutate(std::string text)
    {
        for (int i = Below(4); i > 0 && !text.empty(); --i)
        {
            const std::size_t pos = static_cast<std::size_t>(Below(static_cast<int>(text.size())));
            switch (Below(3))
            {
                case 0:
                    text[pos] = static_cast<char>(Below(256));
                    break;
                case 1:
                    text.erase(pos, 1);
                    break;
                default:
                    text.resize(pos);
                    break;
            }
        }
        return text;
    }

    // An empty vector passes length 0 together with a pointer that may be null.
    ByteArray Bytes(std::vector<std::uint8_t> bytes) { return ByteArray(bytes.data(), bytes.size()); }

    std::mt19937& Engine() { return m_random; }

private:
    std::mt19937 m_random;
};

// Only log lines of level 300 and above are built; the test does not look at them.
class RandomInput : public ::testing::Test
{
protected:
    // Google Test builds a new fixture for each test, so the sink exists before the test body runs
    // and no test sees another's log.
    qvtesting::CapturingLogSink m_sink{qvapplog::LogLevel::Critical};
};

// Writes random policies to text, damages one in five, and checks what ParseChecks returns. A
// policy may be rejected in part or in full; the assertions cover only the checks that come back.
// An exception leaving the parser fails the test too.
TEST_F(RandomInput, PolicyParserKeepsItsInvariants)
{
    Generator random(20240131);
    // Counts the checks that came back over all rounds. With 0 to 5 checks per policy, 1500 rounds
    // generate about 3750, so the floor of 400 at the end asks for roughly one in nine. Generator
    // changes that make valid checks rarer can break it.
    std::size_t kept = 0;
    for (int round = 0; round < 1500; ++round)
    {
        Json::Value policy(Json::objectValue);
        policy["PolicyVersionID"] =
            random.Chance(90) ? Json::Value("5b7e0c3a-1111-4222-8333-944455556666") : random.Scalar();
        Json::Value checks(Json::arrayValue);
        for (int i = random.Below(6); i > 0; --i)
        {
            checks.append(random.CheckObject());
        }
        policy["Checks"] = checks;
        std::string text = JsonHelper::WriteToString(policy);
        if (random.Chance(20))
        {
            text = random.Mutate(text);
        }

        // Zeroed anew in each round, so no value carries over from the policy before.
        boost::uuids::uuid version{};
        const qvmonitoringlayer::CheckMap parsed = qvmonitoringlayer::ParseChecks(text, version, random.Chance(50));
        for (const auto& [id, check] : parsed)
        {
            // ASSERT rather than EXPECT, because the lines below dereference the pointer. The
            // policy text is printed on failure so that the input can be replayed alone.
            ASSERT_NE(check, nullptr) << text;
            EXPECT_EQ(id, check->CheckID) << text;
            EXPECT_FALSE(id.is_nil()) << text;
            EXPECT_TRUE(qvmonitoringlayer::IsEqual(check, check)) << text;
            Json::Value out;
            check->ToJson(out);
            // The type written by ToJson must match the one in the parsed object.
            EXPECT_EQ(out["CheckType"].asInt(), check->CheckType) << text;
            ++kept;
        }
    }
    // The generator must reach the per-type rules, not only the envelope.
    EXPECT_GT(kept, 400u);
}

// Feeds damaged commands and pure noise to the binary readers. The readers differ in what they may
// do: those called before the try block must not throw at all, while the list readers inside it
// may throw qvstd::CException and nothing else.
TEST_F(RandomInput, CommandReadersTakeAnyBytes)
{
    Generator random(7);
    // Valid commands of every reader as starting points for mutation.
    std::vector<ByteArray> seeds = {
        ToByteArray(MemoryCheckResultData{1, 2}),
        ToByteArray(std::vector<AntivirusCheckResultData>{{L"a", true, false}, {L"b", false, true}}),
        ToByteArray(std::vector<DiskhealthCheckResultData>(2)),
        ToByteArray(std::vector<EventLogCheckResultData>(2)),
        ToByteArray(std::vector<NetworkNodeStateCheckResultData>(1)),
        ToByteArray(std::vector<PrinterTonerCheckResultData>(2)),
        ToByteArray(std::vector<BridgePort>{{"a", 1}, {"b", 2}}),
    };
    // Goes up by at most one per round, since the first exception leaves the try block. The final
    // check proves that the rejecting path of the list readers was really reached.
    std::size_t throws = 0;
    for (int round = 0; round < 4000; ++round)
    {
        std::vector<std::uint8_t> bytes;
        if (random.Chance(70))
        {
            // Only the copy in bytes is changed, so the seeds stay intact for later rounds. Every
            // seed must be non-empty, because both the position draw and the write to bytes[0]
            // below rely on it.
            const ByteArray& seed = seeds[static_cast<std::size_t>(random.Below(static_cast<int>(seeds.size())))];
            bytes.assign(seed.begin(), seed.end());
            for (int i = random.Below(4) + 1; i > 0; --i)
            {
                // One to four overwrites at random positions. The length stays that of the seed,
                // so contents that contradict the real size are covered without truncation.
                bytes[static_cast<std::size_t>(random.Below(static_cast<int>(bytes.size())))] =
                    static_cast<std::uint8_t>(random.Below(256));
            }
            if (random.Chance(30))
            {
                // Half of these draws put the first byte into 109 to 170, the other half into the
                // full range 0 to 255.
                bytes[0] = static_cast<std::uint8_t>(random.Chance(50) ? 109 + random.Below(62) : random.Below(256));
            }
        }
        else
        {
            // Noise of 0 to 63 bytes, so the empty array is covered too.
            bytes.resize(static_cast<std::size_t>(random.Below(64)));
            for (std::uint8_t& b : bytes)
            {
                b = static_cast<std::uint8_t>(random.Below(256));
            }
        }
        const ByteArray array = random.Bytes(bytes);

        // Elements and single records never throw.
        FromByteArray<MemoryCheckResultData>(array);
        FromByteArray<DiskspaceCheckResultData>(array);
        FromByteArray<CPUCheckResultData>(array);
        FromByteArray<EventLogCheckResultData>(array);
        FromByteArray<DiskhealthCheckResultData>(array);
        FromByteArray<NetworkNodeStateCheckResultData>(array);
        FromByteArray<PrinterTonerCheckResultData>(array);
        FromByteArray<BridgePort>(array);

        // Whatever the stored bytes hold, turning them into JSON does not throw.
        const Json::Value json = CheckResultStorageDataParser::AdditionalDataToJson(array);
        if (!json.isNull())
        {
            // The first result may differ from the random input, since different bytes can lead to
            // the same JSON. That is why the check compares this result with the one from a
            // further pass, and not with the input.
            const ByteArray again = CheckResultStorageDataParser::JsonToAdditionalData(json);
            // The JSON form is a fixed point after one pass.
            EXPECT_EQ(CheckResultStorageDataParser::JsonToAdditionalData(
                          CheckResultStorageDataParser::AdditionalDataToJson(again)),
                      again);
        }

        // Lists throw only the record-list exception.
        try
        {
            // The order matters: once one reader throws, those after it are skipped for this
            // round. Any other exception type passes the catch below and fails the test.
            FromByteArray<std::vector<AntivirusCheckResultData>>(array);
            FromByteArray<std::vector<EventLogCheckResultData>>(array);
            FromByteArray<std::vector<DiskhealthCheckResultData>>(array);
            FromByteArray<std::vector<UPSBatteryTimeCheckResultData>>(array);
            FromByteArray<std::vector<BridgePort>>(array);
            qvbcommand::BCommand command;
            if (command.TryDeserialize(array))
            {
                BCommandToProcessedNetworkAddresses(command);
            }
        }
        catch (const qvstd::CException&)
        {
            ++throws;
        }
    }
    EXPECT_GT(throws, 0u);
}

// Goes the opposite way: random JSON to bytes, back to JSON, and to bytes again. The comparison is
// between the two byte forms, so the input JSON itself need not come back unchanged.
TEST_F(RandomInput, JsonReaderTakesAnyValue)
{
    Generator random(99);
    for (int round = 0; round < 3000; ++round)
    {
        Json::Value json = random.Value(4);
        // Only about 8% of the rounds keep the raw tree: it is an object in 27.5% of the cases and
        // then survives 30% of the time. The rest get an object with a likely check type, since
        // arbitrary keys would rarely include one.
        if (!json.isObject() || random.Chance(70))
        {
            Json::Value object(Json::objectValue);
            object["CheckType"] = random.Chance(90) ? Json::Value(random.Below(28)) : random.Scalar();
            for (int i = random.Below(4); i > 0; --i)
            {
                // May overwrite "CheckType" again, as that name is in the key pool.
                object[random.Key()] = random.Value(3);
            }
            json = object;
        }
        const ByteArray bytes = CheckResultStorageDataParser::JsonToAdditionalData(json);
        // An empty result is the accepted answer for JSON that cannot be converted. Any other
        // result must pass all the checks below.
        if (bytes.IsEmpty())
        {
            continue;
        }
        qvbcommand::BCommand command;
        ASSERT_TRUE(command.TryDeserialize(bytes)) << JsonHelper::WriteToString(json);
        const Json::Value written = CheckResultStorageDataParser::AdditionalDataToJson(bytes);
        ASSERT_FALSE(written.isNull()) << JsonHelper::WriteToString(json);
        // What was read once reads back to the same bytes.
        EXPECT_EQ(CheckResultStorageDataParser::JsonToAdditionalData(written), bytes)
            << JsonHelper::WriteToString(json);
    }
}

}  // namespace
