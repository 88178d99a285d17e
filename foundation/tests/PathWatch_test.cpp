#include "foundation/qvfileutils/PathWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvfileutils::PathWatch;
using Change = PathWatch::Change;

// A listening socket bound in the folder keeps the folder's inode alive
// after it was removed: no delete-self comes, as with a running X server.
int BindSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until a notice of `change` came (or the generous bound passed);
// returns everything read.
std::vector<PathWatch::Notice> ReadUntil(PathWatch& watch, Change change)
{
    std::vector<PathWatch::Notice> notices;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end)
    {
        watch.Read(notices);
        for (const auto& notice : notices)
        {
            if (notice.change == change)
            {
                return notices;
            }
        }
        pollfd entry{watch.Descriptor(), POLLIN, 0};
        ::poll(&entry, 1, 100);
    }
    return notices;
}

bool Has(const std::vector<PathWatch::Notice>& notices, Change change, const std::string& name = {})
{
    for (const auto& notice : notices)
    {
        if (notice.change == change && (name.empty() || notice.name == name))
        {
            return true;
        }
    }
    return false;
}

// The kinds of things the service watches: a folder it lists (the X socket
// folder) and a file it reads (a device, an attribute).
struct Kind
{
    const char* what;
    std::uint32_t mask;
    std::function<void(const std::string&)> make;
    // Makes an event of the thing; the name of the event's entry, if any.
    std::function<std::string(const std::string&, int)> touch;
};

const Kind kKinds[] = {
    {"folder", IN_CREATE | IN_DELETE, [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
     [](const std::string& path, int round) {
         const std::string name = "f" + std::to_string(round);
         qvostest::WriteText(path + "/" + name, "");
         return name;
     }},
    {"file", IN_MODIFY | IN_CLOSE_WRITE, [](const std::string& path) { qvostest::WriteText(path, "0"); },
     [](const std::string& path, int round) {
         // Appended, not rewritten: a truncation makes some file systems
         // write the file out, which the overflow's many rounds would wait on.
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         const std::string text = std::to_string(round);
         EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
         ::close(fd);
         return std::string();
     }},
};

// Every change of what the path names, for each kind: the watch says what
// happened and then follows the thing the path names now.
TEST(PathWatch, FollowsThePathThroughEveryChangeOfWhatItNames)
{
    struct Case
    {
        const char* what;
        // Changes the thing at `path`; `spare` is a free path beside it.
        std::function<void(const Kind&, const std::string& path, const std::string& spare)> change;
        // The notice it gives; the path names a watched thing afterwards.
        Change expected;
        bool presentAfter;
    };
    const Case cases[] = {
        {"removed",
         [](const Kind&, const std::string& path, const std::string&) {
             ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
         },
         Change::Gone, false},
        {"removed and made again",
         [](const Kind& kind, const std::string& path, const std::string&) {
             ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
             kind.make(path);
         },
         Change::Back, true},
        {"renamed away",
         [](const Kind&, const std::string& path, const std::string& spare) {
             ASSERT_EQ(::rename(path.c_str(), spare.c_str()), 0);
         },
         Change::Gone, false},
        {"replaced by a link",
         [](const Kind& kind, const std::string& path, const std::string& spare) {
             kind.make(spare);
             ASSERT_EQ(::rename(path.c_str(), (spare + ".old").c_str()), 0);
             ASSERT_EQ(::symlink(spare.c_str(), path.c_str()), 0);
         },
         Change::Back, true},
        {"queue overflow",
         [](const Kind& kind, const std::string& path, const std::string&) {
             // Nobody reads meanwhile: more events than the queue holds.
             const int limit = std::stoi(qvostest::ReadText("/proc/sys/fs/inotify/max_queued_events"));
             for (int round = 0; round <= limit + 16; ++round)
             {
                 const std::string name = kind.touch(path, round);
                 if (!name.empty())
                 {
                     ::unlink((path + "/" + name).c_str());
                 }
             }
         },
         Change::Overflow, true},
    };
    for (const Kind& kind : kKinds)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(kind.what) + ": " + c.what);
            qvostest::TempDir dir;
            const std::string path = dir / "thing";
            kind.make(path);
            // A folder with a socket bound in it, as the X socket folder.
            const int socket = kind.mask & IN_CREATE ? BindSocket(path + "/X0") : -1;
            PathWatch watch;
            ASSERT_TRUE(watch.IsOpen());
            const std::size_t index = watch.Add(path, kind.mask);
            std::vector<PathWatch::Notice> notices;
            watch.Refresh(notices);
            EXPECT_TRUE(notices.empty()) << "the first look tells nothing";
            ASSERT_TRUE(watch.IsWatched(index));
            const std::string first = kind.touch(path, 1);
            EXPECT_TRUE(Has(ReadUntil(watch, Change::Event), Change::Event, first));

            c.change(kind, path, dir / "spare");
            notices = ReadUntil(watch, c.expected);
            EXPECT_TRUE(Has(notices, c.expected));
            EXPECT_EQ(watch.IsPresent(index), c.presentAfter);
            EXPECT_TRUE(watch.IsWatched(index)) << "its coming or its changes are watched";
            if (!c.presentAfter)
            {
                // The thing comes back: told, and followed.
                kind.make(path);
                EXPECT_TRUE(Has(ReadUntil(watch, Change::Back), Change::Back));
                EXPECT_TRUE(watch.IsPresent(index));
            }
            // The thing the path names now is the one watched.
            const std::string later = kind.touch(path, 2);
            EXPECT_TRUE(Has(ReadUntil(watch, Change::Event), Change::Event, later));
            if (socket >= 0)
            {
                ::close(socket);
            }
        }
    }
}

