#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/qvclientbase/PackageManagerHelper.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvclientbase::PackageManagerHelper;
using qvostest::TempDir;

// A root folder with the given programs under usr/bin.
std::string RootWith(const TempDir& dir, const std::vector<std::string>& programs)
{
    ::mkdir((dir / "usr").c_str(), 0755);
    ::mkdir((dir / "usr/bin").c_str(), 0755);
    for (const std::string& program : programs)
    {
        // The files get no execute permission, so the tests rely on a program being found by its
        // presence alone.
        qvostest::WriteText(dir / ("usr/bin/" + program), "#!/bin/sh\n");
    }
    return dir.Path();
}

TEST(PackageManagerHelperTest, ManagerChoice)
{
    struct Case
    {
        std::vector<std::string> programs;
        std::int32_t manager;
    };
    // With dpkg alone only the apt tools count, so dpkg and yum give None; with rpm alone only dnf
    // and yum do. With both, apt-get comes before dnf. In each family the order matters: apt-get
    // before apt, dnf before yum.
    const Case cases[] = {
        {{"dpkg", "apt-get", "apt"}, PackageManagerHelper::AptGet},
        {{"dpkg", "apt", "dnf"}, PackageManagerHelper::Apt},
        {{"dpkg", "yum"}, PackageManagerHelper::None},
        {{"rpm", "yum", "dnf", "apt-get"}, PackageManagerHelper::Dnf},
        {{"rpm", "yum"}, PackageManagerHelper::Yum},
        {{"dpkg", "rpm", "dnf", "apt-get"}, PackageManagerHelper::AptGet},
        {{"dpkg", "rpm", "yum", "dnf"}, PackageManagerHelper::Dnf},
        {{"yum"}, PackageManagerHelper::Yum},
        {{}, PackageManagerHelper::None},
    };
    for (const Case& c : cases)
    {
        // Declared before the helper so that the folder outlives it.
        TempDir dir;
        PackageManagerHelper helper(RootWith(dir, c.programs));
        EXPECT_EQ(c.manager, helper.GetCurrentPackageManager()) << ::testing::PrintToString(c.programs);
    }
}

TEST(PackageManagerHelperTest, FoundManagerIsKeptNoneIsProbedAgain)
{
    qvtesting::CapturingLogSink log;
    TempDir dir;
    PackageManagerHelper helper(RootWith(dir, {"dpkg"}));
    EXPECT_EQ(PackageManagerHelper::None, helper.GetCurrentPackageManager());
    EXPECT_FALSE(helper.GetUninstallCommand("foo"));
    qvostest::WriteText(dir / "usr/bin/apt", "");
    EXPECT_EQ(PackageManagerHelper::Apt, helper.GetCurrentPackageManager());
    EXPECT_TRUE(log.Contains(100, L"PackageManagerHelper::GetCurrentPackageManager(): Selected package manager: 2"));
    // A new probe would prefer apt-get, so still getting Apt proves that the first find was kept.
    qvostest::WriteText(dir / "usr/bin/apt-get", "");
    EXPECT_EQ(PackageManagerHelper::Apt, helper.GetCurrentPackageManager());
}

TEST(PackageManagerHelperTest, UninstallCommandIsArgvOfAValidName)
{
    TempDir apt;
    PackageManagerHelper debian(RootWith(apt, {"dpkg", "apt"}));
    // The program path does not carry the temporary root, which serves only for probing. Each
    // argument is an element of its own.
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/apt", "-y", "remove", "foo"}), debian.GetUninstallCommand("foo"));
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/apt", "-y", "remove", "libc6:amd64"}),
              debian.GetUninstallCommand("libc6:amd64"));
    TempDir dnf;
    PackageManagerHelper redhat(RootWith(dnf, {"rpm", "dnf"}));
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/dnf", "-y", "remove", "NetworkManager-wifi"}),
              redhat.GetUninstallCommand("NetworkManager-wifi"));

    // A leading dash would be read as an option. Debian names also need two characters and lower
    // case, and a colon must be followed by a lower-case architecture.
    for (const char* bad : {"", "x", "-y", "--purge", "foo bar", "foo;reboot", "$(id)", "foo*", "Foo", "a/b",
                            "foo:", "foo:AMD64", "pkg\n", "../x"})
    {
        EXPECT_FALSE(debian.GetUninstallCommand(bad)) << bad;
    }
    // Upper case is missing here because RPM names allow it, as in NetworkManager-wifi above.
    for (const char* bad : {"", "-y", ".hidden", "foo bar", "foo;reboot", "$(id)", "foo*", "foo?", "a/b", "x`y`"})
    {
        EXPECT_FALSE(redhat.GetUninstallCommand(bad)) << bad;
    }
}

TEST(PackageManagerHelperTest, NameGrammars)
{
    for (const char* name : {"g++", "libstdc++6", "0ad", "python3.11", "lib32z1", "dbus-x11:i386", "xz-utils"})
    {
        EXPECT_TRUE(PackageManagerHelper::IsDebianPackageName(name)) << name;
    }
    for (const char* name : {"kernel-core", "perl-IO-Socket-SSL", "python3.11", "_privatepkg", "gcc-c++"})
    {
        EXPECT_TRUE(PackageManagerHelper::IsRpmPackageName(name)) << name;
    }
    // The letters are all valid, so only the length of 256 can cause the refusal.
    EXPECT_FALSE(PackageManagerHelper::IsDebianPackageName(std::string(256, 'a')));
    EXPECT_FALSE(PackageManagerHelper::IsRpmPackageName(std::string(256, 'a')));
}

}  // namespace
