/*
 * Checks how version text becomes three numbers and how version values turn back into text. The
 * parsing tests feed whole strings through VersionString and read back the numbers and the text.
 * The BuildVersion tests start from given fields and compare the two printed forms, then copies.
 * Tables hold the input beside its expected results, and no state passes between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/qvversion/BuildVersion.h"
#include "foundation/qvversion/VersionString.h"

namespace
{

using qvversion::BuildVersion;
using qvversion::VersionString;

TEST(VersionStringTest, ParseTable)
{
    struct Case
    {
        std::wstring text;
        std::int32_t major, minor, build;
    };
    // A part counts only if all of it is a 32-bit number: "3beta", " 2" and 2147483648 each give
    // 0, while the parts around them still parse. Signs and leading zeros are accepted, and a
    // fourth part is ignored.
    const Case cases[] = {
        {L"2.5.1234", 2, 5, 1234},
        {L"2..7", 2, 0, 7},
        {L"3", 3, 0, 0},
        {L"1.2.3.4", 1, 2, 3},
        {L"1.2.3beta", 1, 2, 0},
        {L"1. 2.3", 1, 0, 3},
        {L"", 0, 0, 0},
        {L".", 0, 0, 0},
        {L"+4.-5.06", 4, -5, 6},
        {L"2147483647.-2147483648.0", 2147483647, INT32_MIN, 0},
        {L"2147483648.1.1", 0, 1, 1},
        {L"0x10.1.1", 0, 1, 1},
        {L"1.2.3 ", 1, 2, 0},
        {L"a.b.c", 0, 0, 0},
        {L"1,2,3", 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        const VersionString v(c.text);
        // Narrowing character by character works because the table holds only ASCII; the result
        // just labels failures.
        const std::string name(c.text.begin(), c.text.end());
        EXPECT_EQ(v.GetMajor(), c.major) << name;
        EXPECT_EQ(v.GetMinor(), c.minor) << name;
        EXPECT_EQ(v.GetBuild(), c.build) << name;
        // Empty text is left out because GetText then returns the dotted numbers instead.
        if (!c.text.empty())
        {
            EXPECT_EQ(v.GetText(), c.text) << name << ": the text is kept as given";
        }
    }
}

TEST(VersionStringTest, FailedPartsKeepEarlierNumbers)
{
    VersionString v(4, 5, 6);
    // 7 replaces 4, but the empty part and "x" leave 5 and 6 standing, so a failed part is
    // skipped, not zeroed.
    v.Parse(L"7..x");
    EXPECT_EQ(v.GetMajor(), 7);
    EXPECT_EQ(v.GetMinor(), 5);
    EXPECT_EQ(v.GetBuild(), 6);
    EXPECT_EQ(v.GetText(), L"7..x");
}

TEST(VersionStringTest, TextFallsBackToDottedForm)
{
    VersionString empty(L"");
    EXPECT_EQ(empty.GetText(), L"0.0.0");
    VersionString numbers(1, 2, 3);
    EXPECT_EQ(numbers.GetText(), L"1.2.3");
    const VersionString def;
    EXPECT_EQ(def.GetText(), L"0.0.0");
    EXPECT_TRUE(def.GetRevision().empty());
    EXPECT_TRUE(def.GetEdition().empty());
}

TEST(BuildVersionTest, TextForms)
{
    struct Case
    {
        BuildVersion version;
        std::wstring dotted;
        std::wstring full;
    };
    // The full form is dotted numbers, suffix, a space, then edition. The space stays even when
    // the edition is empty, and the revision appears in neither form.
    const Case cases[] = {
        {BuildVersion(1, 0, 9001, L"", "f6a9af27345", L"Pro"), L"1.0.9001", L"1.0.9001 Pro"},
        {BuildVersion(1, 0, 9001, L"", "", L""), L"1.0.9001", L"1.0.9001 "},
        {BuildVersion(2, 1, 0, L"-rc1", "", L"Std"), L"2.1.0", L"2.1.0-rc1 Std"},
        {BuildVersion(-1, 20000, -3, L"", "", L"X"), L"-1.20000.-3", L"-1.20000.-3 X"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.version.ToDottedString(), c.dotted);
        EXPECT_EQ(c.version.ToString(), c.full);
    }
}

TEST(BuildVersionTest, CopyAndAssignTakeEveryField)
{
    const BuildVersion source(1, 2, 3, L"s", "abc123", L"Ed");
    BuildVersion target;
    target.Assign(source);
    const BuildVersion copy(source);
    // The cast gives both pointers one type, which the braced list needs for deduction.
    for (const BuildVersion* v : {static_cast<const BuildVersion*>(&target), &copy})
    {
        EXPECT_EQ(v->GetMajor(), 1);
        EXPECT_EQ(v->GetMinor(), 2);
        EXPECT_EQ(v->GetBuild(), 3);
        EXPECT_EQ(v->GetSuffix(), L"s");
        EXPECT_EQ(v->GetRevision(), "abc123");
        EXPECT_EQ(v->GetEdition(), L"Ed");
    }
    // Self-assignment must leave the strings intact.
    target.Assign(target);
    EXPECT_EQ(target.GetRevision(), "abc123");
}

}  // namespace
