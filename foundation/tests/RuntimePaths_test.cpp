#include "foundation/qvpaths/RuntimePaths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <string>

#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/SysUser.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::TempDir;

TEST(RuntimePathsTest, NamesDerivedFromTheProduct)
{
    EXPECT_EQ("quorvantis", qvpaths::GetLowerCaseProductName());
    EXPECT_EQ("quorvantisd", qvpaths::GetDaemonName());
    EXPECT_EQ("quorvantisd.pid", qvpaths::GetPidFileName());
    EXPECT_EQ("quorvantisd.ipc", qvpaths::GetIpcFileName());
}

TEST(RuntimePathsTest, PathsBelowTheExecutableDirectory)
{
    const std::string exe = "/opt/product/";
    EXPECT_EQ("/opt/product/logfiles/", qvpaths::GetInstallLogDirectory(exe));
    EXPECT_EQ("/opt/product/config/", qvpaths::GetConfigDirectory(exe));
    EXPECT_EQ("/opt/product/config/global.conf", qvpaths::GetGlobalConfigPath(exe));
    EXPECT_EQ("/opt/product/config/client.conf", qvpaths::GetClientConfigPath(exe));
    EXPECT_EQ("/var/run/quorvantisd.pid", qvpaths::GetPidFilePath(true, exe));
    EXPECT_EQ("/opt/product/config/quorvantisd.pid", qvpaths::GetPidFilePath(false, exe));
    EXPECT_EQ("/var/run/quorvantisd.ipc", qvpaths::GetIpcFilePath(true, exe));
    EXPECT_EQ("/opt/product/config/quorvantisd.ipc", qvpaths::GetIpcFilePath(false, exe));
}

TEST(RuntimePathsTest, DefaultFormsUseTheRunningExecutable)
{
    const std::string exe = qvstd::WideToUtf8(qvsystem::GetExecutableDirectory());
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe, qvpaths::GetExecutableDirectoryUtf8());
    EXPECT_EQ(exe + "logfiles/", qvpaths::GetInstallLogDirectory());
    EXPECT_EQ(qvstd::Utf8ToWide(exe + "logfiles/"), qvpaths::GetInstallLogDirectoryW());
    EXPECT_EQ(exe + "logfiles/", qvpaths::GetLogDirectory());
    EXPECT_EQ(qvstd::Utf8ToWide(exe + "logfiles/"), qvpaths::GetLogDirectoryW());
    EXPECT_EQ(exe + "config/", qvpaths::GetConfigDirectory());
    EXPECT_EQ(exe + "config/global.conf", qvpaths::GetGlobalConfigPath());
    EXPECT_EQ(exe + "config/client.conf", qvpaths::GetClientConfigPath());
    EXPECT_EQ(exe + "config/quorvantisd.pid", qvpaths::GetPidFilePath(false));
    EXPECT_EQ("/var/run/quorvantisd.ipc", qvpaths::GetIpcFilePath(true));
}

TEST(StorageDirectoryTest, RootUsesTheSystemDataDirectory)
{
    EXPECT_EQ(L"/var/opt/", qvfileutils::GetSystemDataDirectory(0));
    EXPECT_EQ(L"/elsewhere/", qvfileutils::GetSystemDataDirectory(0, L"/elsewhere/"));
    if (qvostest::IsRoot())
    {
        EXPECT_EQ(L"/var/opt/", qvfileutils::GetSystemDataDirectory());
    }
}

TEST(StorageDirectoryTest, FolderIsCreatedWithItsParentsWhenMissing)
{
    TempDir dir;
    const std::wstring data = qvstd::Utf8ToWide(dir / "var/opt/");
    EXPECT_EQ(data + L"quorvantis-rm/", qvfileutils::GetStorageDirectory(data));
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "var/opt/quorvantis-rm"));
    // Present already: the same answer.
    EXPECT_EQ(data + L"quorvantis-rm/", qvfileutils::GetStorageDirectory(data));

    qvostest::WriteText(dir / "blocked", "");
    EXPECT_THROW(qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(dir / "blocked/")),
                 boost::filesystem::filesystem_error);
}

TEST(StorageDirectoryTest, OrdinaryUserGetsAFolderBelowItsHome)
{
    if (!qvostest::TestUser::CanCreate())
    {
        GTEST_SKIP() << "needs root and useradd to create an account";
    }
    TempDir dir;
    qvostest::TestUser user(dir / "home");
    EXPECT_EQ(qvstd::Utf8ToWide(user.Home() + "/.local/share/"), qvfileutils::GetSystemDataDirectory(user.Uid()));

    // The process as that user, for good.
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        const qvsystem::SysUser account(static_cast<std::int32_t>(user.Uid()));
        if (account.SwitchTo(qvsystem::UserSwitch::Everything) != 0)
        {
            return 3;
        }
        qvostest::Report(reportFd, qvstd::WideToUtf8(qvfileutils::GetStorageDirectory()));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ(user.Home() + "/.local/share/quorvantis-rm/", child.report);
    EXPECT_TRUE(boost::filesystem::is_directory(user.Home() + "/.local/share/quorvantis-rm"));
}

}  // namespace
