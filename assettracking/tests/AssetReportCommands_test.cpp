// The asset report commands byte for byte: golden frames written by hand
// from the protocol (type, count, then id, 32-bit length and value per
// parameter in ascending id order), the number mappings, the time texts and
// the record lists.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>

#include "assettracking/qvproviderapi/PatchManagementCommands.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"

namespace
{

namespace PM = qvproviderapi::PatchManagementCommands;
using qvmonitoringlayer::SHardwareInformation;
using qvmonitoringlayer::SSoftwareProduct;
namespace pt = boost::posix_time;

// Gives a plain vector, the type the frames are compared in.
std::vector<std::uint8_t> Bytes(const qvstd::ByteArray& array)
{
    return std::vector<std::uint8_t>(array.begin(), array.end());
}

// Leaves Id, Date and UpdateType at their defaults. The frame below relies on this: it has a nil
// id, no parameter 5 and an update type of 0.
SSoftwareProduct Product(const std::string& name)
{
    SSoftwareProduct product;
    product.Name = name;
    product.Vendor = "v";
    product.Version = "1";
    return product;
}

// Command 111 of a product with nil Id, Name "a", Vendor "v", Version "1".
constexpr const char* kProductA =
    "6F 06"
    "| 01 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "| 02 01 00 00 00 \"a\""
    "| 03 01 00 00 00 \"v\""
    "| 04 01 00 00 00 \"1\""
    "| 06 04 00 00 00 00 00 00 00"
    "| FE 01 00 00 00 61";

TEST(AssetReportCommandsTest, HardwareWithoutPartsHoldsOnlyItsClass)
{
    qvstd::ByteArray bytes;
    PM::ToCommand(SHardwareInformation{}, bytes);
    // The count is 1 although no part is present, because the class parameter counts too. 5F is
    // command 95.
    EXPECT_EQ(Bytes(bytes), qvtesting::HexBytes("5F 01 | FE 01 00 00 00 61"));
}

TEST(AssetReportCommandsTest, SoftwareListIsARecordListOfProducts)
{
    qvstd::ByteArray bytes;
    PM::ToCommand(qvmonitoringlayer::SSoftwareProducts{Product("a"), Product("a")}, bytes);
    const std::string product(kProductA);
    // One product takes 2 + 21 + 3 * 6 + 9 + 6 = 56 bytes, which is 38 hex. Two of them, each
    // behind a 4-byte length, make 120, which is 78 hex. Equal products are both kept.
    EXPECT_EQ(Bytes(bytes), qvtesting::HexBytes("69 02 | 01 78 00 00 00 | 38 00 00 00 " + product + " | 38 00 00 00 " +
                                                product + " | FE 01 00 00 00 61"));

    // An empty list is present with length 0.
    PM::ToCommand(qvmonitoringlayer::SSoftwareProducts{}, bytes);
    // The same array is used again, so this also shows that the earlier 120-byte list is replaced
    // and not appended to.
    EXPECT_EQ(Bytes(bytes), qvtesting::HexBytes("69 02 | 01 00 00 00 00 | FE 01 00 00 00 61"));
}

TEST(AssetReportCommandsTest, ReportCarriesIdTimeTypeAndPayload)
{
    const auto id = boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
    // The empty hardware command from the first test, 8 bytes long, so the nested frame is easy to
    // find in the expected bytes.
    const qvstd::ByteArray payload = qvtesting::HexArray("5F 01 FE 01 00 00 00 61");
    const auto report = PM::MakeAssetReport(id, pt::ptime(boost::gregorian::date(2024, 3, 1), pt::hours(12)),
                                            PM::EnumTypes::AT_HardwareInformation, payload);
    // The id's bytes appear in the order of its text form, while lengths and numbers are
    // little-endian. The time text has 15 characters, 0F hex. The count of 5 is the four report
    // parameters plus the class.
    EXPECT_EQ(Bytes(report.Serialize()),
              qvtesting::HexBytes("5D 05"
                                  "| 01 10 00 00 00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"
                                  "| 02 0F 00 00 00 \"20240301T120000\""
                                  "| 03 04 00 00 00 02 00 00 00"
                                  "| 04 08 00 00 00 5F 01 FE 01 00 00 00 61"
                                  "| FE 01 00 00 00 61"));
}

TEST(AssetReportCommandsTest, TimeTextsAndSpecialDates)
{
    const pt::ptime noon(boost::gregorian::date(2024, 3, 1), pt::hours(12));
    struct Case
    {
        pt::ptime time;
        std::string text;
    };
    // Whole seconds have no fraction. Otherwise it has six digits, so 250 milliseconds give
    // .250000 and 250 microseconds give .000250, with the leading zeros kept.
    const Case cases[] = {
        {noon, "20240301T120000"},
        {noon + pt::milliseconds(250), "20240301T120000.250000"},
        {noon + pt::microseconds(250), "20240301T120000.000250"},
    };
    for (const auto& c : cases)
    {
        // The id and the payload are left empty because only parameter 2 is read back.
        const auto report = PM::MakeAssetReport({}, c.time, PM::EnumTypes::AT_SystemInformation, {});
        EXPECT_EQ(report.GetParamUtf8String(2).second, c.text);
    }

    qvmonitoringlayer::SSystemInformation info;
    info.OSInstallDate = pt::ptime(pt::not_a_date_time);
    qvstd::ByteArray bytes;
    // The date is present but special, so the system information leaves the parameter out.
    EXPECT_FALSE(PM::ToCommand(info, bytes).HasParam(5));

    SSoftwareProduct product = Product("a");
    product.Date = pt::ptime(pt::not_a_date_time);
    // The product command has no such check and writes the special value as text. The two
    // expectations differ on purpose; making both commands alike would change the bytes on the
    // wire.
    EXPECT_EQ(PM::ToCommand(product).GetParamUtf8String(5).second, "not-a-date-time");
}

TEST(AssetReportCommandsTest, NumberMappings)
{
    // Covers each number that passes and the first two beyond the range. The mapping is checked
    // through the processor command, so a ToCommand that skipped it would fail as well.
    const std::pair<std::uint32_t, std::uint32_t> architectures[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4},
                                                                     {5, 5}, {6, 6}, {7, 7}, {8, 0}, {9, 0}};
    for (const auto& [in, out] : architectures)
    {
        SHardwareInformation::SCpu cpu;
        cpu.Architecture = in;
        EXPECT_EQ(PM::ToCommand(cpu).GetParamUInt32(1).second, out) << in;
    }
    // 0 and 4 lie just outside the range on either side, and 99 is far beyond it.
    const std::pair<std::uint32_t, std::uint32_t> updateTypes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {99, 0}};
    for (const auto& [in, out] : updateTypes)
    {
        SSoftwareProduct product = Product("a");
        product.UpdateType = in;
        EXPECT_EQ(PM::ToCommand(product).GetParamUInt32(6).second, out) << in;
    }
}

