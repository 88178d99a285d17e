#include "foundation/qvpaths/RuntimePaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/qvfileutils/InstanceLock.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/SysUser.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::kOtherUser;
using qvostest::TempDir;

// The process's file-creation mask for one scope; the daemon may be started
// with any.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    const mode_t previous_;
};

struct stat StatOf(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
    {
        ADD_FAILURE() << "no " << path;
    }
    return info;
}

mode_t PathModeOf(const std::string& path)
{
    return StatOf(path).st_mode & 07777;
}

// Runs `body` in a forked child with a private tmpfs of mode 0755 at /tmp
// (and TMPDIR pointing there), so that no folder on the way to a temporary
// folder is one others may write: the sticky /tmp of the machine would make
// every link below it one that is not followed. What the body expects is
// judged in the child and counted here. False when the kernel gave the
// child no mount namespace.
bool InPrivateTmp(const std::function<void()>& body)
{
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        if (!qvostest::MountSmallFileSystem("/tmp", 16 << 20))
        {
            return qvostest::kNoMount;
        }
        ::setenv("TMPDIR", "/tmp", 1);
        body();
        qvostest::Report(reportFd, ::testing::Test::HasFailure() ? "failed" : "passed");
        return 0;
    });
    if (child.Exited(qvostest::kNoMount))
    {
        return false;
    }
    EXPECT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("passed", child.report) << "(the child's failures are printed above)";
    return true;
}

// Runs `plant` as the user "nobody" in a forked child; whether it did all it
// had to.
bool PlantAsOtherUser(const std::function<bool()>& plant)
{
    const qvostest::ChildResult planter = qvostest::RunInChild([&](int) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
        {
            return 2;
        }
        return plant() ? 0 : 3;
    });
    return planter.Exited(0);
}

TEST(RuntimePathsTest, NamesDerivedFromTheProduct)
{
    EXPECT_EQ("quorvantis", qvpaths::GetLowerCaseProductName());
    EXPECT_EQ("quorvantisd", qvpaths::GetDaemonName());
    EXPECT_EQ("quorvantisd.pid", qvpaths::GetPidFileName());
    EXPECT_EQ("quorvantisd.ipc", qvpaths::GetIpcFileName());
}

TEST(RuntimePathsTest, AFolderEndsInASingleSlash)
{
    const struct
    {
        const char* path;
        const char* folder;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"/opt/product/logfiles", "/opt/product/logfiles/"},
        {"/opt/product/logfiles/", "/opt/product/logfiles/"},
        {"/opt/product/logfiles//", "/opt/product/logfiles/"},
        {"relative", "relative/"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.folder, qvpaths::AsFolder(c.path)) << "\"" << c.path << "\"";
    }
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

TEST(StorageDirectoryTest, FolderAndParentsAreCreatedWithTheirOwnModesWhateverTheUmask)
{
    TempDir dir;
    const std::wstring data = qvstd::Utf8ToWide(dir / "var/opt/");
    {
        ScopedUmask open(0);
        EXPECT_EQ(data + L"quorvantis-rm/", qvfileutils::GetStorageDirectory(data));
    }
    EXPECT_EQ(0755u, PathModeOf(dir / "var"));
    EXPECT_EQ(0755u, PathModeOf(dir / "var/opt"));
    EXPECT_EQ(0700u, PathModeOf(dir / "var/opt/quorvantis-rm"));
    EXPECT_EQ(::geteuid(), StatOf(dir / "var/opt/quorvantis-rm").st_uid);

    // A stricter mask changes nothing either: the modes are the service's.
    TempDir strict;
    {
        ScopedUmask closed(077);
        qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(strict / "var/opt/"));
    }
    EXPECT_EQ(0755u, PathModeOf(strict / "var"));
    EXPECT_EQ(0700u, PathModeOf(strict / "var/opt/quorvantis-rm"));
}

