/*
 * Checks FileManager and its neighbours, the bounded file readers, the lock query, the user
 * folders and the program launcher, against real files in temporary folders. Many tests run as a
 * sequence in which one step sets up the files for the next, so their order matters. Failures are
 * checked twice: by the return value or errno, and by the line that reaches a CapturingLogSink,
 * which has to exist before the failing call. Steps that change the user id or the environment run
 * in a forked child, which reports its findings back as text for the parent to compare.
 */
#include "foundation/qvclientbase/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvfileutils/SysUserPaths.h"
#include "foundation/qvhelper/XdgOpen.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

namespace fs = boost::filesystem;
using qvclientbase::FileManager;
using qvostest::ReadText;
using qvostest::TempDir;
using qvostest::WriteText;

// Log lines are wide strings, so the UTF-8 paths of the tests need converting before they can be
// compared with them.
std::wstring W(const std::string& text)
{
    return qvstd::Utf8ToWide(text);
}

// Folders are listed in no fixed order, so the names are sorted to make the comparison stable.
std::vector<std::string> Names(const std::vector<fs::path>& paths)
{
    std::vector<std::string> names;
    for (const fs::path& path : paths)
    {
        names.push_back(path.filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileManagerTest, PathTextOperations)
{
    FileManager manager;
    struct Case
    {
        const char* path;
        const wchar_t* parent;
        const wchar_t* fileName;
    };
    // The parent keeps its closing separator. A slash takes precedence over a backslash:
    // "mixed\a/b\c" splits at the slash and leaves "b\c" as the name. Without any separator both
    // results are the whole text.
    const Case cases[] = {
        {"/var/log/x.log", L"/var/log/", L"x.log"},
        {"x.log", L"x.log", L"x.log"},
        {"dir\\sub\\f.txt", L"dir\\sub\\", L"f.txt"},
        {"mixed\\a/b\\c", L"mixed\\a/", L"b\\c"},
        {"/", L"/", L""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.parent, manager.GetParentPath(c.path)) << c.path;
        EXPECT_EQ(c.fileName, manager.GetFileName(c.path)) << c.path;
    }

    EXPECT_TRUE(manager.IsNetworkPath("//server/share"));
    EXPECT_TRUE(manager.IsNetworkPath("\\\\server\\share"));
    EXPECT_FALSE(manager.IsNetworkPath("/local"));
    EXPECT_TRUE(manager.IsNetworkRoot("//"));
    EXPECT_TRUE(manager.IsNetworkRoot("\\\\"));
    EXPECT_FALSE(manager.IsNetworkRoot("//server"));

    // The root counts as an element of its own, so "/a/b/c" has the four parts "/", "a", "b" and
    // "c".
    EXPECT_EQ(4u, manager.GetPathDepth("/a/b/c"));
    EXPECT_EQ(1u, manager.GetPathDepth("file"));
    EXPECT_TRUE(manager.ContainsSlash("a/b"));
    EXPECT_FALSE(manager.ContainsSlash("a\\b"));
    EXPECT_EQ("\\a\\b\\c", manager.ToBackslashes("/a/b\\c").string());
    EXPECT_EQ("/a/b/c", manager.ToSlashes("\\a\\b/c").string());
    EXPECT_EQ("/x/y", manager.GetNativePath("/x/y").string());

    // The limit lies at 4096 characters, and 4095 are still accepted.
    EXPECT_FALSE(manager.IsTooLongPath(std::string(4095, 'a')));
    EXPECT_TRUE(manager.IsTooLongPath(std::string(4096, 'a')));
    // Counted in characters, not bytes.
    std::string umlauts;
    for (int i = 0; i < 4095; ++i)
    {
        umlauts += "\xc3\xa4";
    }
    // These are 8190 bytes but 4095 characters, so a limit on bytes would reject them.
    EXPECT_FALSE(manager.IsTooLongPath(umlauts));

    std::wstring preferred = L"/a/b\\c";
    manager.MakePreferred(preferred);
    EXPECT_EQ(L"/a/b\\c", preferred);
    EXPECT_EQ(L"", manager.GetProgramsDirectory());
    EXPECT_EQ(L"", manager.GetSystemDirectory());
    EXPECT_EQ(L"", manager.GetSystemRootDirectory());
}

TEST(FileManagerTest, RelativePath)
{
    FileManager manager;
    struct Case
    {
        const char* base;
        const char* path;
        const char* relative;
    };
    // A slash at the end of the base makes no difference. An empty result stands for two cases, a
    // path equal to its base and one that branches off beside it, so a caller cannot tell them
    // apart by the result. A path with another first folder comes back whole, without its leading
    // slash.
    const Case cases[] = {
        {"/a/b", "/a/b/c/d", "c/d"},     {"/a/b/", "/a/b/c", "c"}, {"/a/b", "/a/b/./c/./d", "./c/d"},
        {"/a/b", "/x/a/b/c", "x/a/b/c"}, {"/a/b", "/a/c/d", ""},   {"/a/b", "/a/b", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.relative, manager.GetRelativePath(c.base, c.path).string()) << c.base << " " << c.path;
    }
}

TEST(FileManagerTest, ExistenceAndAccessQueries)
{
    TempDir dir;
    FileManager manager;
    WriteText(dir / "file", "12345");
    fs::create_directories(dir / "folder");

    EXPECT_EQ(2, manager.CheckFileReadable(dir / "missing"));
    EXPECT_EQ(1, manager.CheckFileReadable(dir / "file"));
    // A FIFO without a writer would block an ordinary open for reading, so this call also shows
    // that the check does not wait.
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    EXPECT_EQ(1, manager.CheckFileReadable(dir / "fifo"));

    // 1 means that the folder exists. 2 covers a missing path as well as a file in its place.
    EXPECT_EQ(1, manager.FolderExists(dir / "folder"));
    EXPECT_EQ(2, manager.FolderExists(dir / "file"));
    EXPECT_EQ(2, manager.FolderExists(dir / "missing"));
    EXPECT_TRUE(manager.IsDirectory(dir / "folder"));
    EXPECT_FALSE(manager.IsDirectory(dir / "missing"));

    EXPECT_TRUE(manager.IsPathAccessible(dir / "folder"));
    EXPECT_TRUE(manager.IsPathAccessible(dir / "file"));
    EXPECT_FALSE(manager.IsPathAccessible(dir / "missing"));
    // No such server exists for the test: a network path counts as accessible by its form alone.
    EXPECT_TRUE(manager.IsPathAccessible("//server/share"));

    EXPECT_EQ(5u, manager.GetFileSize(dir / "file"));
    EXPECT_TRUE(manager.HasReadWriteAccess(dir / "file"));
    EXPECT_FALSE(manager.HasReadWriteAccess(dir / "missing"));

    ::utime((dir / "file").c_str(), nullptr);
    // The utime call above set the file to the current time. The five seconds leave room for a
    // slow run and for differences between the clocks.
    const std::time_t now = std::time(nullptr);
    EXPECT_LE(std::abs(now - manager.GetFileTime(dir / "file")), 5);

    qvtesting::CapturingLogSink sink;
    EXPECT_EQ(0u, manager.GetFileSize(dir / "missing"));
    EXPECT_TRUE(sink.Contains(300, L"FileManager::GetFileSize exception: ")) << sink.Dump();
    // A missing file yields about the current time instead of an error value, so only the log line
    // shows that the query failed.
    EXPECT_LE(std::abs(std::time(nullptr) - manager.GetFileTime(dir / "missing")), 5);
    EXPECT_TRUE(sink.Contains(300, L"FileManager::GetFileTime exception: ")) << sink.Dump();
}

TEST(FileManagerTest, WriteAccessTestNeverTouchesAnExistingFile)
{
    TempDir dir;
    FileManager manager;
    const std::string existing = dir / "existing";
    WriteText(existing, "keep this content");
    struct stat before
    {
    };
    ::stat(existing.c_str(), &before);

    // The expected value comes from the system itself, because root may write where another user
    // may not.
    EXPECT_EQ(::access(existing.c_str(), W_OK) == 0, manager.HasWriteAccess(existing));
    EXPECT_EQ("keep this content", ReadText(existing));
    struct stat after
    {
    };
    ::stat(existing.c_str(), &after);
    // The same inode shows that the file was not replaced, and the same nanoseconds that it was
    // not written to, not even with equal content.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // A missing file is tried and removed again.
    EXPECT_TRUE(manager.HasWriteAccess(dir / "probe"));
    EXPECT_FALSE(fs::exists(dir / "probe"));
    // The folder is missing, so the trial file cannot be created, and the folder is not created
    // for it.
    EXPECT_FALSE(manager.HasWriteAccess(dir / "missing/probe"));

    // A dangling link is left alone and not followed.
    ASSERT_EQ(0, ::symlink((dir / "target").c_str(), (dir / "link").c_str()));
    // The answer is not checked here. What counts is that asking neither creates the target nor
    // removes the link.
    manager.HasWriteAccess(dir / "link");
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    // Root passes ordinary permission checks, so the refusal can only be seen as another user. The
    // change of user cannot be undone, hence the child process.
    if (qvostest::IsRoot())
    {
        const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
            if (::setresuid(65534, 65534, 65534) != 0)
            {
                // An exit code other than 0 separates a failed change of user from a wrong answer,
                // as the parent insists on Exited(0).
                return 3;
            }
            qvostest::Report(reportFd, std::to_string(manager.HasWriteAccess(existing)));
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << child.Describe();
        EXPECT_EQ("0", child.report);
        EXPECT_EQ("keep this content", ReadText(existing));
    }
}

TEST(FileManagerTest, DeleteOperations)
{
    TempDir dir;
    FileManager manager;
    WriteText(dir / "one", "1");
    fs::create_directories(dir / "tree/sub");
    WriteText(dir / "tree/sub/f", "f");

    // The vector is both input and output: afterwards it holds only the paths that were deleted.
    // The missing one in the middle makes the result false but does not stop the tree after it
    // from being removed.
    std::vector<fs::path> paths = {dir / "one", dir / "missing", dir / "tree"};
    EXPECT_FALSE(manager.DeleteFiles(paths));
    EXPECT_EQ((std::vector<fs::path>{dir / "one", dir / "tree"}), paths);
    EXPECT_FALSE(fs::exists(dir / "one"));
    EXPECT_FALSE(fs::exists(dir / "tree"));

    EXPECT_FALSE(manager.DeleteIfExists(dir / "missing"));

    fs::create_directories(dir / "gone/a");
    WriteText(dir / "gone/a/x", "x");
    qvtesting::CapturingLogSink sink;
    EXPECT_TRUE(manager.DeleteDirectoryWithFiles(dir / "gone"));
    // The count includes the folders: "gone", "gone/a" and "gone/a/x" make 3.
    EXPECT_TRUE(
        sink.Contains(100, L"FileManager::DeleteDirectoryWithFiles(): directory successfully removed (3 files)"))
        << sink.Dump();
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(FileManagerTest, CopyMoveAndRename)
{
    TempDir dir;
    FileManager manager;
    WriteText(dir / "a", "A");
    WriteText(dir / "b", "B");
    qvtesting::CapturingLogSink sink;

    // The last argument allows overwriting. Without it an existing target fails the copy and keeps
    // its content.
    EXPECT_FALSE(manager.CopyFile(dir / "a", dir / "b", false));
    EXPECT_EQ("B", ReadText(dir / "b"));
    EXPECT_TRUE(sink.Contains(300, L"FileManager::CopyFile(): copy of file " + W(dir / "a") + L" failed: "))
        << sink.Dump();
    EXPECT_TRUE(manager.CopyFile(dir / "a", dir / "b", true));
    EXPECT_EQ("A", ReadText(dir / "b"));

    EXPECT_TRUE(manager.MoveFile(dir / "b", dir / "c"));
    EXPECT_EQ("A", ReadText(dir / "c"));
    // The move above took "b" away, so this source is missing.
    EXPECT_FALSE(manager.MoveFile(dir / "b", dir / "d"));
    EXPECT_TRUE(sink.Contains(
        300, L"FileManager::MoveFile(): move of file " + W(dir / "b") + L" to " + W(dir / "d") + L" failed: "))
        << sink.Dump();

    // "c" becomes "e", which leaves no "c" for the next call to rename.
    EXPECT_TRUE(manager.RenameFile(dir / "c", dir / "e"));
    EXPECT_FALSE(manager.RenameFile(dir / "c", dir / "f"));
    fs::create_directories(dir / "folder");
    // A file cannot take the place of an existing folder, even an empty one.
    EXPECT_FALSE(manager.RenameFile(dir / "e", dir / "folder"));
    EXPECT_TRUE(sink.Contains(300, L"FileManager::RenameFile(): Renaming file failed with error: ")) << sink.Dump();
    EXPECT_TRUE(manager.RenameFolder(dir / "folder", dir / "folder2"));
    // "e" is a regular file, and RenameFolder refuses it although the system could rename it.
    EXPECT_FALSE(manager.RenameFolder(dir / "e", dir / "folder3"));
    EXPECT_TRUE(fs::is_directory(dir / "folder2"));
}

TEST(FileManagerTest, CopyDirectoryWithFiles)
{
    TempDir dir;
    FileManager manager;
    fs::create_directories(dir / "src/sub/deeper");
    WriteText(dir / "src/top", "top");
    WriteText(dir / "src/sub/mid", "mid");
    WriteText(dir / "src/sub/deeper/low", "low");
    // A link to an ancestor must not be followed.
    ASSERT_EQ(0, ::symlink((dir / "src").c_str(), (dir / "src/sub/loop").c_str()));

    // The first flag asks for subfolders and the second for overwriting. With both off only the
    // files directly in the source are copied, and the missing "flat" folder is created.
    EXPECT_TRUE(manager.CopyDirectoryWithFiles(dir / "src", dir / "flat", false, false));
    EXPECT_EQ("top", ReadText(dir / "flat/top"));
    EXPECT_FALSE(fs::exists(dir / "flat/sub"));

    EXPECT_TRUE(manager.CopyDirectoryWithFiles(dir / "src", dir / "deep", true, false));
    EXPECT_EQ("low", ReadText(dir / "deep/sub/deeper/low"));
    // The link is left out of the copy altogether, neither followed nor made anew.
    EXPECT_FALSE(fs::exists(dir / "deep/sub/loop"));

    // Existing files are replaced only when asked; every entry is tried.
    WriteText(dir / "src/top", "new top");
    WriteText(dir / "src/sub/mid", "new mid");
    qvtesting::CapturingLogSink sink;
    EXPECT_FALSE(manager.CopyDirectoryWithFiles(dir / "src", dir / "deep", true, false));
    EXPECT_EQ("top", ReadText(dir / "deep/top"));
    // The three files top, sub/mid and sub/deeper/low all exist in the target by now. Three
    // messages show that the copy went on after the first refusal.
    EXPECT_EQ(3u, sink.Count(L"FileManager::CopyDirectoryWithFiles(): copy of file ")) << sink.Dump();
    EXPECT_TRUE(manager.CopyDirectoryWithFiles(dir / "src", dir / "deep", true, true));
    EXPECT_EQ("new mid", ReadText(dir / "deep/sub/mid"));

    EXPECT_FALSE(manager.CopyDirectoryWithFiles(dir / "missing", dir / "x", true, true));
    EXPECT_TRUE(sink.Contains(300, L"FileManager::CopyDirectoryWithFiles(): Source folder to copy does not exist."));
}

TEST(FileManagerTest, SizeOfFilesAndTrees)
{
    TempDir dir;
    FileManager manager;
    fs::create_directories(dir / "tree/sub");
    WriteText(dir / "tree/a", std::string(100, 'a'));
    WriteText(dir / "tree/sub/b", std::string(20, 'b'));
    // This link leads back to the folder being measured. Following it would count files again or
    // never end.
    ASSERT_EQ(0, ::symlink((dir / "tree").c_str(), (dir / "tree/sub/up").c_str()));

    // 100 bytes in the folder and 20 below it make 120, so the link adds nothing.
    EXPECT_EQ(120u, manager.GetSize(dir / "tree"));
    EXPECT_EQ(120u, manager.GetSize(dir / "tree/"));
    EXPECT_EQ(100u, manager.GetSize(dir / "tree/a"));
    // 0 is the answer for everything that cannot be measured: an empty, missing or overlong path,
    // and also one that ends in a dot component although it names an existing folder. It cannot be
    // told from the size of an empty file.
    EXPECT_EQ(0u, manager.GetSize(""));
    EXPECT_EQ(0u, manager.GetSize(dir / "tree/./"));
    EXPECT_EQ(0u, manager.GetSize(dir / "tree/sub/../"));
    EXPECT_EQ(0u, manager.GetSize(dir / "missing"));
    EXPECT_EQ(0u, manager.GetSize(std::string(4096, 'x')));
}

TEST(FileManagerTest, DirectoryItems)
{
    TempDir dir;
    FileManager manager;
    fs::create_directories(dir / "folder/sub");
    WriteText(dir / "folder/x", "");
    WriteText(dir / "file", "");

    // Results are added to what the vector already holds, so a caller that wants only the new ones
    // has to pass an empty vector. Only direct entries are listed, folders among them.
    std::vector<fs::path> items = {"kept"};
    EXPECT_TRUE(manager.GetDirectoryItems(dir / "folder", items));
    EXPECT_EQ((std::vector<std::string>{"kept", "sub", "x"}), Names(items));

    qvtesting::CapturingLogSink sink;
    std::vector<fs::path> none;
    EXPECT_FALSE(manager.GetDirectoryItems(dir / "file", none));
    EXPECT_FALSE(manager.GetDirectoryItems(dir / "missing", none));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(
        sink.Contains(300, L"FileManager::GetDirectoryItems(): path " + W(dir / "file") + L" is not a directory"))
        << sink.Dump();
    EXPECT_TRUE(sink.Contains(
        300, L"FileManager::GetDirectoryItems(): Error reading file " + W(dir / "missing") + L" failed with error "))
        << sink.Dump();
}

TEST(FileManagerTest, CreateRecursiveDirectory)
{
    TempDir dir;
    FileManager manager;
    EXPECT_TRUE(manager.CreateRecursiveDirectory(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    // Folders that already exist count as success, so the call can be repeated.
    EXPECT_TRUE(manager.CreateRecursiveDirectory(dir / "a/b/c"));

    WriteText(dir / "file", "");
    qvtesting::CapturingLogSink sink;
    // A regular file stands where a folder is needed, so the system refuses to create anything
    // below it.
    EXPECT_FALSE(manager.CreateRecursiveDirectory(dir / "file/sub"));
    EXPECT_TRUE(sink.Contains(300, L"FileManager::CreateRecursiveDirectory: caught exception exception: "))
        << sink.Dump();
}

TEST(ReadFileToStringTest, ReadsWholeFilesAndRefusesTheRest)
{
    TempDir dir;
    // The length of 4 keeps the NUL inside the string, so the test shows that content is read as
    // bytes and not as text.
    const std::string binary("a\0b\xff", 4);
    WriteText(dir / "data", binary);
    WriteText(dir / "empty", "");

    std::string out = "previous";
    EXPECT_TRUE(qvfileutils::ReadFileToString(dir / "data", out, 1024));
    EXPECT_EQ(binary, out);

    struct Case
    {
        std::string path;
        int level;
        std::wstring line;
    };
    // An empty file is refused in the same way as a folder, so a successful read always yields at
    // least one byte. A missing file is logged at level 100, the other two at 300.
    const Case cases[] = {
        {dir / "missing", 100, L"qvfileutils::ReadFileToString(): File " + W(dir / "missing") + L" does not exist."},
        {dir / "empty", 300, L"qvfileutils::ReadFileToString(): Could not read size of file " + W(dir / "empty")},
        {dir.Path(), 300, L"qvfileutils::ReadFileToString(): Could not read size of file " + W(dir.Path())},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        // A failed read has to leave the string of the caller alone, which an initially empty
        // string could not show.
        out = "previous";
        EXPECT_FALSE(qvfileutils::ReadFileToString(c.path, out, 1024)) << c.path;
        EXPECT_EQ("previous", out);
        // The sink is new for each case, so exactly one line belongs to it. The assertion also
        // guards the access to the first line below.
        ASSERT_EQ(1u, sink.Size()) << sink.Dump();
        EXPECT_EQ(c.level, sink.Lines()[0].level);
        EXPECT_EQ(c.line, sink.Lines()[0].text);
    }
}

// Attribute files of sysfs claim a size of a page and hold a few bytes: a
// read that ends early must not pass for the whole file.
TEST(ReadFileToStringTest, ShortReadIsAnError)
{
    const std::string path = "/sys/devices/system/cpu/online";
    boost::system::error_code error;
    const auto size = fs::file_size(path, error);
    // The file must claim more bytes than it delivers, or the test has nothing to show. With the
    // error code the size query does not throw where sysfs is missing.
    if (error || size <= ReadText(path).size())
    {
        GTEST_SKIP() << "no sysfs file with a size larger than its content";
    }
    qvtesting::CapturingLogSink sink;
    std::string out = "previous";
    // The bound of 1048576 lies far above a page, so the refusal is due to the short read and not
    // to the bound.
    EXPECT_FALSE(qvfileutils::ReadFileToString(path, out, 1 << 20));
    EXPECT_EQ("previous", out);
    EXPECT_TRUE(sink.Contains(300, L"qvfileutils::ReadFileToString(): Error reading file " + W(path) + L", size is " +
                                       std::to_wstring(size) + L"."))
        << sink.Dump();
}

TEST(ReadFileToStringTest, UnreadableFileIsAnError)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "needs root to read as another user";
    }
    TempDir dir;
    WriteText(dir / "secret", "12345");
    ::chmod((dir / "secret").c_str(), 0600);
    // The log is captured inside the child, as its memory is lost to the parent. Only the reported
    // text gets across: the result, a bar and the dumped lines.
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        if (::setresuid(65534, 65534, 65534) != 0)
        {
            return 3;
        }
        qvtesting::CapturingLogSink sink;
        std::string out;
        const bool read = qvfileutils::ReadFileToString(dir / "secret", out, 1024);
        qvostest::Report(reportFd, std::to_string(read) + "|" + sink.Dump());
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    // The message names the size 5, so the size could be read as the other user and the failure
    // came with the content.
    EXPECT_EQ("0|300 qvfileutils::ReadFileToString(): Error reading file " + (dir / "secret") + ", size is 5.\n",
              child.report);
}

// Whatever sits where a data file belongs, a read takes no more memory than
// its bound and never waits: a sparse file of a terabyte, a file one byte
// beyond the bound, a FIFO nobody writes to, /dev/zero behind a link and a
// file of /proc (which claims a size of 0) are refused, each with its reason;
// a file of exactly the bound and a link to a file are read whole.
TEST(ReadFileToStringTest, NothingBeyondTheBoundIsReadNorWaitedFor)
{
    constexpr std::size_t kBound = 1 << 20;
    TempDir dir;
    const std::string sparse = dir / "sparse";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate takes up no disk space for the content. The shift starts from off_t
    // because 1 << 40 does not fit an int; it gives the 1099511627776 expected below.
    ASSERT_EQ(0, ::ftruncate(fd, off_t{1} << 40));
    ::close(fd);
    WriteText(dir / "over", std::string(kBound + 1, ' '));
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    ASSERT_EQ(0, ::symlink("/dev/zero", (dir / "zero").c_str()));

    struct Case
    {
        std::string path;
        int error;
        std::wstring line;
    };
    const std::wstring prefix = L"qvfileutils::ReadFileToString(): ";
    // Size, kind and missing data each have their own error: EFBIG beyond the bound, EINVAL for
    // what is not a regular file, ENODATA for a size of 0. The text alone would not separate the
    // last two.
    const Case cases[] = {
        {sparse, EFBIG, prefix + L"File " + W(sparse) + L" is larger than 1048576 bytes, size is 1099511627776."},
        {dir / "over", EFBIG, prefix + L"File " + W(dir / "over") + L" is larger than 1048576 bytes, size is 1048577."},
        {dir / "fifo", EINVAL, prefix + L"Could not read size of file " + W(dir / "fifo")},
        {dir / "zero", EINVAL, prefix + L"Could not read size of file " + W(dir / "zero")},
        {"/proc/self/status", ENODATA, prefix + L"Could not read size of file /proc/self/status"},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        std::string out = "previous";
        // -1 is no errno value, so the checks below also show that the call wrote its result,
        // including the 0 on success.
        int error = -1;
        EXPECT_FALSE(qvfileutils::ReadFileToString(c.path, out, kBound, &error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
        EXPECT_EQ("previous", out);
        ASSERT_EQ(1u, sink.Size()) << sink.Dump();
        EXPECT_EQ(300, sink.Lines()[0].level);
        EXPECT_EQ(c.line, sink.Lines()[0].text);
    }

    const std::string whole(kBound, 'x');
    WriteText(dir / "at", whole);
    // The relative target is resolved from the folder of the link, not from the current one.
    ASSERT_EQ(0, ::symlink("at", (dir / "link").c_str()));
    for (const std::string& path : {dir / "at", dir / "link"})
    {
        std::string out;
        int error = -1;
        EXPECT_TRUE(qvfileutils::ReadFileToString(path, out, kBound, &error)) << path;
        EXPECT_EQ(0, error);
        // A plain comparison is used since EXPECT_EQ would print both strings of a megabyte on
        // failure.
        EXPECT_TRUE(out == whole) << path << ": " << out.size() << " bytes";
    }
}

// The opener the stores and the settings use: no link unless asked, no
// folder, and a file that grows past the bound after it was opened is not
// read beyond it.
TEST(ReadFileToStringTest, BoundedOpenAndRead)
{
    TempDir dir;
    WriteText(dir / "file", "1234");
    ASSERT_EQ(0, ::symlink("file", (dir / "link").c_str()));
    struct Case
    {
        std::string path;
        bool followLinks;
        int error;
    };
    // The folder is opened with links allowed, which shows that EINVAL has nothing to do with the
    // link rule.
    const Case refused[] = {
        {dir / "link", false, ELOOP},
        {dir / "missing", false, ENOENT},
        {dir.Path(), true, EINVAL},
        {dir / "file", false, EFBIG},  // bound 3 below
    };
    for (const Case& c : refused)
    {
        errno = 0;
        // The file holds 4 bytes, so a bound of 3 refuses it at the opening. The other rows get
        // 100, which none of them reaches.
        EXPECT_EQ(-1, qvfileutils::OpenBoundedFile(c.path, c.path == dir / "file" ? 3 : 100, c.followLinks)) << c.path;
        EXPECT_EQ(c.error, errno) << c.path;
    }
    const int linked = qvfileutils::OpenBoundedFile(dir / "link", 100, true);
    ASSERT_GE(linked, 0);
    ::close(linked);

    const int fd = qvfileutils::OpenBoundedFile(dir / "file", 8);
    ASSERT_GE(fd, 0);
    // At the opening the file had 4 bytes and passed the bound of 8. It now grows behind the open
    // descriptor, so only a limit on the reading itself can stop it.
    WriteText(dir / "file", std::string(1 << 20, 'g'));
    std::string content;
    errno = 0;
    EXPECT_FALSE(qvfileutils::ReadBounded(fd, 8, content));
    EXPECT_EQ(EFBIG, errno);
    EXPECT_LE(content.size(), 8u);
    // The second read returns the full content although the first one already consumed a part.
    // ReadBounded therefore starts at the beginning of the file and replaces the string. A size
    // equal to the bound is accepted.
    EXPECT_TRUE(qvfileutils::ReadBounded(fd, 1 << 20, content));
    EXPECT_EQ(std::size_t{1} << 20, content.size());
    ::close(fd);
}

TEST(LockingProcessTest, OwnLockIsNoConflictAnotherProcesssIs)
{
    TempDir dir;
    WriteText(dir / "locked", "x");
    const int fd = ::open((dir / "locked").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int error = -1;
    EXPECT_EQ(0, qvfileutils::GetLockingProcessId(fd, &error));
    EXPECT_EQ(0, error);

    // The empty braces set all fields to 0. A start and a length of 0 lock the whole file.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(fd, F_SETLK, &lock));
    // Record locks of fcntl belong to the process, so a lock of its own never conflicts and the
    // query finds nobody.
    EXPECT_EQ(0, qvfileutils::GetLockingProcessId(fd));
    lock.l_type = F_UNLCK;
    ASSERT_EQ(0, ::fcntl(fd, F_SETLK, &lock));

    // Two pipes keep the processes in step: the child says on the first that it holds the lock,
    // and waits on the second until the parent has asked.
    int locked[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(locked));
    ASSERT_EQ(0, ::pipe(release));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Locks are not inherited by fork, so the child takes its own. It is the weakest one
        // possible, a read lock on the first byte, and only a query for a write lock that covers
        // this byte can run into it.
        struct flock childLock
        {
        };
        childLock.l_type = F_RDLCK;
        childLock.l_whence = SEEK_SET;
        childLock.l_start = 0;
        childLock.l_len = 1;
        const int childFd = ::open((dir / "locked").c_str(), O_RDONLY);
        if (childFd < 0 || ::fcntl(childFd, F_SETLK, &childLock) != 0)
        {
            ::_exit(3);
        }
        (void)!::write(locked[1], "l", 1);
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    // This waits until the lock is in place. Asking earlier could find the file still free.
    ASSERT_EQ(1, ::read(locked[0], &byte, 1));
    EXPECT_EQ(child, qvfileutils::GetLockingProcessId(fd, &error));
    EXPECT_EQ(0, error);
    // Only now may the child end, because its exit gives up the lock.
    ASSERT_EQ(1, ::write(release[1], "r", 1));
    ::waitpid(child, nullptr, 0);
    for (const int pipeFd : {locked[0], locked[1], release[0], release[1]})
    {
        ::close(pipeFd);
    }

    ::close(fd);
    // The result is 0 again, as for a file without a lock. Only the error value separates a failed
    // query from a free file.
    EXPECT_EQ(0, qvfileutils::GetLockingProcessId(fd, &error));
    EXPECT_EQ(EBADF, error);
}

TEST(SysUserPathsTest, FoldersBelowTheHomeDirectory)
{
    // Folders end in a slash and can be joined directly: "/root/" and ".local/share/" give
    // "/root/.local/share/".
    const qvfileutils::SysUserPaths root(0);
    EXPECT_EQ("/root/", root.GetHomeDirectory());
    EXPECT_EQ("/root/.local/share/", root.GetDataDirectory());
    EXPECT_EQ(".local/share/", root.GetDataSubdirectory());
    EXPECT_EQ("/root/.config/", root.GetConfigDirectory());
    EXPECT_EQ(".config/", root.GetConfigSubdirectory());
}

// Puts a small script in the place of the real opener. It writes what it was given to the file
// named by QVOS_OUT, which each test sets in its child process.
class XdgOpenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        script_ = dir_ / "fake-open";
        // Records its arguments one per line, after its argument count.
        WriteText(script_, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$QVOS_OUT\"\n");
        ::chmod(script_.c_str(), 0755);
    }
    TempDir dir_;
    std::string script_;
};

TEST_F(XdgOpenTest, TargetIsOneArgumentAndNeverShellText)
{
    // Spaces, a semicolon and both forms of command substitution would all take effect in a shell.
    // The file "pwned" would then appear, and the recorded text would differ.
    const std::string target = "/tmp/a b; touch " + (dir_ / "pwned") + " $(id) `id`";
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        ::setenv("QVOS_OUT", (dir_ / "out").c_str(), 1);
        // With false the call waits for the program, so the output file is complete when the
        // parent reads it.
        qvostest::Report(reportFd, std::to_string(qvhelper::LaunchWithXdgOpen(target, false, script_)));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("0", child.report);
    // The leading 1 is the argument count: the spaces did not split the target.
    EXPECT_EQ("1\n" + target + "\n", ReadText(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));

    EXPECT_EQ(-1, qvhelper::LaunchWithXdgOpen("x", false, dir_ / "no-such-program"));
}

// The program may run long after the daemon: it gets none of the daemon's
// descriptors (its instance lock, its log), with or without close-on-exec.
TEST_F(XdgOpenTest, ProgramGetsNoDescriptorOfTheDaemon)
{
    const std::string script = dir_ / "fd-open";
    WriteText(script,
              "#!/bin/sh\n{ for n in 77 78; do [ -e /proc/$$/fd/$n ] && echo \"$n\"; done; echo end; } > "
              "\"$QVOS_OUT\"\n");
    ::chmod(script.c_str(), 0755);
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        ::setenv("QVOS_OUT", (dir_ / "out").c_str(), 1);
        const int lock = ::open((dir_ / "lock").c_str(), O_RDWR | O_CREAT, 0600);
        // dup2 gives 77 without close-on-exec, while 78 has it, so both kinds are present. If
        // either number cannot be had, the child reports "none" and a failed setup does not pass
        // for a success.
        const bool placed = lock >= 0 && ::dup2(lock, 77) == 77 && ::fcntl(lock, F_DUPFD_CLOEXEC, 78) == 78;
        qvostest::Report(reportFd, placed ? std::to_string(qvhelper::LaunchWithXdgOpen("t", false, script)) : "none");
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("0", child.report);
    // The word "end" proves that the script ran. Without it an empty file could also mean that it
    // never got to the loop.
    EXPECT_EQ("end\n", ReadText(dir_ / "out"));
}

TEST_F(XdgOpenTest, BackgroundStartReturnsAtOnceAndLeavesNoChild)
{
    ASSERT_EQ(0, ::mkfifo((dir_ / "out").c_str(), 0600));
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        ::setenv("QVOS_OUT", (dir_ / "out").c_str(), 1);
        // The program must not hold the captured error stream open.
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        // The program blocks on the FIFO until the parent reads it, so
        // returning here proves the call did not wait for it.
        const int result = qvhelper::LaunchWithXdgOpen("target", true, script_);
        int status = 0;
        // With no child left waitpid returns -1 and ECHILD. A child still running would give 0 and
        // an ended one its id, so the 1 in the report rules out both.
        const pid_t left = ::waitpid(-1, &status, WNOHANG);
        qvostest::Report(reportFd, std::to_string(result) + " " + std::to_string(left == -1 && errno == ECHILD));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("0 1", child.report);
    // Opening the FIFO for reading is what lets the waiting script go on. The read then returns
    // its complete output.
    EXPECT_EQ("1\ntarget\n", ReadText(dir_ / "out"));
}

}  // namespace
