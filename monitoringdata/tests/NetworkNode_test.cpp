/*
 * Pins down how network nodes, bridge ports and the answers to node reports look as commands, and
 * how a node reads as text. Expected bytes are written by hand as a type byte, a parameter count,
 * then per parameter an id, a little-endian four-byte length and the data; parameter FE holds the
 * class, normally 0x12, which is 18. HexBytes() and HexArray() turn that notation into bytes, and
 * ToHex() makes both sides comparable. Printer() and Bare() supply a nearly full and a nearly
 * empty node to several tests. Bridge ports are also read back, and answers are only read.
 */
#include "monitoringdata/qvproviderapi/NetworkNode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/qvstd/CException.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using namespace qvproviderapi::RMMonitoringCommands::EnumTypes;
using boost::asio::ip::make_address;
using qvstd::ByteArray;
using qvtesting::HexArray;
using qvtesting::HexBytes;
using qvtesting::ToHex;

// Stands for a discovery time that is not set; such a node is written without parameter 3.
const boost::posix_time::ptime kNodeNotATime(boost::date_time::not_a_date_time);

boost::posix_time::ptime Discovered()
{
    return boost::posix_time::ptime(boost::gregorian::date(2024, 1, 31),
                                    boost::posix_time::hours(10) + boost::posix_time::minutes(15));
}

// Bridge port {"aa", 3}: 24 bytes; its list: 41 bytes.
const char* const kPortBytes = "93 03 01 02000000 \"aa\" 02 04000000 03000000 FE 01000000 12";
// The list wraps the 24-byte port behind its own length: 4 + 24 = 28 = 0x1C bytes in parameter 1.
// With 2 bytes of header, 5 of id and length and 6 for the class that makes 41.
const char* const kPortListBytes =
    "92 02 01 1C000000 18000000 93 03 01 02000000 \"aa\" 02 04000000 03000000 FE 01000000 12 FE 01000000 12";

// Two values are chosen for their edge: the empty SysDescr, which must be left out of the command,
// and an up time of 90.5 seconds, which must be written as 90.
NetworkNode Printer()
{
    return NetworkNode(NNT_Printer, make_address("192.168.1.20"), Discovered(), "00:11:22:33:44:55", "printer", "",
                       "1.3.6.1", boost::posix_time::milliseconds(90500), true, HexArray(kPortListBytes));
}

// The up time is one microsecond short of a second, so in whole seconds it is 0 and counts as not
// set.
NetworkNode Bare(const boost::posix_time::ptime& discoveredAt)
{
    return NetworkNode(NNT_Other, boost::asio::ip::address(), discoveredAt, "", "", "", "",
                       boost::posix_time::microseconds(999999), false, ByteArray());
}

TEST(NetworkNodeCommand, MatchesTheHandWrittenBytes)
{
    // Ten parameters, class included, although the ids run to 0A: 06, the empty SysDescr, is
    // missing. The up time 5A is 90 in eight bytes, and the length 29 of the last field is the 41
    // bytes of the port list.
    const std::string expected = std::string(
                                     "91 0A"
                                     " | 01 04000000 04000000"
                                     " | 02 0C000000 \"192.168.1.20\""
                                     " | 03 0F000000 \"20240131T101500\""
                                     " | 04 11000000 \"00:11:22:33:44:55\""
                                     " | 05 07000000 \"printer\""
                                     " | 07 07000000 \"1.3.6.1\""
                                     " | 08 08000000 5A00000000000000"
                                     " | 09 01000000 01"
                                     " | 0A 29000000 ") +
                                 kPortListBytes + " | FE 01000000 12";
    EXPECT_EQ(ToHex(ToByteArray(Printer())), ToHex(HexBytes(expected)));
}

TEST(NetworkNodeCommand, UnsetFieldsAreLeftOut)
{
    struct Case
    {
        const char* name;
        NetworkNode node;
        const char* bytes;
    };
    // Type, online flag and class are written even for a bare node, which gives the count of 3; a
    // discovery time or an up time of a full second adds one. An unspecified address is left out
    // in its IPv6 form as well, not written as "::".
    const Case cases[] = {
        {"unspecified address, no texts, up less than a second", Bare(kNodeNotATime),
         "91 03 | 01 04000000 07000000 | 09 01000000 00 | FE 01000000 12"},
        {"the same with a discovery time", Bare(Discovered()),
         "91 04 | 01 04000000 07000000 | 03 0F000000 \"20240131T101500\" | 09 01000000 00 | FE 01000000 12"},
        {"unspecified IPv6 address",
         NetworkNode(NNT_Other, make_address("::"), kNodeNotATime, "", "", "", "", boost::posix_time::seconds(1), true,
                     ByteArray()),
         "91 04 | 01 04000000 07000000 | 08 08000000 0100000000000000 | 09 01000000 01 | FE 01000000 12"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ToHex(ToByteArray(c.node)), ToHex(HexBytes(c.bytes))) << c.name;
    }
}