// A store folder that someone else owns or may write is not used as it is:
// anyone who can write it can swap the stores the service loads and
// reports. It is taken back (owner: the service's effective user, mode 0700)
// and logged; the files in it stay. A folder only the service may write
// stays as it is.
TEST(StorageDirectoryTest, AFolderOthersCouldChangeIsTakenBackAndLogged)
{
    const uid_t self = ::geteuid();
    struct Case
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        mode_t expectedMode;
        bool takenBack;
    };
    const std::vector<Case> cases = {
        {"open to all (made under umask 000)", 0777, self, 0700, true},
        {"open to all with the sticky bit", 01777, self, 0700, true},
        {"group may write", 0770, self, 0700, true},
        {"others may write", 0703, self, 0700, true},
        {"another user's, private", 0700, kOtherUser, 0700, true},
        {"another user's, readable", 0755, kOtherUser, 0700, true},
        {"the service's own, readable", 0755, self, 0755, false},
        {"the service's own, private", 0700, self, 0700, false},
    };
    for (const Case& c : cases)
    {
        if (c.owner != self && !qvostest::IsRoot())
        {
            continue;  // only root can give a folder to another user
        }
        TempDir dir;
        const std::string folder = dir / "quorvantis-rm";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700)) << c.name;
        qvostest::WriteText(folder + "/CheckResultStorage.json", "{}\n");
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode)) << c.name;
        ASSERT_EQ(0, ::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1))) << c.name;

        qvtesting::CapturingLogSink sink;
        {
            ScopedUmask open(0);
            EXPECT_EQ(qvstd::Utf8ToWide(folder + "/"),
                      qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(dir.Path() + "/")))
                << c.name;
        }
        EXPECT_EQ(c.expectedMode, PathModeOf(folder)) << c.name;
        EXPECT_EQ(self, StatOf(folder).st_uid) << c.name;
        EXPECT_EQ(c.takenBack, sink.Contains(qvstd::Utf8ToWide(folder))) << c.name << "\n" << sink.Dump();
        EXPECT_TRUE(boost::filesystem::exists(folder + "/CheckResultStorage.json")) << c.name;
    }
}

// Taking a folder back changes whatever the path leads to, so the path must
// be one nobody else can redirect: a symbolic link another user made could
// point at /tmp, /etc or that user's home, and a folder inside one another
// user may write can be swapped after any check. Such a store folder is
// refused and what the path leads to stays as it was. A link the service's
// own user or root made (an administrator who moved the folder) is followed,
// unless a folder on the way to it is one others may write, sticky or not.
void RefusesAPathAnotherUserCouldRedirect();
TEST(StorageDirectoryTest, APathAnotherUserCouldRedirectIsRefusedAndLeftAlone)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to give links and folders to another user";
    }
    if (!InPrivateTmp(RefusesAPathAnotherUserCouldRedirect))
    {
        GTEST_SKIP() << "needs a mount namespace for a /tmp that only root may write";
    }
}

