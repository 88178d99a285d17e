/*
 * Checks how ToString turns HealthProduct values into text. Values 0 to 26 give their names and
 * log nothing, while values outside that range give their decimal number and one warning. Both
 * tests create a CapturingLogSink before the calls whose log output they count.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoringdata/qvproviderapi/MonitoringCommandsComplex.h"

namespace
{

using qvproviderapi::MonitoringCommandsComplex::ToString;
using qvproviderapi::RMMonitoringCommands::EnumTypes::HealthProduct;

TEST(HealthProductNames, EveryKnownValueHasItsName)
{
    // The position is the numeric enum value, so HP_CPU at index 5 is expected for value 5. A new
    // name goes in at its own value, and the loop bound of 27 has to grow with the array.
    const wchar_t* const names[] = {
        L"HP_Antivir",
        L"HP_Firewall",
        L"HP_Diskspace",
        L"HP_OSUpdates",
        L"HP_Dummy",
        L"HP_CPU",
        L"HP_DiskHealth",
        L"HP_EventLog",
        L"HP_Service",
        L"HP_MemoryUsage",
        L"HP_Process",
        L"HP_MachineOnline",
        L"HP_DiskspaceMAC",
        L"HP_OSXUpdates",
        L"HP_ProcessMAC",
        L"HP_DaemonMAC",
        L"HP_LogFileMAC",
        L"HP_SystemLogMAC",
        L"HP_NetworkTraffic",
        L"HP_NetworkNodeState",
        L"HP_PrinterTonerCheck",
        L"HP_PrinterPaperCheck",
        L"HP_NASDiskSpaceCheck",
        L"HP_NASDiskHealthCheck",
        L"HP_RouterPortStateCheck",
        L"HP_UPSBatteryCapacityCheck",
        L"HP_UPSBatteryTimeCheck",
    };
    qvtesting::CapturingLogSink sink;
    for (int value = 0; value < 27; ++value)
    {
        EXPECT_EQ(ToString(static_cast<HealthProduct>(value)), names[value]) << value;
    }
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST(HealthProductNames, UnknownValuesGiveTheirNumberAndOneWarning)
{
    // 27 is the first value after the last name. The last entry is the smallest int, written as a
    // subtraction because 2147483648 does not fit in an int.
    const int values[] = {27, -1, 1000, -2147483647 - 1};
    for (const int value : values)
    {
        // A new sink for each value keeps the expected count at one.
        qvtesting::CapturingLogSink sink;
        EXPECT_EQ(ToString(static_cast<HealthProduct>(value)), std::to_wstring(value));
        ASSERT_EQ(sink.Size(), 1u) << sink.Dump();
        EXPECT_EQ(sink.Lines()[0].level, qvapplog::LogLevel::Warning);
        EXPECT_EQ(sink.Lines()[0].text,
                  L"MonitoringCommandsComplex::ToString(HealthProduct): Unknown enum value: " + std::to_wstring(value));
    }
}

}  // namespace
