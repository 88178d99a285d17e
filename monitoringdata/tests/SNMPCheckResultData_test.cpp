/*
 * Checks how SNMP check results are written to bytes, printed as text and read back. One table
 * pairs each record with hand-written bytes and text; one test serialises its rows through their
 * own types, another prints them through the common base. The other tests run the readers on good
 * and malformed bytes and on lists. In the byte strings a command is its type and parameter count,
 * then for each parameter a number, a four-byte length with the low byte first and the value;
 * quoted parts stand for their characters.
 */
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using boost::asio::ip::make_address;
using qvtesting::HexArray;
using qvtesting::HexBytes;
using qvtesting::ToHex;

// The record is kept as a base pointer for printing. Serialising needs the concrete type, which
// that pointer no longer shows, so a function that still knows it is stored alongside.
struct SNMPCase
{
    const char* name;
    std::shared_ptr<SNMPCheckResultData> record;
    std::function<qvstd::ByteArray()> serialise;
    const char* bytes;
    std::string text;
};

// Here Record is still known, so the call of ToByteArray is bound to the right overload. The
// function and the base pointer share one copy of the record, which lives as long as either of
// them.
template <class Record>
SNMPCase MakeSnmpCase(const char* name, Record record, const char* bytes, std::string text)
{
    auto shared = std::make_shared<Record>(record);
    return {name, shared, [shared] { return ToByteArray(*shared); }, bytes, std::move(text)};
}

std::vector<SNMPCase> SnmpCases()
{
    // Numbers are written at the width of their field: the toner level 50 takes one byte, 32, and
    // the port 8 takes four. Total space 2000 is 7D0 in hexadecimal, so its eight bytes start with
    // D0 07. An empty input name is left out and not written with length 0, which lowers the
    // parameter count of that row from 3 to 2.
    return {
        MakeSnmpCase("router port", RouterPortStateCheckResultData(make_address("10.0.0.1"), 8),
                     "9E 03 | 01 08000000 \"10.0.0.1\" | 02 04000000 08000000 | FE 01000000 12",
                     "IP Address : 10.0.0.1, Port Number : 8"),
        MakeSnmpCase("printer toner", PrinterTonerCheckResultData(make_address("10.0.0.2"), "Black", 50),
                     "A0 04 | 01 08000000 \"10.0.0.2\" | 02 05000000 \"Black\" | 03 01000000 32 | FE 01000000 12",
                     "IP Address : 10.0.0.2, Toner Description : Black, Toner Level : 50"),
        MakeSnmpCase("printer paper without input name", PrinterPaperCheckResultData(make_address("10.0.0.3"), ""),
                     "A2 02 | 01 08000000 \"10.0.0.3\" | FE 01000000 12", "IP Address : 10.0.0.3, Input Name : "),
        MakeSnmpCase("printer paper", PrinterPaperCheckResultData(make_address("10.0.0.3"), "Tray 1"),
                     "A2 03 | 01 08000000 \"10.0.0.3\" | 02 06000000 \"Tray 1\" | FE 01000000 12",
                     "IP Address : 10.0.0.3, Input Name : Tray 1"),
        MakeSnmpCase("NAS disk space", NASDiskSpaceCheckResultData(make_address("10.0.0.4"), "vol1", 2000, 750),
                     "A4 05 | 01 08000000 \"10.0.0.4\" | 02 04000000 \"vol1\" | 03 08000000 D007000000000000 |"
                     " 04 08000000 EE02000000000000 | FE 01000000 12",
                     "IP Address : 10.0.0.4, Disk Description : vol1, Total Space (MB) : 2000, Free Space (MB) : 750"),
        MakeSnmpCase("NAS disk health", NASDiskHealthCheckResultData(make_address("10.0.0.5"), "disk0"),
                     "A6 03 | 01 08000000 \"10.0.0.5\" | 02 05000000 \"disk0\" | FE 01000000 12",
                     "IP Address : 10.0.0.5, Disk Description : disk0"),
        MakeSnmpCase("UPS battery capacity", UPSBatteryCapacityCheckResultData(make_address("192.168.1.20"), 80),
                     "A8 03 | 01 0C000000 \"192.168.1.20\" | 02 01000000 50 | FE 01000000 12",
                     "IP Address : 192.168.1.20, Remaining Capacity : 80%"),
        MakeSnmpCase("UPS battery time", UPSBatteryTimeCheckResultData(make_address("10.0.0.6"), 45),
                     "AA 03 | 01 08000000 \"10.0.0.6\" | 02 04000000 2D000000 | FE 01000000 12",
                     "IP Address : 10.0.0.6, Remaining Time : 45 minutes"),
        MakeSnmpCase("IPv6 address", UPSBatteryTimeCheckResultData(make_address("fe80::1"), 0),
                     "AA 03 | 01 07000000 \"fe80::1\" | 02 04000000 00000000 | FE 01000000 12",
                     "IP Address : fe80::1, Remaining Time : 0 minutes"),
    };
}

TEST(SNMPCheckResultData, CommandsMatchTheHandWrittenBytes)
{
    for (const SNMPCase& c : SnmpCases())
    {
        // Both sides are turned into hex text, so a mismatch prints readable bytes.
        EXPECT_EQ(ToHex(c.serialise()), ToHex(HexBytes(c.bytes))) << c.name;
    }
}