void RefusesAPathAnotherUserCouldRedirect()
{
    const uid_t self = ::geteuid();
    struct Case
    {
        const char* name;
        mode_t parentMode;
        uid_t parentOwner;
        bool link;  // the store folder is a link to a folder elsewhere
        uid_t linkOwner;
        mode_t targetMode;
        uid_t targetOwner;
        bool used;
        mode_t expectedTargetMode;
        uid_t expectedTargetOwner;
    };
    const std::vector<Case> cases = {
        {"another user's link to a folder open to all", 0755, self, true, kOtherUser, 01777, self, false, 01777, self},
        {"another user's link to that user's folder", 0755, self, true, kOtherUser, 0755, kOtherUser, false, 0755,
         kOtherUser},
        {"the service's own link to its open folder", 0755, self, true, self, 0777, self, true, 0700, self},
        {"the service's own link in a folder anyone may write, sticky", 01777, self, true, self, 0777, self, false,
         0777, self},
        {"inside a folder another user owns", 0755, kOtherUser, false, 0, 0700, self, false, 0700, self},
        {"inside a folder anyone may write", 0777, self, false, 0, 0777, self, false, 0777, self},
        {"inside a folder anyone may write, sticky", 01777, self, false, 0, 0777, self, true, 0700, self},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        const std::string parent = dir / "data";
        const std::string folder = parent + "/quorvantis-rm";
        const std::string target = c.link ? dir / "elsewhere" : folder;
        ASSERT_EQ(0, ::mkdir(parent.c_str(), 0755)) << c.name;
        ASSERT_EQ(0, ::mkdir(target.c_str(), 0700)) << c.name;
        if (c.link)
        {
            ASSERT_EQ(0, ::symlink(target.c_str(), folder.c_str())) << c.name;
            ASSERT_EQ(0, ::lchown(folder.c_str(), c.linkOwner, static_cast<gid_t>(-1))) << c.name;
        }
        ASSERT_EQ(0, ::chmod(target.c_str(), c.targetMode)) << c.name;
        ASSERT_EQ(0, ::chown(target.c_str(), c.targetOwner, static_cast<gid_t>(-1))) << c.name;
        ASSERT_EQ(0, ::chmod(parent.c_str(), c.parentMode)) << c.name;
        ASSERT_EQ(0, ::chown(parent.c_str(), c.parentOwner, static_cast<gid_t>(-1))) << c.name;

        qvtesting::CapturingLogSink sink;
        bool used = false;
        try
        {
            qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(parent + "/"));
            used = true;
        }
        catch (const boost::filesystem::filesystem_error&)
        {
        }
        EXPECT_EQ(c.used, used) << c.name;
        EXPECT_EQ(c.expectedTargetMode, PathModeOf(target)) << c.name;
        EXPECT_EQ(c.expectedTargetOwner, StatOf(target).st_uid) << c.name;
        if (!c.used)
        {
            EXPECT_TRUE(sink.Contains(qvstd::Utf8ToWide(folder))) << c.name << "\n" << sink.Dump();
        }
    }
}

// Root's link leads into a folder anyone may write (a /tmp cleaned at boot),
// where another user put something of their own at its target before the
// service started: a link to their folder, or a folder. Nothing reached
// that way is taken back: the user's folder keeps its owner, its mode and
// its files' names, the user's link stays, and the store folder is refused
// and logged. With a folder of root's at the target the link is followed.
void RefusesWhatAnotherUserPutAtTheTargetOfRootsLink();
TEST(StorageDirectoryTest, AnotherUsersLinkAtTheTargetOfRootsLinkIsNotFollowed)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to plant as another user";
    }
    if (!InPrivateTmp(RefusesWhatAnotherUserPutAtTheTargetOfRootsLink))
    {
        GTEST_SKIP() << "needs a mount namespace for a /tmp that only root may write";
    }
}

