// The start statistics message: which flags the running check types set,
// what is logged, and the core data alone when the provider is gone.

#include <gtest/gtest.h>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvpelmoramonitoring/PelmoraMonitoringStartStatistics.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace pb = statisticsevents::pmr::common;

// Stands in for the real provider. GetNetworkNodeCount returns ten times the type, so a counter in
// the message shows which type was asked for: 20 came from type 2, 70 from type 7.
class Provider final : public IStartStatisticsProvider
{
public:
    std::optional<bool> IsNetworkDiscoveryActiveState() const override { return discovery; }
    std::size_t GetNetworkNodeCount(std::int32_t type) const override { return static_cast<std::size_t>(type * 10); }
    std::set<std::int32_t> GetRunningCheckTypes() const override { return types; }

    // Empty until a test sets it, which is the unknown state; false is a known state and takes the
    // other path.
    std::optional<bool> discovery;
    std::set<std::int32_t> types;
};

pb::PelmoraGenericCoreData Core()
{
    pb::PelmoraGenericCoreData core;
    core.set_brumlet_id(1234567);
    return core;
}

TEST(StartStatisticsTest, RunningCheckTypesSetTheirFlags)
{
    qvtesting::CapturingLogSink log(qvapplog::LogLevel::Info);
    const auto provider = std::make_shared<Provider>();
    provider->types = {2, 5};
    pb::PelmoraMonitoringStartStatistics expected;
    *expected.mutable_generic_core_data() = Core();
    expected.set_has_disk_space_check(true);
    expected.set_has_cpu_check(true);
    // Comparing the serialized bytes also catches a field that is set without being expected,
    // which checks of single flags would miss.
    EXPECT_EQ(BuildStartStatistics(Core(), provider).SerializeAsString(), expected.SerializeAsString());
    EXPECT_TRUE(log.Contains(L" - Running check types"));
    EXPECT_FALSE(log.Contains(L"IsNetworkDiscoveryActive"));

    // Every flagged type, and the two without a flag.
    struct Case
    {
        std::int32_t type;
        int field;
    };
    // Pairs of check type and field number. The numbers are spelled out because the distance
    // between them varies: type 18 goes to field 26, but type 20 to field 27.
    for (const Case& c : {Case{0, 9}, Case{1, 10}, Case{3, 12}, Case{6, 14}, Case{11, 19}, Case{13, 21}, Case{18, 26},
                          Case{20, 27}, Case{26, 33}})
    {
        provider->types = {c.type};
        // Field 1, the empty core data, then the flag: a true varint field.
        std::string flag{'\x0a', '\x00'};
        // Builds the tag as a varint, low seven bits first, with the high bit set while more bytes
        // follow. Field 9 gives 72, the single byte 0x48; field 19 gives 152, the bytes 0x98 0x01.
        for (unsigned tag = static_cast<unsigned>(c.field) << 3; tag != 0; tag >>= 7)
        {
            flag += static_cast<char>((tag & 0x7f) | (tag > 0x7f ? 0x80 : 0));
        }
        flag += '\x01';
        EXPECT_EQ(BuildStartStatistics({}, provider).SerializeAsString(), flag) << c.type;
    }
    // Drops what the earlier calls logged, so the warning found below comes from type 19.
    log.Clear();
    provider->types = {19};
    EXPECT_EQ(BuildStartStatistics({}, provider).ByteSizeLong(), 2u);  // the empty core data only
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Warning, L"(Check type above is not added to statistics)"));
}

TEST(StartStatisticsTest, KnownDiscoveryStateAddsTheCounters)
{
    const auto provider = std::make_shared<Provider>();
    // Known but inactive: the counters are expected although discovery is off.
    provider->discovery = false;
    const auto message = BuildStartStatistics(Core(), provider);
    EXPECT_FALSE(message.network_discovery_is_active());
    EXPECT_EQ(message.discovered_personal_computers(), 20u);
    EXPECT_EQ(message.discovered_other_devices(), 70u);
}

TEST(StartStatisticsTest, WithoutProviderOnlyTheCoreDataGoes)
{
    pb::PelmoraMonitoringStartStatistics expected;
    *expected.mutable_generic_core_data() = Core();
    EXPECT_EQ(BuildStartStatistics(Core(), nullptr).SerializeAsString(), expected.SerializeAsString());
}

}  // namespace