TEST(SNMPCheckResultData, TextFormsThroughTheBase)
{
    for (const SNMPCase& c : SnmpCases())
    {
        // The call goes through a base reference, so the specific text appears only if ToString is
        // virtual and overridden.
        const SNMPCheckResultData& base = *c.record;
        EXPECT_EQ(base.ToString(), c.text) << c.name;
    }
    // The base alone prints just the address part, which for a default record is 0.0.0.0.
    EXPECT_EQ(SNMPCheckResultData().ToString(), "IP Address : 0.0.0.0");
}

TEST(SNMPCheckResultData, ReadersGiveTheRecordsBack)
{
    // The template argument selects the reader; the bytes are the same as in the table, so writing
    // and reading are held to one format.
    EXPECT_EQ(FromByteArray<RouterPortStateCheckResultData>(
                  HexArray("9E 03 | 01 08000000 \"10.0.0.1\" | 02 04000000 08000000 | FE 01000000 12")),
              RouterPortStateCheckResultData(make_address("10.0.0.1"), 8));
    EXPECT_EQ(FromByteArray<PrinterTonerCheckResultData>(HexArray(
                  "A0 04 | 01 08000000 \"10.0.0.2\" | 02 05000000 \"Black\" | 03 01000000 32 | FE 01000000 12")),
              PrinterTonerCheckResultData(make_address("10.0.0.2"), "Black", 50));
    EXPECT_EQ(FromByteArray<NASDiskSpaceCheckResultData>(
                  HexArray("A4 05 | 01 08000000 \"10.0.0.4\" | 02 04000000 \"vol1\" | 03 08000000 D007000000000000 |"
                           " 04 08000000 EE02000000000000 | FE 01000000 12")),
              NASDiskSpaceCheckResultData(make_address("10.0.0.4"), "vol1", 2000, 750));
}

TEST(SNMPCheckResultData, TonerWithAnAddressThatIsNoAddressKeepsItsOtherFields)
{
    const auto toner = FromByteArray<PrinterTonerCheckResultData>(
        HexArray("A0 04 | 01 07000000 \"printer\" | 02 05000000 \"Black\" | 03 01000000 32 | FE 01000000 12"));
    EXPECT_EQ(toner.IPAddress, boost::asio::ip::address());
    EXPECT_TRUE(toner.IPAddress.is_v4());
    EXPECT_EQ(toner.TonerDescription, "Black");
    EXPECT_EQ(toner.Level, 50);
}

TEST(SNMPCheckResultData, WrongTypeOrWidthGivesDefaults)
{
    // A capacity element read as toner: another type, so the default record.
    const qvstd::ByteArray capacity =
        HexArray("A8 03 | 01 0C000000 \"192.168.1.20\" | 02 01000000 50 | FE 01000000 12");
    // A foreign type yields a default record, not an exception, so a caller cannot tell it from a
    // record that really holds the defaults.
    EXPECT_EQ(FromByteArray<PrinterTonerCheckResultData>(capacity), PrinterTonerCheckResultData());
    // Remaining capacity sent in four bytes instead of one reads as 0.
    const auto wide = FromByteArray<UPSBatteryCapacityCheckResultData>(
        HexArray("A8 03 | 01 0C000000 \"192.168.1.20\" | 02 04000000 50000000 | FE 01000000 12"));
    // The first of the four bytes is 50, that is 80, but it is not picked out: a wrong width drops
    // the whole value, while the address beside it is kept.
    EXPECT_EQ(wide.RemainingCapacityPercent, 0);
    EXPECT_EQ(wide.IPAddress, make_address("192.168.1.20"));
}

TEST(SNMPCheckResultData, ListsRoundTripInOrder)
{
    // Includes 255, the largest level that fits into one byte, and a default record, which must
    // not be skipped or end the list early.
    const std::vector<PrinterTonerCheckResultData> toners = {
        PrinterTonerCheckResultData(make_address("10.0.0.2"), "Black", 50),
        PrinterTonerCheckResultData(make_address("2001:db8::7"), "Cyan", 255),
        PrinterTonerCheckResultData(),
    };
    EXPECT_EQ(FromByteArray<std::vector<PrinterTonerCheckResultData>>(ToByteArray(toners)), toners);
    // An empty list is still a full command: it has no parameter 1, only the class, hence the
    // count of 1.
    EXPECT_EQ(ToHex(ToByteArray(std::vector<UPSBatteryTimeCheckResultData>{})),
              ToHex(HexBytes("A9 01 FE 01000000 12")));
    // A list has the type one below that of its elements, 9D for 9E. Its parameter is 22
    // hexadecimal, or 34 bytes long: a four-byte length of 1E, or 30, followed by the 30 bytes of
    // the only element.
    EXPECT_EQ(ToHex(ToByteArray(std::vector<RouterPortStateCheckResultData>{
                  RouterPortStateCheckResultData(make_address("10.0.0.1"), 8)})),
              ToHex(HexBytes("9D 02 | 01 22000000 1E000000"
                             " 9E 03 01 08000000 \"10.0.0.1\" 02 04000000 08000000 FE 01000000 12 | FE 01000000 12")));
}

}  // namespace