// Type 0x90 is 144, the batch that the store sends. Two bare nodes take 2 * (4 + 23) = 54 = 0x36
// bytes in parameter 1; for an empty list that parameter is left out altogether.
TEST(NetworkNodeCommand, NodeListHoldsEachNodeBehindItsLength)
{
    EXPECT_EQ(ToHex(ToBCommand(std::vector<NetworkNode>{}).Serialize()), ToHex(HexBytes("90 01 FE 01000000 12")));
    // The bare node is 23 bytes.
    EXPECT_EQ(ToHex(ToBCommand(std::vector<NetworkNode>{Bare(kNodeNotATime), Bare(kNodeNotATime)}).Serialize()),
              ToHex(HexBytes("90 02 | 01 36000000"
                             " 17000000 91 03 01 04000000 07000000 09 01000000 00 FE 01000000 12"
                             " 17000000 91 03 01 04000000 07000000 09 01000000 00 FE 01000000 12"
                             " | FE 01000000 12")));
}

TEST(NetworkNodeText, EveryPartIsWritten)
{
    struct Case
    {
        const char* name;
        NetworkNode node;
        std::string text;
    };
    // Unlike in the command, empty fields keep their label in the text. The up time is cut to
    // whole seconds, and of the bridge ports just the size in bytes appears.
    const Case cases[] = {
        {"printer", Printer(),
         "Type: 4, IPAddress: 192.168.1.20, DiscoveredAt: 20240131T101500, PhysAddress: 00:11:22:33:44:55, "
         "SysName: printer, SysDescr: , SysObjectID: 1.3.6.1, SysUpTime: 90 seconds, IsOnline: 1, "
         "BridgePortData: 41 bytes"},
        {"bare", Bare(kNodeNotATime),
         "Type: 7, IPAddress: 0.0.0.0, DiscoveredAt: not-a-date-time, PhysAddress: , SysName: , SysDescr: , "
         "SysObjectID: , SysUpTime: 0 seconds, IsOnline: 0, BridgePortData: 0 bytes"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ToString(c.node), c.text) << c.name;
        std::wostringstream os;
        os << c.node;
        // The wide stream output must match ToString(). Widening character by character is enough
        // because the expected texts are plain ASCII.
        EXPECT_EQ(os.str(), std::wstring(c.text.begin(), c.text.end())) << c.name;
    }
}

TEST(NetworkNodeValue, OnlyTheOnlineStateChanges)
{
    NetworkNode node = Printer();
    node.SetIsOnline(false);
    EXPECT_FALSE(node.GetIsOnline());
    EXPECT_EQ(node.GetIPAddress(), make_address("192.168.1.20"));
    // The node itself keeps the milliseconds; the cut to whole seconds happens when it is written.
    EXPECT_EQ(node.GetSysUpTime(), boost::posix_time::milliseconds(90500));
}

TEST(BridgePorts, CommandsMatchTheHandWrittenBytes)
{
    EXPECT_EQ(ToHex(ToByteArray(BridgePort{"aa", 3})), ToHex(HexBytes(kPortBytes)));
    EXPECT_EQ(ToHex(ToByteArray(std::vector<BridgePort>{{"aa", 3}})), ToHex(HexBytes(kPortListBytes)));
    // An empty address is left out, but the port is written even when negative: -1 becomes
    // FFFFFFFF.
    EXPECT_EQ(ToHex(ToByteArray(BridgePort{"", -1})), ToHex(HexBytes("93 02 02 04000000 FFFFFFFF FE 01000000 12")));
    EXPECT_EQ(ToHex(ToByteArray(std::vector<BridgePort>{})), ToHex(HexBytes("92 01 FE 01000000 12")));
}

