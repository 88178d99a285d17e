/*
 * Runs the watcher against real temporary folders and the kernel's inotify: a watch is added by
 * path, a change is waited for, and the events are then read with the path they belong to. The
 * other tests cover timeouts, repeated and failed watches, and descriptor 0.
 */
#include "foundation/qvsystem/INotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvsystem::INotify;

TEST(INotify, ReportsCreatedFilesWithTheWatchedPath)
{
    qvostest::TempDir dir;
    INotify watcher;
    ASSERT_TRUE(watcher.IsOpen());
    ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE | IN_DELETE));
    EXPECT_TRUE(watcher.IsWatched(dir.Path()));
    // Paths are matched as text, so a trailing slash makes another path.
    EXPECT_FALSE(watcher.IsWatched(dir.Path() + "/"));

    qvostest::WriteText(dir / "X0", "");
    ASSERT_TRUE(watcher.WaitForEvents(10'000'000));
    std::vector<INotify::Event> events;
    ASSERT_TRUE(watcher.ReadEvents(events));
    // Must stop the test here, since events[0] does not exist in an empty vector.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].mask & IN_CREATE);
    EXPECT_EQ(events[0].name, "X0");
    EXPECT_EQ(events[0].path, dir.Path());
}

TEST(INotify, WaitTimesOutWithoutEvents)
{
    qvostest::TempDir dir;
    INotify watcher;
    ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
    EXPECT_FALSE(watcher.WaitForEvents(1000));
}

TEST(INotify, AddingTheSamePathTwiceKeepsOneWatch)
{
    qvostest::TempDir dir;
    INotify watcher;
    ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
    ASSERT_TRUE(watcher.AddWatch(dir.Path(), IN_DELETE));
    EXPECT_TRUE(watcher.RemoveWatch(dir.Path()));
    EXPECT_FALSE(watcher.IsWatched(dir.Path()));
    EXPECT_FALSE(watcher.RemoveWatch(dir.Path())) << "a second watch was left behind";
}

TEST(INotify, AddWatchOfAMissingPathFails)
{
    qvostest::TempDir dir;
    INotify watcher;
    EXPECT_FALSE(watcher.AddWatch(dir / "missing", IN_CREATE));
    EXPECT_FALSE(watcher.IsWatched(dir / "missing"));
}

TEST(INotify, DescriptorZeroIsAnOpenWatcher)
{
    // A daemon closes its standard input, so the kernel may hand out 0.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    {
        // The kernel gives out the lowest free descriptor, so the watcher gets 0; the folder is
        // made after it so as not to take that number.
        INotify watcher;
        EXPECT_TRUE(watcher.IsOpen());
        qvostest::TempDir dir;
        EXPECT_TRUE(watcher.AddWatch(dir.Path(), IN_CREATE));
        EXPECT_EQ(::fcntl(0, F_GETFD), FD_CLOEXEC) << "the watcher holds descriptor 0 close-on-exec";
    }
    // The watcher's destructor has run by now, and fcntl gives -1 for a descriptor that is not
    // open.
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 was not closed";
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
}

}  // namespace