// A link's target that is replaced behind the link: the path names another
// thing.
TEST(PathWatch, LinkTargetReplacedIsAnotherThing)
{
    qvostest::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
    PathWatch watch;
    const std::size_t index = watch.Add(dir / "link", IN_CREATE);
    std::vector<PathWatch::Notice> notices;
    watch.Refresh(notices);
    ASSERT_TRUE(watch.IsWatched(index));
    ASSERT_EQ(std::system(("rm -rf '" + dir / "a" + "'").c_str()), 0);
    EXPECT_TRUE(Has(ReadUntil(watch, Change::Gone), Change::Gone));
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    EXPECT_TRUE(Has(ReadUntil(watch, Change::Back), Change::Back));
    qvostest::WriteText(dir / "a/new", "");
    EXPECT_TRUE(Has(ReadUntil(watch, Change::Event), Change::Event, "new"));
}

// Where the folder of the path is missing, nothing can tell its coming:
// the caller looks on a timer, and Refresh tells what it finds.
TEST(PathWatch, MissingFolderIsLookedAtByRefresh)
{
    qvostest::TempDir dir;
    PathWatch watch;
    const std::size_t index = watch.Add(dir / "later/thing", IN_MODIFY);
    std::vector<PathWatch::Notice> notices;
    watch.Refresh(notices);
    EXPECT_FALSE(watch.IsWatched(index));
    EXPECT_FALSE(watch.IsPresent(index));
    ASSERT_EQ(::mkdir((dir / "later").c_str(), 0755), 0);
    qvostest::WriteText(dir / "later/thing", "");
    watch.Refresh(notices);
    EXPECT_TRUE(Has(notices, Change::Back));
    EXPECT_TRUE(watch.IsWatched(index));
}

TEST(PathWatch, DescriptorsAreCloseOnExecAlsoAtZero)
{
    // A daemon closes its standard input, so the kernel may hand out 0.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    {
        PathWatch watch;
        EXPECT_TRUE(watch.IsOpen());
        EXPECT_EQ(::fcntl(0, F_GETFD), FD_CLOEXEC) << "descriptor 0 is held close-on-exec";
        EXPECT_EQ(::fcntl(watch.Descriptor(), F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 was not closed";
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
}

}  // namespace
