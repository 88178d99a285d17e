/*
 * Checks the text that DescribeAdditionalData makes from a record and a drive name. Data builds a
 * record of the wanted type and a lambda fills its parameters; one loop then compares each table
 * row with its exact text. Records that are incomplete or of a type without wording are expected
 * as plain number:value pairs.
 */
#include "tests/support/StandinResultText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

// Additional data as the daemon's checks build it: class 18 in parameter
// 254, the record's values little-endian in the parameters its command type
// numbers (memory and disk space in MiB, CPU load as doubles in percent).
qvbcommand::BCommand Data(std::uint8_t type, const std::function<void(qvbcommand::BCommand&)>& fill)
{
    qvbcommand::BCommand data(type, 18, nullptr);
    fill(data);
    return data;
}

TEST(StandinResultTextTest, MeasuredValuesAreNamedWithTheirUnits)
{
    struct Case
    {
        const char* name;
        qvbcommand::BCommand data;
        const char* drive;
        const char* expected;
    };
    const Case cases[] = {
        {"memory",
         Data(111,
              [](auto& d) {
                  d.SetParamUInt64(1, 24103);
                  d.SetParamUInt64(2, 23205);
              }),
         "", "total=24103 MiB available=23205 MiB"},
        {"disk space",
         Data(112,
              [](auto& d) {
                  d.SetParamUInt32(1, 1);
                  // Parameter 2 is the total and 3 the free space: 70000 / 258019 is 27.1%, shown
                  // as 27%.
                  d.SetParamUInt64(2, 258019);
                  d.SetParamUInt64(3, 70000);
              }),
         "/", "free=27% of 258019 MiB on /"},
        {"disk space of an empty drive",
         Data(112,
              [](auto& d) {
                  d.SetParamUInt32(1, 1);
                  // A zero total must still give 0%, with no division by it; the empty drive drops
                  // the "on" ending.
                  d.SetParamUInt64(2, 0);
                  d.SetParamUInt64(3, 0);
              }),
         "", "free=0% of 0 MiB"},
        {"drive that is no mount point",
         Data(112,
              [](auto& d) {
                  // Parameter 1 picks the wording: 2 replaces the sizes with the mount point
                  // message.
                  d.SetParamUInt32(1, 2);
                  d.SetParamUInt64(2, 0);
                  d.SetParamUInt64(3, 0);
              }),
         "/data", "not a mount point listed in /etc/fstab on /data"},
        {"cpu",
         Data(116,
              [](auto& d) {
                  d.SetParamDouble(1, 1.7);
                  // Loads are shown with one decimal, so 3.21 becomes 3.2.
                  d.SetParamDouble(2, 3.21);
              }),
         "", "load=1.7% max=3.2%"},
        {"memory record without its second value", Data(111, [](auto& d) { d.SetParamUInt64(1, 24103); }), "",
         "values=1:24103"},
        {"a type without words",
         Data(113,
              [](auto& d) {
                  d.SetParamUInt32(1, 2);
                  d.SetParamUInt32(2, 1);
              }),
         "", "values=1:2 2:1"},
    };
    for (const Case& c : cases)
    {
        // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row
        // failed.
        EXPECT_EQ(qvstandin::DescribeAdditionalData(c.data, c.drive), c.expected) << c.name;
    }
}

}  // namespace
