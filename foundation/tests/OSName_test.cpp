/*
 * Checks how the operating system name is built: a wide string that starts with "Lx " and has at
 * most 20 characters. One test lays out release files under a temporary root and lets GetOSName
 * choose among them, the next passes names straight to ShortenOSName, and the last reads single
 * values with ReadOSNameValue. No state passes from one case to the next.
 */
#include "foundation/qvsystem/OSName.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <map>
#include <string>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

struct ReleaseTree
{
    const char* name;
    std::map<std::string, std::string> files;  // below etc/
    // The whole result, prefix included, which counts towards the 20: "Ubuntu 22.04.3 LTS" has 18
    // characters, so its final S is lost.
    const wchar_t* expected;
};

TEST(OSName, FromTheReleaseFiles)
{
    const ReleaseTree cases[] = {
        {"quoted PRETTY_NAME cut to 20",
         {{"os-release", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nID=ubuntu\n"},
          {"issue", "Ubuntu \\n \\l\n"}},
         L"Lx Ubuntu 22.04.3 LT"},
        {"parentheses dropped, then abbreviated",
         {{"os-release", "PRETTY_NAME=\"Red Hat Enterprise Linux 8.6 (Ootpa)\"\n"}},
         L"Lx RHEL 8.6 Ootpa"},
        {"no release file at all", {}, L"Lx i:"},
        {"empty issue only", {{"issue", ""}}, L"Lx i:"},
        {"issue of Linux Mint wins over os-release",
         {{"os-release", "PRETTY_NAME=\"Ubuntu 22.04\"\n"}, {"issue", "Linux Mint 21 Vanessa \\n \\l\n"}},
         L"Lx Mint 21 Vanessa n"},
        {"issue of LiMux wins", {{"os-release", "PRETTY_NAME=\"Ubuntu\"\n"}, {"issue", "LiMux 5\n"}}, L"Lx LiMux 5"},
        {"issue when os-release has no PRETTY_NAME",
         {{"os-release", "NAME=x\n"}, {"issue", "Arch Linux \\r\n"}},
         L"Lx Arch Linux r"},
        {"debian_version", {{"debian_version", "12.5\n"}}, L"Lx Debian Version 12"},
        {"system-release", {{"system-release", "Fedora release 39 (Thirty Nine)\n"}}, L"Lx Fedora 39 Thirty "},
        {"SuSE-release", {{"SuSE-release", "SUSE Linux Enterprise Server 15 SP5\nVERSION = 15\n"}}, L"Lx SLES 15 SP5"},
        {"issue prefix line is only the first line", {{"issue", "\nsecond line\n"}}, L"Lx i:"},
    };
    for (const ReleaseTree& c : cases)
    {
        // A new root for each case, because a release file left by an earlier one could change
        // which source is chosen.
        const qvostest::TempDir root;
        // WriteText neither makes folders nor reports a failed open, so etc has to exist first.
        boost::filesystem::create_directory(root / "etc");
        for (const auto& [file, text] : c.files)
        {
            qvostest::WriteText(root / ("etc/" + file), text);
        }
        EXPECT_EQ(qvsystem::GetOSName(root.Path()), c.expected) << c.name;
    }
}

TEST(OSName, ShorteningTable)
{
    // Replacement stops once the text fits: "Enterprise Desktop" makes 21 with the prefix and fits
    // after "Enterprise " became "ep", so Desktop stays. "Acme Enterprise Desktop 9 abc" is still
    // 23 after that step, so Desktop becomes "dt" too.
    const struct
    {
        const char* name;
        const wchar_t* expected;
    } cases[] = {
        {"Short", L"Lx Short"},
        {"SUSE Linux Enterprise Desktop 15", L"Lx SLED 15"},
        {"SUSE Linux Enterprise Server 15", L"Lx SLES 15"},
        {"SUSE Linux Enterprise Micro 5", L"Lx SLE Micro 5"},
        {"Acme Enterprise Desktop 9 abc", L"Lx Acme epdt 9 abc"},
        {"Acme Client Server Edition", L"Lx Acme cl sv Editio"},
        // At 20 characters nothing is replaced; at 21 it is.
        {"Enterprise Server", L"Lx Enterprise Server"},
        {"Enterprise Desktop", L"Lx epDesktop"},
        {"Debian GNU/Linux 12 (bookworm)", L"Lx Debian 12 (bookwo"},
        {"CentOS Linux release 7.9.2009", L"Lx CentOS 7.9.2009"},
        {"Oracle-release 7 Release 8", L"Lx Oracle 7 8"},
        // A cut inside a UTF-8 sequence backs off to its start.
        {"abcdefghijklmnop\xc3\xa4zz", L"Lx abcdefghijklmnop"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvsystem::ShortenOSName(c.name), c.expected) << c.name;
    }
}

TEST(OSName, ValueReading)
{
    const qvostest::TempDir dir;
    // The key occurs twice to show that the first line wins; quotes, backslashes and parentheses
    // are dropped from its value.
    qvostest::WriteText(dir / "f", "A=1\nPRETTY_NAME=\"x \\\"y\\\" (z)\"\nPRETTY_NAME=second\n");
    EXPECT_EQ(qvsystem::ReadOSNameValue(dir / "f", "PRETTY_NAME="), "x y z");
    EXPECT_EQ(qvsystem::ReadOSNameValue(dir / "f", ""), "A=1");
    EXPECT_EQ(qvsystem::ReadOSNameValue(dir / "f", "MISSING="), "");
    EXPECT_EQ(qvsystem::ReadOSNameValue(dir / "none", ""), "");
}

}  // namespace