TEST(BridgePorts, Readers)
{
    struct Case
    {
        const char* name;
        const char* bytes;
        BridgePort expected;
    };
    // A wrong class, a missing class, another type or unreadable bytes give an empty pair instead
    // of an exception. A missing port alone does not spoil the record: the address is kept and the
    // port is 0.
    const Case cases[] = {
        {"port", kPortBytes, {"aa", 3}},
        {"class 1", "93 03 01 02000000 \"aa\" 02 04000000 03000000 FE 01000000 01", {}},
        {"no class", "93 02 01 02000000 \"aa\" 02 04000000 03000000", {}},
        {"type 146", "92 02 01 02000000 \"aa\" FE 01000000 12", {}},
        {"missing port", "93 02 01 02000000 \"aa\" FE 01000000 12", {"aa", 0}},
        {"not a command", "93 09", {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(FromByteArray<BridgePort>(HexArray(c.bytes)), c.expected) << c.name;
    }

    EXPECT_EQ(FromByteArray<std::vector<BridgePort>>(HexArray(kPortListBytes)), (std::vector<BridgePort>{{"aa", 3}}));
    // Class not checked for the list; an empty record gives an empty pair.
    EXPECT_EQ(FromByteArray<std::vector<BridgePort>>(
                  HexArray("92 02 01 20000000 18000000 93 03 01 02000000 \"aa\" 02 04000000 03000000 FE 01000000 12"
                           " 00000000 FE 01000000 01")),
              (std::vector<BridgePort>{{"aa", 3}, {}}));
    // Round trip with the awkward values: an empty address, which is not written at all, and a
    // negative port.
    const std::vector<BridgePort> ports = {{"ab:cd", 1}, {"", 2}, {"x", -7}};
    EXPECT_EQ(FromByteArray<std::vector<BridgePort>>(ToByteArray(ports)), ports);
}

TEST(ProcessedAddresses, AnswerRecordsInOrder)
{
    // The length 7C is 124: two records of 4 + 30 bytes, one of 4 + 2 and two of 4 + 21.
    const qvbcommand::BCommand answer = [] {
        qvbcommand::BCommand command;
        EXPECT_TRUE(command.TryDeserialize(
            HexArray("94 02 | 01 7C000000"
                     " | 1E000000 95 03 01 08000000 \"10.0.0.1\" 02 04000000 01000000 FE 01000000 12"
                     " | 1E000000 95 03 01 08000000 \"10.0.0.2\" 02 04000000 05000000 FE 01000000 12"
                     " | 02000000 0102"
                     " | 15000000 95 02 01 08000000 \"10.0.0.3\" FE 01000000 01"
                     " | 15000000 95 02 01 08000000 \"10.0.0.4\" FE 01000000 12"
                     " | FE 01000000 12")));
        return command;
    }();
    using Code = qvproviderapi::RMMonitoringCommands::NetworkNodesDiscovery::ProcessedNetworkAddressErrorCode;
    // Every record yields an entry, so positions match the answer. The unreadable third and the
    // fourth with class 1 become code 0 with an unspecified address; the fifth lacks a code but
    // keeps its address. Code 5 is passed on as it came.
    const std::vector<ProcessedNetworkAddress> expected = {
        {Code::PNA_Processed, make_address("10.0.0.1")},    {static_cast<Code>(5), make_address("10.0.0.2")},
        {static_cast<Code>(0), boost::asio::ip::address()}, {static_cast<Code>(0), boost::asio::ip::address()},
        {static_cast<Code>(0), make_address("10.0.0.4")},
    };
    EXPECT_EQ(BCommandToProcessedNetworkAddresses(answer), expected);
}

TEST(ProcessedAddresses, EmptyForOtherCommandsOrWithoutRecords)
{
    // A 148 without parameter 1 is an answer without records, not an error.
    EXPECT_TRUE(BCommandToProcessedNetworkAddresses(qvbcommand::BCommand(148, 18, nullptr)).empty());
    // The type is checked before the records: this text in parameter 1 could not be split, yet the
    // result is empty and nothing is thrown.
    qvbcommand::BCommand other(147, 18, nullptr);
    other.SetParamUtf8String(1, "x");
    EXPECT_TRUE(BCommandToProcessedNetworkAddresses(other).empty());
}

TEST(ProcessedAddresses, AnUnusableAnswerThrowsAsAWhole)
{
    // One bad address discards the whole answer, unlike the unreadable record above, which becomes
    // an empty entry. The other two fail while splitting: three bytes are too few for a length,
    // and a length of 9 has one byte behind it.
    const char* const cases[] = {
        // An address text that is not an address.
        "94 02 01 19000000 15000000 95 02 01 08000000 \"10.0.0.x\" FE 01000000 12 FE 01000000 12",
        // Records that cannot be split.
        "94 02 01 03000000 010000 FE 01000000 12",
        "94 02 01 05000000 09000000 00 FE 01000000 12",
    };
    for (const char* bytes : cases)
    {
        qvbcommand::BCommand command;
        // The outer command is well formed in every case, so the exception comes from reading the
        // records inside it.
        ASSERT_TRUE(command.TryDeserialize(HexArray(bytes))) << bytes;
        EXPECT_THROW(BCommandToProcessedNetworkAddresses(command), qvstd::CException) << bytes;
    }
}

}  // namespace
