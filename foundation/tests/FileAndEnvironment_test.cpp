/*
 * Checks a File wrapper around stdio streams and an Environment map of names and values against
 * the real operating system. The File tests work in temporary folders and look behind the wrapper
 * with fcntl and stat, first for plain opens, then for the private and the owned-regular-file
 * flags. The Environment tests feed the same parsing rules from an array, single entries, streams
 * and the environ file of a process. Whatever changes the process environment or needs a second
 * process runs in a forked child, so the test process keeps its own state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/File.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::ReadText;
using qvostest::TempDir;
using qvostest::WriteText;
using qvsystem::Environment;
using qvsystem::File;

bool IsCloseOnExec(std::FILE* handle)
{
    return (::fcntl(::fileno(handle), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(FileTest, ModesAndFlags)
{
    struct Case
    {
        int mode;
        int flags;
        const char* text;
    };
    // Modes 0 to 5 select the text, and flag bit 1 adds the "b". Flags 3 give the same "b" as 1,
    // so the second bit does not show in the text. A mode outside the range contributes nothing,
    // which leaves "" or a lone "b".
    const Case cases[] = {{0, 0, "r"},  {1, 0, "r+"}, {2, 0, "w"},   {3, 0, "w+"}, {4, 0, "a"},
                          {5, 0, "a+"}, {0, 1, "rb"}, {5, 3, "a+b"}, {6, 0, ""},   {-1, 1, "b"}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.text, File::ModeText(c.mode, c.flags)) << c.mode << "/" << c.flags;
    }
}

TEST(FileTest, OpenWriteAndCloseOnExec)
{
    TempDir dir;
    const std::string path = dir / "file";
    File file;
    // A File that was never opened answers every call without a stream: position 0, nothing
    // written, flush and seek refused. Closing it still counts as success.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(0, file.Tell());
    EXPECT_EQ(0u, file.Write("x", 1, 1));
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.SeekToEnd());
    EXPECT_TRUE(file.Close());

    ASSERT_TRUE(file.Open(path, File::ModeWrite));
    EXPECT_EQ(path, file.GetPath());
    EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
    EXPECT_TRUE(file.WriteString("hello "));
    EXPECT_EQ(2u, file.Write("wo", 1, 2));
    EXPECT_TRUE(file.Flush());
    // Six bytes of "hello " and two of "wo" make position 8.
    EXPECT_EQ(8, file.Tell());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ("", file.GetPath());
    EXPECT_EQ(nullptr, file.GetHandle());

    // The path is widened one char at a time, which only keeps ASCII paths intact. Appending "rld"
    // to the eight bytes already there completes "hello world".
    File appender(std::wstring(L"") + std::wstring(path.begin(), path.end()), File::ModeAppend, File::FlagKeepOnExec);
    ASSERT_TRUE(appender.IsOpen());
    EXPECT_FALSE(IsCloseOnExec(appender.GetHandle()));
    EXPECT_TRUE(appender.WriteString("rld"));
    appender.Close();
    EXPECT_EQ("hello world", ReadText(path));

    File reader(path, File::ModeRead);
    char buffer[32] = {};
    // The buffer is larger than the 11 bytes of content, so fread runs into the end and sets the
    // end-of-file mark that IsEof checks. A buffer of exactly 11 bytes would not set it.
    EXPECT_EQ(11u, std::fread(buffer, 1, sizeof(buffer), reader.GetHandle()));
    EXPECT_TRUE(reader.IsEof());
    EXPECT_FALSE(reader.IsError());
}

TEST(FileTest, FailedOpensKeepTheirErrorAndASecondOpenKeepsTheFirstStream)
{
    TempDir dir;
    WriteText(dir / "a", "A");
    WriteText(dir / "b", "B");

    File invalid;
    // The path exists, so EINVAL can only stem from the mode, which is one past the last valid
    // value.
    EXPECT_FALSE(invalid.Open(dir / "a", 6));
    EXPECT_EQ(EINVAL, invalid.GetLastError());
    EXPECT_FALSE(invalid.IsOpen());

    File missing;
    EXPECT_FALSE(missing.Open(dir / "missing/x", File::ModeRead));
    EXPECT_EQ(ENOENT, missing.GetLastError());

    File file(dir / "a", File::ModeRead);
    ASSERT_TRUE(file.IsOpen());
    std::FILE* first = file.GetHandle();
    // A second Open on an open File fails and changes nothing: handle and path stay those of "a",
    // and the next character still comes from its start.
    EXPECT_FALSE(file.Open(dir / "b", File::ModeRead));
    EXPECT_EQ(first, file.GetHandle());
    EXPECT_EQ(dir / "a", file.GetPath());
    EXPECT_EQ('A', std::fgetc(file.GetHandle()));
}

// A file made with the private mode is its owner's alone whatever the umask
// lets through; unlike an owned regular file, it may be reached through a
// link (an administrator's, in a folder only they may write).
TEST(FileTest, PrivateModeMakesOwnerOnlyFilesAndFollowsLinks)
{
    const TempDir dir;
    // With a umask of 0 nothing is masked out of the creation mode, so the 0600 found below must
    // come from the flag itself. The umask belongs to the whole process and is put back after the
    // block.
    const mode_t previous = ::umask(0);
    const std::string target = dir / "target";
    // The target does not exist yet, so the append has to create it through the dangling link.
    ASSERT_EQ(0, ::symlink(target.c_str(), (dir / "link").c_str()));
    {
        File file;
        ASSERT_TRUE(file.Open(dir / "link", File::ModeAppend, File::FlagPrivateMode)) << file.GetLastError();
        EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
        EXPECT_TRUE(file.WriteString("one\n"));
    }
    ::umask(previous);
    // The keyword struct is needed because stat is also the name of a function.
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat(target.c_str(), &info));
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // stray special bit would fail the test too.
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ("one\n", ReadText(target));
}

// Gives each test its own folder, as gtest builds a new fixture object per test, and an Open that
// always adds the owned-regular-file flag.
class OwnedRegularFileTest : public ::testing::Test
{
protected:
    bool Open(const std::string& path, int mode, File& file)
    {
        return file.Open(path, mode, File::FlagOwnedRegularFile);
    }
    TempDir dir_;
};

TEST_F(OwnedRegularFileTest, CreatesWithOwnerOnlyModeAndAppends)
{
    const std::string path = dir_ / "log";
    {
        File file;
        ASSERT_TRUE(Open(path, File::ModeAppend, file)) << file.GetLastError();
        EXPECT_TRUE(IsCloseOnExec(file.GetHandle()));
        EXPECT_TRUE(file.WriteString("one\n"));
    }
    {
        // A second File on the same path shows that the checks accept a file made by an earlier
        // open and that its content is kept.
        File file;
        ASSERT_TRUE(Open(path, File::ModeAppend, file));
        EXPECT_TRUE(file.WriteString("two\n"));
    }
    EXPECT_EQ("one\ntwo\n", ReadText(path));
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);

    // ModeWrite still empties a file that passes the checks.
    File truncating;
    ASSERT_TRUE(Open(path, File::ModeWrite, truncating));
    truncating.Close();
    EXPECT_EQ("", ReadText(path));
}

TEST_F(OwnedRegularFileTest, RefusesWhatSomeoneElseCouldHavePlanted)
{
    const std::string victim = dir_ / "victim";
    WriteText(victim, "precious");

    // A row holds a function that creates the object and returns its path, and the errno expected
    // for each mode. The functions capture the local variables by reference and run only inside
    // the loop below, under the trace of their row.
    struct Case
    {
        const char* name;
        std::function<std::string()> plant;
        int appendError;
        int writeError;
        int readError;
    };
    const Case cases[] = {
        {"symbolic link",
         [&] {
             const std::string path = dir_ / "link";
             EXPECT_EQ(0, ::symlink(victim.c_str(), path.c_str()));
             return path;
         },
         ELOOP, ELOOP, ELOOP},
        {"hard link",
         [&] {
             const std::string path = dir_ / "hard";
             EXPECT_EQ(0, ::link(victim.c_str(), path.c_str()));
             return path;
         },
         EPERM, EPERM, EPERM},
        // Without a reader a FIFO does not even open for writing, and the
        // open never blocks.
        {"fifo",
         [&] {
             const std::string path = dir_ / "fifo";
             EXPECT_EQ(0, ::mkfifo(path.c_str(), 0666));
             return path;
         },
         ENXIO, ENXIO, EPERM},
        {"directory",
         [&] {
             const std::string path = dir_ / "directory";
             EXPECT_EQ(0, ::mkdir(path.c_str(), 0755));
             return path;
         },
         EISDIR, EISDIR, EPERM},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = c.plant();
        const std::pair<int, int> modes[] = {
            {File::ModeAppend, c.appendError}, {File::ModeWrite, c.writeError}, {File::ModeRead, c.readError}};
        for (const auto& [mode, error] : modes)
        {
            File file;
            EXPECT_FALSE(Open(path, mode, file)) << "mode " << mode;
            EXPECT_EQ(error, file.GetLastError()) << "mode " << mode;
        }
    }
    // The hard link shares its inode with the victim, so a ModeWrite open that truncated before
    // checking would have emptied this file.
    EXPECT_EQ("precious", ReadText(victim));

    // Giving a file to another user needs root. Root may also open any such file, so EPERM here
    // comes from the ownership check and not from the permissions.
    if (qvostest::IsRoot())
    {
        // A file of another user is neither used nor truncated.
        const std::string foreign = dir_ / "foreign";
        WriteText(foreign, "theirs");
        ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
        File file;
        EXPECT_FALSE(Open(foreign, File::ModeWrite, file));
        EXPECT_EQ(EPERM, file.GetLastError());
        EXPECT_EQ("theirs", ReadText(foreign));
    }
}

TEST(EnvironmentTest, EntriesFromAnArray)
{
    // The array has the form of environ, char pointers ended by a null. The last entry of a name
    // wins (A is 2), the first equals sign splits (C is "x=y"), and "_" and entries without an
    // equals sign are skipped.
    std::string entries[] = {"A=1", "_=/usr/bin/x", "B=", "D", "C=x=y", "A=2"};
    std::vector<char*> array;
    for (std::string& entry : entries)
    {
        array.push_back(entry.data());
    }
    array.push_back(nullptr);

    const Environment environment(array.data());
    EXPECT_EQ((Environment::Map{{"A", "2"}, {"B", ""}, {"C", "x=y"}}), environment.Entries());
    EXPECT_FALSE(environment.Contains("_"));
    EXPECT_FALSE(environment.Contains("D"));
}

TEST(EnvironmentTest, ParseEntryRules)
{
    struct Case
    {
        const char* entry;
        bool stored;
        const char* name;
        const char* value;
    };
    // Exactly one trailing newline is removed, so "X=a\n\n" keeps one. An empty name is stored,
    // while "_" and a bare word are rejected, and Get then returns an empty value.
    const Case cases[] = {
        {"HOME=/root\n", true, "HOME", "/root"},
        {"X=a\n\n", true, "X", "a\n"},
        {"E=\n", true, "E", ""},
        {"=v", true, "", "v"},
        {"_=x", false, "_", ""},
        {"bare", false, "bare", ""},
    };
    for (const Case& c : cases)
    {
        Environment environment;
        EXPECT_EQ(c.stored, environment.ParseEntry(c.entry)) << c.entry;
        EXPECT_EQ(c.stored, environment.Contains(c.name)) << c.entry;
        EXPECT_EQ(c.value, environment.Get(c.name)) << c.entry;
    }
}

TEST(EnvironmentTest, GetDoesNotInsertButIndexingDoes)
{
    Environment environment;
    EXPECT_EQ("", environment.Get("ABSENT"));
    EXPECT_FALSE(environment.Contains("ABSENT"));
    // The bare index expression is enough to create an empty entry, as with std::map. Use Get or
    // Contains to look without adding.
    environment["ABSENT"];
    EXPECT_TRUE(environment.Contains("ABSENT"));
    EXPECT_EQ(1u, environment.Size());
}

TEST(EnvironmentTest, ReadsStreamsOfLinesAndOfNulSeparatedEntries)
{
    const std::string lines = "HOME=/root\nSHELL=/bin/sh\nnoise\n_=/bin/env\nLAST=x";
    // fmemopen takes a non-const pointer, but mode "r" never writes to the string.
    std::FILE* stream = ::fmemopen(const_cast<char*>(lines.data()), lines.size(), "r");
    ASSERT_NE(nullptr, stream);
    Environment environment;
    environment["OLD"] = "kept";
    // The last argument tells whether old entries are dropped; false keeps OLD. The final line
    // counts although no newline ends it.
    EXPECT_TRUE(environment.ReadFromStream(stream, '\n', false));
    std::fclose(stream);
    EXPECT_EQ((Environment::Map{{"HOME", "/root"}, {"LAST", "x"}, {"OLD", "kept"}, {"SHELL", "/bin/sh"}}),
              environment.Entries());

    // The length has to be given, because the literal contains NULs and would otherwise end after
    // "A=1". Four and six bytes make 10.
    const std::string nul("A=1\0B=two\0", 10);
    stream = ::fmemopen(const_cast<char*>(nul.data()), nul.size(), "r");
    EXPECT_TRUE(environment.ReadFromStream(stream, '\0', true));
    std::fclose(stream);
    EXPECT_EQ((Environment::Map{{"A", "1"}, {"B", "two"}}), environment.Entries());

    // A null stream fails before anything is cleared, even though replacing was asked for.
    EXPECT_FALSE(environment.ReadFromStream(nullptr, '\n', true));
    EXPECT_EQ(2u, environment.Size());
}

TEST(EnvironmentTest, ReadsAnotherProcessAndLeavesTheMapAloneWhenItIsGone)
{
    int execed[2];
    ASSERT_EQ(0, ::pipe2(execed, O_CLOEXEC));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child gets exactly one variable, so the comparison below can be exact and nothing of
        // the test's own environment can pass unnoticed.
        char name[] = "QVOS_CHILD=yes";
        char* childEnvironment[] = {name, nullptr};
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {program, seconds, nullptr};
        ::execve(program, argv, childEnvironment);
        ::_exit(127);
    }
    // The pipe closes when the exec has happened; then the environ file
    // shows the new environment.
    ::close(execed[1]);
    // The read returns 0 only when no write end is left. The parent had to close its own copy
    // first, or it would wait here forever.
    char byte = 0;
    ASSERT_EQ(0, ::read(execed[0], &byte, 1));
    ::close(execed[0]);
    Environment environment;
    EXPECT_TRUE(environment.ReadFromProcess(child, true));
    EXPECT_EQ((Environment::Map{{"QVOS_CHILD", "yes"}}), environment.Entries());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The child was not only killed but also waited for, since a zombie would keep its folder in
    // /proc. The failed read leaves the one entry in place despite the request to replace.
    EXPECT_FALSE(environment.ReadFromProcess(child, true));
    EXPECT_EQ(1u, environment.Size());

    // A folder with the layout of /proc stands in for it, so process 42 need not exist. With false
    // the new entries join the old one.
    TempDir procRoot;
    boost::filesystem::create_directories(procRoot / "42");
    WriteText(procRoot / "42/environ", std::string("X=1\0Y=2\0", 8));
    EXPECT_TRUE(environment.ReadFromProcess(42, false, procRoot.Path()));
    EXPECT_EQ((Environment::Map{{"QVOS_CHILD", "yes"}, {"X", "1"}, {"Y", "2"}}), environment.Entries());
}

TEST(EnvironmentTest, MergeAndApply)
{
    Environment base;
    base["A"] = "1";
    base["B"] = "2";
    Environment other;
    other["B"] = "3";
    other["C"] = "4";
    base.Merge(other);
    EXPECT_EQ((Environment::Map{{"A", "1"}, {"B", "3"}, {"C", "4"}}), base.Entries());

    // Applying rewrites the environment of the whole process, so it happens in a child that sends
    // its result back as text. STALE is missing from that text because Apply(true) removes
    // variables that the map does not hold.
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        ::setenv("STALE", "x", 1);
        base.Apply(true);
        const Environment now(::environ);
        std::string text;
        for (const auto& [name, value] : now.Entries())
        {
            text += name + "=" + value + ";";
        }
        qvostest::Report(reportFd, text);
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("A=1;B=3;C=4;", child.report);
}

}  // namespace
