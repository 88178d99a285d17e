/*
 * Checks the lookup of accounts, switching to another user and back, the environment of a user,
 * and locale names. Ids() puts the six ids of the calling thread into one text, which tests
 * compare before, during and after a switch. A switch that cannot be undone or that reaches beyond
 * one thread runs in a child process, which hands back its exit status and a report text. The
 * tests of CreatedUserTest share one account made for them and are skipped where none can be
 * created.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/Locale.h"
#include "foundation/qvsystem/ScopedUserSwitch.h"
#include "foundation/qvsystem/SysUser.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::ChildResult;
using qvostest::Report;
using qvostest::RunInChild;
using qvostest::TempDir;
using qvostest::TestUser;
using qvsystem::ScopedUserSwitch;
using qvsystem::SysUser;
namespace UserSwitch = qvsystem::UserSwitch;

// Gives real/effective/saved for both kinds, such as "uid 0/1001/0 gid 0/0/0". Linux keeps these
// ids per thread and the system calls answer for the calling one, so a switch in one thread only
// shows there.
std::string Ids()
{
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    ::syscall(SYS_getresuid, &ru, &eu, &su);
    ::syscall(SYS_getresgid, &rg, &eg, &sg);
    return "uid " + std::to_string(ru) + "/" + std::to_string(eu) + "/" + std::to_string(su) + " gid " +
           std::to_string(rg) + "/" + std::to_string(eg) + "/" + std::to_string(sg);
}

// A uid with no account on this machine.
std::int32_t UnusedUid(std::int32_t from)
{
    // Only the null check matters, so it does no harm that getpwuid reuses its buffer on the next
    // call.
    for (std::int32_t uid = from;; ++uid)
    {
        if (::getpwuid(static_cast<uid_t>(uid)) == nullptr)
        {
            return uid;
        }
    }
}

TEST(SysUserTest, RootAccountIsLookedUp)
{
    const SysUser root(0);
    EXPECT_EQ("root", root.GetName());
    EXPECT_EQ(0, root.GetUid());
    EXPECT_EQ(0, root.GetGid());
    EXPECT_EQ("/root", root.GetHomeDirectory());
    // Shell and gecos differ between systems, so the expected text below takes them from the
    // object, while name, ids and home are fixed for root.
    EXPECT_FALSE(root.GetShell().empty());
    EXPECT_TRUE(root.IsValid());
    EXPECT_TRUE(root.IsComplete());
    EXPECT_EQ(L"SysUser: root [uid=0, gid=0 home=/root gecos=" + qvstd::Utf8ToWide(root.GetGecos()) + L" shell=" +
                  qvstd::Utf8ToWide(root.GetShell()) + L"]",
              root.ToString());

    // A given gid replaces the account's.
    EXPECT_EQ(5, SysUser(0, 5).GetGid());
    // Equality takes the gid into account: the same uid with gid 5 is a different user.
    EXPECT_EQ(root, SysUser(0));
    EXPECT_NE(root, SysUser(0, 5));
}

TEST(SysUserTest, DefaultAndInvalidUsers)
{
    // -1 marks an id that is not set, for uid and gid alike.
    const SysUser none;
    EXPECT_EQ(-1, none.GetUid());
    EXPECT_EQ(-1, none.GetGid());
    EXPECT_EQ("", none.GetName());
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.HasGid());

    const SysUser invalid = SysUser::Invalid();
    // Having a name does not make a user valid; the uid of -1 decides.
    EXPECT_EQ("INVALID_USER", invalid.GetName());
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_EQ(L"SysUser: INVALID_USER [uid=-1, gid=-1 home= gecos= shell=]", invalid.ToString());

    // The missing gid is not looked up here, although the account has one. A uid is enough for
    // IsValid, while IsComplete needs the gid too.
    SysUser partial = SysUser::FromIds(0, -1);
    EXPECT_TRUE(partial.IsValid());
    EXPECT_FALSE(partial.IsComplete());
    partial.SetGid(0);
    EXPECT_TRUE(partial.IsComplete());
}

TEST(SysUserTest, UnknownUidOfAnotherUserHasNoNameAndIsLogged)
{
    // Starting above the own uid matters: for the process's own uid the environment would be
    // consulted, which the next test covers.
    const std::int32_t uid = UnusedUid(static_cast<std::int32_t>(::getuid()) + 40000);
    qvtesting::CapturingLogSink sink;
    const SysUser user(uid);
    EXPECT_EQ(uid, user.GetUid());
    EXPECT_EQ("", user.GetName());
    // Error 0 means that the lookup itself worked and found no account.
    EXPECT_TRUE(sink.Contains(
        400, L"SysUser::GetPasswdFromName: getpwuid_r failed for '" + std::to_wstring(uid) + L"' (error=0)"))
        << sink.Dump();
    // The environment describes the user of this process, so it is refused for another uid. The
    // message names the wanted uid and then the real one.
    EXPECT_TRUE(sink.Contains(400, L"SysUser::AssignFromEnvironment failed '" + std::to_wstring(uid) + L"', '" +
                                       std::to_wstring(::getuid()) + L"')'"))
        << sink.Dump();
}

TEST(SysUserTest, UnknownUidOfTheProcessItselfTakesNameHomeAndShellFromTheEnvironment)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to run a child under a uid without an account";
    }
    const std::int32_t uid = UnusedUid(54321);
    struct Case
    {
        const char* user;
        const char* username;
        const char* name;
    };
    // USER or USERNAME alone is enough, but if both are set they must agree. If they differ or
    // both are missing, name, home and shell all stay empty.
    const Case cases[] = {
        {"ghost", nullptr, "ghost"}, {nullptr, "ghost", "ghost"}, {"ghost", "ghost", "ghost"},
        {"ghost", "other", ""},      {nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.user ? c.user : "-") + "/" + (c.username ? c.username : "-"));
        // Both the environment and the uid are changed in a child, so the next case starts from an
        // untouched parent.
        const ChildResult child = RunInChild([&](int reportFd) {
            // The child inherits the parent's variables, so one that the case leaves out has to be
            // removed.
            c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
            c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
            ::setenv("HOME", "/home/ghost", 1);
            ::setenv("SHELL", "/bin/ghostsh", 1);
            // Comes after the variables are set and before the lookup, which must find the process
            // running under the unknown uid.
            if (::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)
            {
                return 3;
            }
            // The sink has to live in the child, where the messages arise. The parent learns their
            // number through the report.
            qvtesting::CapturingLogSink sink;
            const SysUser user(uid);
            Report(reportFd, user.GetName() + "|" + user.GetHomeDirectory() + "|" + user.GetShell() + "|" +
                                 std::to_string(sink.Count(L"AssignFromEnvironment failed")));
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << child.Describe();
        // The fields are name, home, shell and the number of failures:
        // "ghost|/home/ghost|/bin/ghostsh|0" on success, "|||1" otherwise.
        const std::string expected = *c.name != '\0' ? std::string(c.name) + "|/home/ghost|/bin/ghostsh|0" : "|||1";
        EXPECT_EQ(expected, child.report);
    }
}

// One account and its home directory serve the whole suite, so a test must leave them as it found
// them.
class CreatedUserTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Leaves user_ null, which SetUp takes as the sign to skip.
        if (!TestUser::CanCreate())
        {
            return;
        }
        dir_ = new TempDir();
        // The home lies inside dir_, so the directory is made first and, in TearDownTestSuite,
        // deleted last.
        user_ = new TestUser(*dir_ / "home");
    }
    static void TearDownTestSuite()
    {
        // Deleting null is allowed, so this also works when no account was created.
        delete user_;
        user_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the tests may use user_ without
        // checking it.
        if (user_ == nullptr)
        {
            GTEST_SKIP() << "needs root and useradd to create an account";
        }
    }

    // Static because a new fixture object is made for each test, while these two must last for the
    // suite.
    static TempDir* dir_;
    static TestUser* user_;
};

TempDir* CreatedUserTest::dir_ = nullptr;
TestUser* CreatedUserTest::user_ = nullptr;

TEST_F(CreatedUserTest, AccountIsLookedUp)
{
    // Only the uid is handed over; the rest must come from the account database.
    const SysUser user(static_cast<std::int32_t>(user_->Uid()));
    EXPECT_EQ(user_->Name(), user.GetName());
    EXPECT_EQ(static_cast<std::int32_t>(user_->Gid()), user.GetGid());
    EXPECT_EQ(user_->Home(), user.GetHomeDirectory());
    EXPECT_EQ("Os Test", user.GetGecos());
    EXPECT_EQ("/bin/sh", user.GetShell());
}

TEST_F(CreatedUserTest, ScopedSwitchOfTheEffectiveUidChangesOnlyTheCallingThread)
{
    const SysUser user(static_cast<std::int32_t>(user_->Uid()));
    const std::string rootIds = Ids();

    // phase passes control back and forth: 1 means the worker has switched, 2 that the main thread
    // has taken its ids, 3 that the worker is back. The texts are written under the same mutex.
    std::mutex mutex;
    std::condition_variable changed;
    int phase = 0;
    std::string inThread;
    std::string mainWhileSwitched;
    bool restored = false;

    std::thread worker([&] {
        {
            // Declared before the lock, so it is destroyed after it, and its destructor runs with
            // the mutex released.
            ScopedUserSwitch scoped(user, UserSwitch::ThreadEffectiveUid);
            std::unique_lock lock(mutex);
            inThread = std::to_string(scoped.GetResult()) + " " + Ids();
            phase = 1;
            changed.notify_all();
            // Waiting releases the mutex, so the main thread can look at its own ids while this
            // thread is still switched.
            changed.wait(lock, [&] { return phase == 2; });
            // Restores by hand, ahead of the destructor. The ids taken after the block show that
            // the destructor then changes nothing more.
            restored = scoped.Restore();
        }
        std::lock_guard lock(mutex);
        inThread += " -> " + Ids();
        phase = 3;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return phase == 1; });
        mainWhileSwitched = Ids();
        phase = 2;
        changed.notify_all();
        changed.wait(lock, [&] { return phase == 3; });
    }
    worker.join();

    const std::string uid = std::to_string(user_->Uid());
    // With uid 1001 this reads "0 uid 0/1001/0 gid 0/0/0", followed by the ids from before. The
    // real and saved uid remain 0, which is what permits the way back.
    EXPECT_EQ("0 uid 0/" + uid + "/0 gid 0/0/0 -> " + rootIds, inThread);
    // The C library's setresuid would change all threads of the process, so this fails if the
    // switch goes that way.
    EXPECT_EQ(rootIds, mainWhileSwitched);
    EXPECT_TRUE(restored);
    EXPECT_EQ(rootIds, Ids());
}

TEST_F(CreatedUserTest, SwitchForGoodChangesEveryIdAndTheGroups)
{
    const SysUser user(static_cast<std::int32_t>(user_->Uid()));
    const ChildResult child = RunInChild([&](int reportFd) {
        // Replaces real, effective and saved ids and the supplementary groups, so it cannot be
        // undone in this process.
        const auto result = user.SwitchTo(UserSwitch::Everything);
        gid_t groups[64];
        // With more than 64 groups the result is -1, the loop does not run, and the comparison
        // fails on the empty list.
        const int count = ::getgroups(64, groups);
        std::string groupText;
        for (int i = 0; i < count; ++i)
        {
            groupText += " " + std::to_string(groups[i]);
        }
        Report(reportFd, std::to_string(result) + " " + Ids() + " groups" + groupText + "\n");
        // No way back to root now: the real uid fails first, then the
        // effective uid and gid together.
        Report(reportFd, std::to_string(SysUser(0).SwitchTo(UserSwitch::Real | UserSwitch::Uid)) + " ");
        Report(reportFd, std::to_string(SysUser::FromIds(0, 0).SwitchTo(UserSwitch::Effective | UserSwitch::Uid |
                                                                        UserSwitch::Gid)));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    const std::string uid = std::to_string(user_->Uid());
    const std::string gid = std::to_string(user_->Gid());
    // The group list must hold the user's own group alone; a group left over from root would show
    // up here. 10 and 25 are the results of the two refused switches back.
    EXPECT_EQ(
        "0 uid " + uid + "/" + uid + "/" + uid + " gid " + gid + "/" + gid + "/" + gid + " groups " + gid + "\n10 25",
        child.report);
}

TEST_F(CreatedUserTest, ScopedSwitchOfRealAndEffectiveIdsIsRestored)
{
    const SysUser user(static_cast<std::int32_t>(user_->Uid()));
    const ChildResult child = RunInChild([&](int reportFd) {
        const std::string before = Ids();
        {
            // The saved ids are not among the flags and remain 0, as the expected text shows.
            // Without them the process could not return to root.
            ScopedUserSwitch scoped(user, UserSwitch::Effective | UserSwitch::Real | UserSwitch::Uid | UserSwitch::Gid);
            Report(reportFd, std::to_string(scoped.GetResult()) + " " + Ids() + "\n");
        }
        // The scope has ended, so the destructor has restored the ids. A true comparison is
        // reported as "1".
        Report(reportFd, std::to_string(Ids() == before));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    const std::string uid = std::to_string(user_->Uid());
    const std::string gid = std::to_string(user_->Gid());
    EXPECT_EQ("0 uid " + uid + "/" + uid + "/0 gid " + gid + "/" + gid + "/0\n1", child.report);
}

TEST_F(CreatedUserTest, UserEnvironmentComesFromTheLoginShell)
{
    if (!qvostest::CommandExists("/bin/su"))
    {
        GTEST_SKIP() << "no /bin/su";
    }
    const SysUser user(static_cast<std::int32_t>(user_->Uid()));
    const qvsystem::Environment environment = qvsystem::GetUserEnvironment(user);
    EXPECT_EQ(user_->Home(), environment.Get("HOME"));
    EXPECT_EQ(user_->Name(), environment.Get("USER"));
    // The shell sets "_" itself to the command it runs, so it does not belong to the user's
    // environment.
    EXPECT_FALSE(environment.Contains("_"));
}

TEST(UserEnvironmentTest, OwnUserGetsTheProcessEnvironmentAndOthersNothingWithoutRoot)
{
    ::setenv("QVOS_MARKER", "present", 1);
    // The own user is recognised by the effective uid; the gid of 0 need not match the process's.
    const SysUser self = SysUser::FromIds(static_cast<std::int32_t>(::geteuid()), 0);
    EXPECT_EQ("present", qvsystem::GetUserEnvironment(self).Get("QVOS_MARKER"));
    ::unsetenv("QVOS_MARKER");

    if (!qvostest::IsRoot())
    {
        // Without root nobody can log in as another user, and the result is an empty environment
        // rather than the own one.
        EXPECT_TRUE(qvsystem::GetUserEnvironment(SysUser(0)).IsEmpty());
        return;
    }
    // As root the request would be allowed, so a child first becomes an ordinary user and then
    // asks for root's environment.
    const ChildResult child = RunInChild([](int reportFd) {
        if (::setresuid(65534, 65534, 65534) != 0)
        {
            return 3;
        }
        Report(reportFd, std::to_string(qvsystem::GetUserEnvironment(SysUser(0)).Size()));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("0", child.report);
}

TEST(ScopedUserSwitchTest, IncompleteUserIsNotSwitchedTo)
{
    const std::string before = Ids();
    // The gid of -1 makes the user incomplete, and that is refused even though this switch
    // concerns the uid alone. The refusal has result 9 and comes before an id is changed, so the
    // test works without root.
    ScopedUserSwitch scoped(SysUser::FromIds(12345, -1), UserSwitch::ThreadEffectiveUid);
    EXPECT_EQ(9, scoped.GetResult());
    EXPECT_FALSE(scoped.Succeeded());
    EXPECT_EQ(before, Ids());
    // With nothing switched there is nothing to undo, and that counts as success.
    EXPECT_TRUE(scoped.Restore());
    EXPECT_EQ(before, Ids());
}

TEST(LocaleTest, NameComesFromTheFirstNonEmptyVariable)
{
    struct Case
    {
        const char* ctype;
        const char* all;
        const char* lang;
        const char* name;
    };
    // The variables are asked in the order LC_CTYPE, LC_ALL, LANG. An empty one is passed over
    // like a missing one, and "C" is the answer when none is left.
    const Case cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
        {"", "fr_FR.UTF-8", "en_US.UTF-8", "fr_FR.UTF-8"},
        {nullptr, "", "en_US.UTF-8", "en_US.UTF-8"},
        {nullptr, nullptr, "en_US.UTF-8", "en_US.UTF-8"},
        {"", "", "", "C"},
        {nullptr, nullptr, nullptr, "C"},
    };
    for (const Case& c : cases)
    {
        qvsystem::Environment environment;
        // A null pointer leaves the variable out altogether, which is a different case from
        // setting it to an empty text.
        if (c.ctype)
            environment["LC_CTYPE"] = c.ctype;
        if (c.all)
            environment["LC_ALL"] = c.all;
        if (c.lang)
            environment["LANG"] = c.lang;
        EXPECT_EQ(c.name, qvsystem::GetCurrentLocaleName(environment))
            << (c.ctype ? c.ctype : "-") << "/" << (c.all ? c.all : "-") << "/" << (c.lang ? c.lang : "-");
    }

    // The process environment, in a child so no other thread reads it while
    // it changes.
    const ChildResult child = RunInChild([](int reportFd) {
        ::setenv("LC_CTYPE", "", 1);
        ::setenv("LC_ALL", "pt_BR.ISO-8859-1", 1);
        // Without an argument the process environment is read. An inherited LANG does no harm,
        // because LC_ALL is asked before it.
        Report(reportFd, qvsystem::GetCurrentLocaleName());
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("pt_BR.ISO-8859-1", child.report);
}

TEST(LocaleTest, LanguageAndTerritory)
{
    struct Case
    {
        const char* locale;
        const char* language;
        const char* territory;
    };
    // The language ends at the first underscore, dot or hyphen. A territory follows only an
    // underscore, so zh-CN has none, and it ends at a dot, an at sign or a hyphen: en_GB-x gives
    // GB. Either part may be empty.
    const Case cases[] = {
        {"en_US.UTF-8", "en", "US"}, {"C", "C", ""},         {"de_DE", "de", "DE"},
        {"sr_RS@latin", "sr", "RS"}, {"fr.UTF-8", "fr", ""}, {"zh-CN", "zh", ""},
        {"en_GB-x", "en", "GB"},     {"", "", ""},           {"_US", "", "US"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.language, qvsystem::GetLocaleLanguage(c.locale)) << c.locale;
        EXPECT_EQ(c.territory, qvsystem::GetLocaleTerritory(c.locale)) << c.locale;
    }
}

}  // namespace