void RefusesWhatAnotherUserPutAtTheTargetOfRootsLink()
{
    struct Case
    {
        const char* name;
        // Run as the other user; `target` is where root's link points,
        // `victim` that user's own folder.
        std::function<bool(const std::string& target, const std::string& victim)> plant;
        bool used;
    };
    const std::vector<Case> cases = {
        {"another user's link to their folder",
         [](const std::string& target, const std::string& victim) {
             return ::symlink(victim.c_str(), target.c_str()) == 0;
         },
         false},
        {"another user's link to a link of theirs to their folder",
         [](const std::string& target, const std::string& victim) {
             const std::string hop = victim + "-hop";
             return ::symlink(victim.c_str(), hop.c_str()) == 0 && ::symlink(hop.c_str(), target.c_str()) == 0;
         },
         false},
        {"another user's folder",
         [](const std::string& target, const std::string&) {
             return ::mkdir(target.c_str(), 0700) == 0 && ::chmod(target.c_str(), 0777) == 0;
         },
         false},
        {"nothing: root's own folder there", nullptr, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string data = dir / "data";
        const std::string open = dir / "open";
        const std::string target = open + "/quorvantis-rm";
        const std::string folder = data + "/quorvantis-rm";
        // The other user's own folder, in a folder of theirs.
        const std::string home = dir / "home";
        const std::string victim = home + "/victim";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(open.c_str(), 01777));
        ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, ::chown(home.c_str(), kOtherUser, kOtherUser));
        ASSERT_EQ(0, ::symlink(target.c_str(), folder.c_str()));
        if (c.plant)
        {
            ASSERT_TRUE(PlantAsOtherUser([&] {
                if (::mkdir(victim.c_str(), 0755) != 0)
                {
                    return false;
                }
                qvostest::WriteText(victim + "/notes", "the user's\n");
                return c.plant(target, victim);
            }));
        }
        else
        {
            ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
            ASSERT_EQ(0, ::chmod(target.c_str(), 0777));
        }

        qvtesting::CapturingLogSink sink;
        bool used = false;
        try
        {
            qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(data + "/"));
            used = true;
        }
        catch (const boost::filesystem::filesystem_error&)
        {
        }
        EXPECT_EQ(c.used, used);
        if (c.used)
        {
            EXPECT_EQ(0700u, PathModeOf(target));
            continue;
        }
        EXPECT_TRUE(sink.Contains(qvstd::Utf8ToWide(folder))) << sink.Dump();
        const struct stat atTarget = StatOf(target);
        EXPECT_EQ(kOtherUser, atTarget.st_uid);
        if (S_ISDIR(atTarget.st_mode))
        {
            EXPECT_EQ(0777u, atTarget.st_mode & 07777);
        }
        else
        {
            EXPECT_TRUE(S_ISLNK(atTarget.st_mode));
        }
        EXPECT_EQ(kOtherUser, StatOf(victim).st_uid);
        EXPECT_EQ(0755u, PathModeOf(victim));
        EXPECT_EQ("the user's\n", qvostest::ReadText(victim + "/notes"));
        EXPECT_EQ(1, std::distance(boost::filesystem::directory_iterator(victim), {}));
    }
}

// While the folder was open, another user put things in it: a store file to
// be read as ours, a lock file they hold so that no instance starts, links
// out of the folder, a FIFO, a folder. Taking the folder back keeps only the
// service's own regular files with one link; the rest is moved aside or
// removed and logged, and the lock can be taken.
TEST(StorageDirectoryTest, WhatAnotherUserPlantedInAFolderTakenBackIsSetAside)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to plant as another user";
    }
    TempDir dir;
    const std::string folder = dir / "quorvantis-rm";
    const std::string victim = dir / "root-only";
    qvostest::WriteText(victim, "root's\n");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    qvostest::WriteText(folder + "/NetworkNodeStorage.json", "{ \"ours\" : 1 }\n");
    qvostest::WriteText(folder + "/AssetTrackingStorage.json", "{}\n");
    ASSERT_EQ(0, ::link((folder + "/AssetTrackingStorage.json").c_str(), (dir / "second-name").c_str()));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));

    int ready[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    std::string lockWhilePlanterHolds;
    qvtesting::CapturingLogSink sink;
    const qvostest::ChildResult planter = qvostest::RunInChild(
        [&](int) {
            if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            {
                return 2;
            }
            qvostest::WriteText(folder + "/CheckResultStorage.json", "{ \"planted\" : 1 }\n");
            qvostest::WriteText(folder + "/" + std::string(255, 'n'), "as long a name as there can be\n");
            const int lockFd = ::open((folder + "/PelmoraMonitoring.lock").c_str(), O_RDWR | O_CREAT, 0644);
            if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0 ||
                ::symlink(victim.c_str(), (folder + "/CheckResultStorage.json.tmp.1.1").c_str()) != 0 ||
                ::mkfifo((folder + "/StatisticsStorage.json").c_str(), 0666) != 0 ||
                ::mkdir((folder + "/sub").c_str(), 0777) != 0)
            {
                return 3;
            }
            (void)!::write(ready[1], "r", 1);
            char byte = 0;
            (void)!::read(release[0], &byte, 1);
            return 0;
        },
        [&](pid_t) {
            ::close(ready[1]);
            char byte = 0;
            if (::read(ready[0], &byte, 1) == 1)
            {
                try
                {
                    qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(dir.Path() + "/"));
                    qvfileutils::InstanceLock::Refusal refusal;
                    const auto lock =
                        qvfileutils::InstanceLock::TryAcquire(folder + "/PelmoraMonitoring.lock", refusal);
                    lockWhilePlanterHolds = lock ? "acquired" : "refused " + std::to_string(refusal.errorNumber);
                }
                catch (const std::exception& e)
                {
                    lockWhilePlanterHolds = e.what();
                }
            }
            (void)!::write(release[1], "r", 1);
        });
    for (const int fd : {ready[0], release[0], release[1]})
    {
        ::close(fd);
    }
    ASSERT_TRUE(planter.Exited(0)) << planter.Describe();
    EXPECT_EQ("acquired", lockWhilePlanterHolds);

    EXPECT_EQ(0700u, PathModeOf(folder));
    EXPECT_EQ("{ \"ours\" : 1 }\n", qvostest::ReadText(folder + "/NetworkNodeStorage.json"));
    EXPECT_EQ("root's\n", qvostest::ReadText(victim));
    std::vector<std::string> planted;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (name.find(".planted-") != std::string::npos)
        {
            planted.push_back(name.substr(0, name.find(".planted-")));
        }
    }
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ((std::vector<std::string>{"AssetTrackingStorage.json", "CheckResultStorage.json",
                                        "PelmoraMonitoring.lock", std::string(200, 'n'), "sub"}),
              planted);
    for (const char* removed :
         {"CheckResultStorage.json.tmp.1.1", "StatisticsStorage.json", "AssetTrackingStorage.json"})
    {
        EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(folder + "/" + removed))) << removed;
    }
    // The store file read from now on is the service's own, or none.
    EXPECT_FALSE(boost::filesystem::exists(folder + "/CheckResultStorage.json"));
    EXPECT_TRUE(sink.Contains(L"moved aside")) << sink.Dump();
    EXPECT_TRUE(sink.Contains(L"removed")) << sink.Dump();
}