TEST(AssetReportCommandsTest, SystemAndHardwarePartsOnlyWhenPresent)
{
    qvmonitoringlayer::SSystemInformation info;
    info.SystemName = "host";
    info.CpuNames = std::vector<std::string>{"A", "B"};
    // This is 6 * 2^32, so the low four bytes are zero and the high half is 6. A value cut to 32
    // bits would show up as 0.
    info.TotalMemoryBytes = 25769803776ULL;
    qvstd::ByteArray bytes;
    // The comma expression makes sure the command has filled the array before it is read. The text
    // list has no count of its own: two items of 4 + 1 bytes make the length of 10, 0A hex.
    EXPECT_EQ(Bytes((PM::ToCommand(info, bytes), bytes)),
              qvtesting::HexBytes("6A 04"
                                  "| 01 04 00 00 00 \"host\""
                                  "| 0A 0A 00 00 00 01 00 00 00 \"A\" 01 00 00 00 \"B\""
                                  "| 0B 08 00 00 00 00 00 00 00 06 00 00 00"
                                  "| FE 01 00 00 00 61"));

    SHardwareInformation hardware;
    hardware.PhysicalMemory = 1024;
    // Present but without elements, which is different from the parts left unset below.
    hardware.NetworkAdapters.emplace();
    const auto command = PM::ToCommand(hardware, bytes);
    // The nested command keeps its own class parameter. 1024 is 400 hex, stored as 00 04 and six
    // zero bytes.
    EXPECT_EQ(Bytes(command.GetParamByteArray(3)),
              qvtesting::HexBytes("62 02 | 01 08 00 00 00 00 04 00 00 00 00 00 00 | FE 01 00 00 00 61"));
    EXPECT_TRUE(command.HasParam(5));
    // The size alone would not prove that the list was written, hence the HasParam check before
    // it.
    EXPECT_EQ(command.GetParamByteArray(5).size(), 0u);
    // The numbers of the parts that were never set, all but 3 and 5.
    for (const std::uint8_t absent : {1, 2, 4, 6, 7, 8, 9})
    {
        EXPECT_FALSE(command.HasParam(absent)) << int(absent);
    }
}

TEST(AssetReportCommandsTest, RecordListReadsBackItems)
{
    // An empty item must survive between others, and 300 does not fit into one byte, so a length
    // read from its lowest byte alone would be wrong.
    const std::vector<std::string> items{"", "x", std::string(300, 'y')};
    const auto list = qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(
        items, [](const std::string& s) { return qvstd::ByteArray::FromString(s); });
    // Three 4-byte lengths plus 0, 1 and 300 bytes of content, 313 in all.
    EXPECT_EQ(list.size(), 3 * 4 + 1 + 300u);
    const auto [read, back] = qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(
        list, [](const qvstd::ByteArray& b) { return std::string(b.begin(), b.end()); });
    // The reader also returns how many bytes it used, which must be the whole list with nothing
    // left over.
    EXPECT_EQ(read, list.size());
    EXPECT_EQ(back, items);
    // No items give no bytes at all, not even a count. SetRecordList depends on this to recognise
    // an empty list.
    EXPECT_TRUE(qvbcommand::ByteArrayHelper::VectorToByteArrayTuple(std::vector<std::string>{}, [](const auto&) {
                    return qvstd::ByteArray();
                }).IsEmpty());
}

}  // namespace