// Nothing is made inside a folder another user could change: the folder they
// could swap or pre-create would be the one the stores use.
TEST(StorageDirectoryTest, NothingIsCreatedInAFolderAnotherUserCouldChange)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    struct Case
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* below;
    };
    const std::vector<Case> cases = {
        {"open to all", 0777, 0, ""},
        {"group may write", 0775, 0, ""},
        {"another user's", 0755, kOtherUser, ""},
        {"open to all, parents missing too", 0777, 0, "var/opt/"},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        const std::string open = dir / "open";
        ASSERT_EQ(0, ::mkdir(open.c_str(), 0700)) << c.name;
        ASSERT_EQ(0, ::chmod(open.c_str(), c.mode)) << c.name;
        ASSERT_EQ(0, ::chown(open.c_str(), c.owner, static_cast<gid_t>(-1))) << c.name;
        qvtesting::CapturingLogSink sink;
        EXPECT_THROW(qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(open + "/" + c.below)),
                     boost::filesystem::filesystem_error)
            << c.name;
        EXPECT_TRUE(boost::filesystem::is_empty(open)) << c.name;
        EXPECT_TRUE(sink.Contains(qvstd::Utf8ToWide(open))) << c.name << "\n" << sink.Dump();
    }
}

// The owner expected is the process's effective user: a service that runs
// as another user cannot take back root's folder and must not use it.
TEST(StorageDirectoryTest, AFolderThatCannotBeTakenBackIsRefused)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    TempDir dir;
    const std::string folder = dir / "quorvantis-rm";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
        {
            return 3;
        }
        qvtesting::CapturingLogSink sink;
        try
        {
            qvfileutils::GetStorageDirectory(qvstd::Utf8ToWide(dir.Path() + "/"));
            qvostest::Report(reportFd, "used");
        }
        catch (const boost::filesystem::filesystem_error&)
        {
            qvostest::Report(reportFd, "refused");
        }
        qvostest::Report(reportFd, sink.Contains(qvstd::Utf8ToWide(folder)) ? " logged" : " silent");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("refused logged", child.report);
    EXPECT_EQ(0755u, PathModeOf(folder));
    EXPECT_EQ(0u, StatOf(folder).st_uid);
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
