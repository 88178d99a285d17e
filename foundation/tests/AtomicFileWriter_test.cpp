/*
 * Tests that a file written through AtomicFileWriter holds either its old content or the complete
 * new one, whatever interrupts the write. The tests work on real files in a TempDir and compare
 * content, mode, owner and the names left in the folder. Steps that change the identity or limits
 * of a process, or that kill a writer, run in child processes, which report to the test through
 * pipes or their exit status. The last test covers the removal of temporary files whose writers
 * are gone.
 */
#include "foundation/qvfileutils/AtomicFileWriter.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvfileutils::AtomicFileWriter;
using qvostest::ChildResult;
using qvostest::ReadText;
using qvostest::RunInChild;
using qvostest::TempDir;
using qvostest::WriteText;

// Uses the non-throwing iterator calls, so a folder that does not exist gives an empty set. The
// missing-folder failure case relies on that when it looks for leftovers.
std::set<std::string> FolderEntries(const std::string& folder)
{
    std::set<std::string> names;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        names.insert(it->path().filename().string());
    }
    return names;
}

// Reads the entry itself with lstat, so a link is not followed. If the path is missing, the zeroed
// struct gives mode 0, which fails a comparison with 0600.
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(AtomicFileWriterTest, ReplacesContentWithOwnerOnlyModeAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string target = dir / "store.json";
    // The old text is the longer one, so that an overwrite without truncation would leave a
    // visible tail. Its mode is set to 0644 to show that the new file does not inherit it.
    WriteText(target, "old content that is longer than the new one");
    ::chmod(target.c_str(), 0644);

    // Starts at -1 so that the 0 expected below proves that a successful write sets it.
    int error = -1;
    ASSERT_TRUE(AtomicFileWriter::Write(target, "{\"a\":1}", &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ("{\"a\":1}", ReadText(target));
    EXPECT_EQ(0600u, ModeOf(target));
    EXPECT_EQ(std::set<std::string>{"store.json"}, FolderEntries(dir.Path()));

    // A new file, and an empty content.
    const std::string fresh = dir / "fresh";
    ASSERT_TRUE(AtomicFileWriter::Write(fresh, ""));
    EXPECT_EQ("", ReadText(fresh));
    EXPECT_EQ(0600u, ModeOf(fresh));
}

// For a caller that puts the file in place its own way (exchanging it with
// the old one): the synced content waits at the temporary name.
TEST(AtomicFileWriterTest, WriteTemporaryLeavesTheNewContentBesideTheUntouchedFile)
{
    TempDir dir;
    const std::string target = dir / "settings.conf";
    WriteText(target, "old");
    int error = -1;
    ASSERT_TRUE(AtomicFileWriter::WriteTemporary(target, "new", &error));
    EXPECT_EQ(0, error);
    // TemporaryPath gives the same name each time it is asked for the same target on the same
    // thread, which is how the test finds the file that WriteTemporary made.
    const std::string temporary = AtomicFileWriter::TemporaryPath(target).string();
    EXPECT_EQ("new", ReadText(temporary));
    EXPECT_EQ(0600u, ModeOf(temporary));
    EXPECT_EQ("old", ReadText(target));
    // Takes the path of the file, not of the folder that is to be synced.
    EXPECT_TRUE(AtomicFileWriter::SyncFolder(target));
}

// A store is root's whatever stood at its name: a file another user put
// there (or a link to one) lends that user neither owner nor group, by both
// ways of writing, so they cannot read what the next save writes. (The
// shared settings file keeps its owner in its own backend.)
TEST(AtomicFileWriterTest, TheNewFileIsTheWritersWhoeverOwnedTheFileItReplaces)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to make a file of another user";
    }
    struct Case
    {
        const char* name;
        // What is at the name: a regular file of another user, a link to one, nothing.
        const char* before;
        bool temporaryOnly;
    };
    const Case cases[] = {
        {"Write over another user's file", "file", false},
        {"WriteTemporary beside another user's file", "file", true},
        {"Write over a link to another user's file", "link", false},
        {"Write of a new file", "none", false},
    };
    constexpr uid_t kNobody = 65534;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir / "CheckResultStorage.json";
        const std::string other = dir / "other";
        WriteText(other, "theirs");
        ASSERT_EQ(0, ::chown(other.c_str(), kNobody, kNobody));
        ASSERT_EQ(0, ::chmod(other.c_str(), 0644));
        // The foreign file is made under another name first, then moved to the target or linked
        // from it. In the "none" case it stays where it is and the target does not exist.
        if (std::string(c.before) == "file")
        {
            ASSERT_EQ(0, ::rename(other.c_str(), target.c_str()));
        }
        else if (std::string(c.before) == "link")
        {
            ASSERT_EQ(0, ::symlink(other.c_str(), target.c_str()));
        }
        if (c.temporaryOnly)
        {
            ASSERT_TRUE(AtomicFileWriter::WriteTemporary(target, "ours"));
        }
        else
        {
            ASSERT_TRUE(AtomicFileWriter::Write(target, "ours"));
        }
        const std::string written = c.temporaryOnly ? AtomicFileWriter::TemporaryPath(target).string() : target;
        struct stat info
        {
        };
        // With lstat, a link left at the name would show its own mode, 0777 on Linux, and fail the
        // check for 0600 instead of passing on the strength of the file behind it.
        ASSERT_EQ(0, ::lstat(written.c_str(), &info));
        EXPECT_EQ(::geteuid(), info.st_uid);
        EXPECT_EQ(::getegid(), info.st_gid);
        EXPECT_EQ(0600u, info.st_mode & 07777);
        EXPECT_EQ("ours", ReadText(written));
    }
}

TEST(AtomicFileWriterTest, ReplacesTheLinkNotItsTargetWhenTheFileIsASymbolicLink)
{
    TempDir dir;
    const std::string victim = dir / "victim";
    WriteText(victim, "keep me");
    const std::string target = dir / "store";
    ASSERT_EQ(0, ::symlink(victim.c_str(), target.c_str()));

    ASSERT_TRUE(AtomicFileWriter::Write(target, "new"));
    // Reading the target follows links, so "new" alone would also be seen if the write had gone
    // through the link. The victim's content and the link check rule that out.
    EXPECT_EQ("keep me", ReadText(victim));
    EXPECT_EQ("new", ReadText(target));
    EXPECT_FALSE(boost::filesystem::is_symlink(target));
}

TEST(AtomicFileWriterTest, RemovesAStaleTemporaryFileOfACrashedWriterWithTheSameName)
{
    TempDir dir;
    const std::string target = dir / "store";
    WriteText(target, "old");
    // This thread also does the write below, so the planted file has exactly the name that the
    // writer will want. A regular file there is cleared, whereas a link at that name makes the
    // write fail with EEXIST, as the failure cases show.
    WriteText(AtomicFileWriter::TemporaryPath(target).string(), "half written");

    ASSERT_TRUE(AtomicFileWriter::Write(target, "new"));
    EXPECT_EQ("new", ReadText(target));
    EXPECT_EQ(std::set<std::string>{"store"}, FolderEntries(dir.Path()));
}

// One way for a write to fail. The prepare step makes the files, inChild (which may be null)
// changes only the child process, and expectedErrno is the error that Write must hand back.
struct FailureCase
{
    const char* name;
    // Prepares the folder in the parent; returns the target path.
    std::function<std::string(const TempDir&)> prepare;
    // Runs in the child right before the write (limits, identity, traps).
    std::function<void(const std::string& target)> inChild;
    int expectedErrno;
};

constexpr const char* kOldContent = "{\"old\":true,\"pad\":\"0123456789012345678901234567890123456789\"}";

// The store lies in a subfolder, so that files such as the victim can sit one level up, outside
// the folder that is searched for leftovers.
std::string PrepareOldFile(const TempDir& dir)
{
    const std::string folder = dir / "data";
    boost::filesystem::create_directories(folder);
    WriteText(folder + "/store.json", kOldContent);
    return folder + "/store.json";
}

// The steps that run in the child exit with 90, 91 or 92 when the set-up itself fails, so that
// this is not mistaken for the failure of the write.
std::vector<FailureCase> FailureCases()
{
    return {
        {"read-only folder",
         [](const TempDir& dir) {
             const std::string target = PrepareOldFile(dir);
             ::chmod((dir / "data").c_str(), 0555);
             return target;
         },
         [](const std::string&) {
             // Root ignores folder permissions; write as an ordinary user.
             if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0)
             {
                 ::_exit(90);
             }
         },
         EACCES},
        {"missing folder", [](const TempDir& dir) { return dir / "missing/store.json"; }, nullptr, ENOENT},
        {"symbolic link planted at the temporary name",
         [](const TempDir& dir) {
             WriteText(dir / "victim", "victim content");
             return PrepareOldFile(dir);
         },
         [](const std::string& target) {
             // The link is planted in the child because the temporary name contains the id of the
             // process that writes. Two parent steps lead from data/store.json to the folder that
             // holds the victim.
             const std::string victim =
                 boost::filesystem::path(target).parent_path().parent_path().string() + "/victim";
             if (::symlink(victim.c_str(), AtomicFileWriter::TemporaryPath(target).c_str()) != 0)
             {
                 ::_exit(91);
             }
         },
         EEXIST},
        {"dangling symbolic link planted at the temporary name", PrepareOldFile,
         [](const std::string& target) {
             // Nothing exists at this path. Creating the temporary file through the link would
             // bring it into being, which the test checks for afterwards.
             const std::string nowhere = boost::filesystem::path(target).parent_path().string() + "/nowhere";
             if (::symlink(nowhere.c_str(), AtomicFileWriter::TemporaryPath(target).c_str()) != 0)
             {
                 ::_exit(91);
             }
         },
         EEXIST},
        {"file system full (file size limit)", PrepareOldFile,
         [](const std::string&) {
             ::signal(SIGXFSZ, SIG_IGN);
             // The limit is 1000 bytes and the new content has 5000, so the write cannot complete.
             // SIGXFSZ is ignored first because by default it ends the process; ignored, it lets
             // the write return EFBIG.
             const rlimit limit{1000, 1000};
             if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
             {
                 ::_exit(92);
             }
         },
         EFBIG},
        {"target is a folder",
         [](const TempDir& dir) {
             // The target itself is made a folder here, and a file cannot be renamed over a
             // folder. There is no old content to compare in this case.
             const std::string target = dir / "data/store.json";
             boost::filesystem::create_directories(target);
             return target;
         },
         nullptr, EISDIR},
    };
}

// Runs each case in its own folder and its own child, since a dropped identity or a lowered hard
// limit could not be taken back in the test process. The parent then inspects what the child left,
// and the closing chmod undoes the mode of the read-only case.
TEST(AtomicFileWriterTest, EveryFailureKeepsTheOldFileAndRemovesTheTemporaryFile)
{
    const std::string newContent(5000, 'n');
    for (const FailureCase& failure : FailureCases())
    {
        SCOPED_TRACE(failure.name);
        TempDir dir;
        const std::string target = failure.prepare(dir);
        const std::string folder = boost::filesystem::path(target).parent_path().string();
        // Taken before the child runs, so that an old file that vanished is still checked and
        // fails the comparison.
        const bool oldIsFile = boost::filesystem::is_regular_file(target);

        const ChildResult child = RunInChild([&](int reportFd) {
            if (failure.inChild)
            {
                failure.inChild(target);
            }
            int error = 0;
            const bool written = AtomicFileWriter::Write(target, newContent, &error);
            // A bool prints as 0 or 1, so a write that fails with ENOENT, which is 2 on Linux,
            // reports "0 2".
            qvostest::Report(reportFd, std::to_string(written) + " " + std::to_string(error));
            return 0;
        });
        ASSERT_TRUE(child.Exited(0)) << child.Describe();
        EXPECT_EQ("0 " + std::to_string(failure.expectedErrno), child.report);

        if (oldIsFile)
        {
            EXPECT_EQ(kOldContent, ReadText(target));
        }
        // Only what the case planted is left beside the target.
        for (const std::string& name : FolderEntries(folder))
        {
            const std::string path = folder + "/" + name;
            if (path == target)
            {
                continue;
            }
            EXPECT_TRUE(boost::filesystem::is_symlink(path)) << "left behind: " << name;
        }
        if (boost::filesystem::exists(dir / "victim"))
        {
            EXPECT_EQ("victim content", ReadText(dir / "victim"));
        }
        EXPECT_FALSE(boost::filesystem::exists(folder + "/nowhere"));
        ::chmod(folder.c_str(), 0755);
    }
}

TEST(AtomicFileWriterTest, TruncateWriteToFileLogsTheFailureWithPathAndSize)
{
    TempDir dir;
    const std::string target = dir / "missing/store.json";
    qvtesting::CapturingLogSink sink;

    EXPECT_FALSE(FileUtils::TruncateWriteToFile(target, "12345"));
    // The size in the message is that of the content that was to be written, the 5 bytes of
    // "12345".
    const std::wstring expected =
        L"FileUtils::TruncateWriteToFile(): Error writing file " + qvstd::Utf8ToWide(target) + L", size is 5.";
    ASSERT_EQ(1u, sink.Size()) << sink.Dump();
    EXPECT_EQ(300, sink.Lines()[0].level);
    EXPECT_EQ(expected, sink.Lines()[0].text);
    // The sink takes errno when the line arrives, so this also checks that the cause of the
    // failure survives until the line is logged.
    EXPECT_EQ(ENOENT, sink.Lines()[0].errorNumber);

    // Success writes no line.
    const std::string good = dir / "store.json";
    EXPECT_TRUE(FileUtils::TruncateWriteToFile(good, "abc"));
    EXPECT_EQ("abc", ReadText(good));
    // Still the one line from the failure above.
    EXPECT_EQ(1u, sink.Size());
}

// A writer killed at any point leaves the file either old or new, never
// partial: a truncate-in-place writer fails this within a few rounds.
TEST(AtomicFileWriterTest, KillDuringRepeatedWritesNeverLeavesAPartialFile)
{
    // Memory-backed where available: what is tested is the order of the
    // steps, not the disk, and syncs there cost nothing.
    TempDir dir(boost::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
    const std::string target = dir / "store.json";
    // Gives the file a complete document before the first round, so that a kill has an old state
    // to preserve from the start.
    ASSERT_TRUE(AtomicFileWriter::Write(target, "{\"seq\":0}"));

    // Built before forking so the child's loop is mostly writing, which is
    // where a kill must not hurt.
    std::vector<std::string> texts;
    for (int seq = 1; seq <= 7; ++seq)
    {
        Json::Value document(Json::objectValue);
        document["seq"] = seq;
        // The padding grows from 20480 bytes for seq 1 to 45056 for seq 7. Successive documents
        // differ in length, so a mixture of two or a cut one does not parse.
        document["pad"] = std::string(static_cast<std::size_t>(16384 + seq * 4096), 'x');
        texts.push_back(JsonHelper::WriteToString(document));
    }

    for (int round = 0; round < 200; ++round)
    {
        int progress[2];
        ASSERT_EQ(0, ::pipe(progress));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(progress[0]);
            // Runs until the parent kills it. Each finished write sends one byte, and a failed
            // write or report ends the child by itself, which the check for death by signal then
            // catches.
            for (std::size_t seq = 0;; ++seq)
            {
                if (!AtomicFileWriter::Write(target, texts[seq % texts.size()]))
                {
                    ::_exit(1);
                }
                if (::write(progress[1], "w", 1) != 1)
                {
                    ::_exit(2);
                }
            }
        }
        ::close(progress[1]);
        // Let the child finish a varying number of writes, then kill it in
        // the middle of the next one.
        const int writesBeforeKill = 1 + round % 3;
        char byte = 0;
        for (int i = 0; i < writesBeforeKill; ++i)
        {
            // The parent has closed its own writing end, so if the child ends early this read
            // returns 0 and fails the test instead of blocking.
            ASSERT_EQ(1, ::read(progress[0], &byte, 1));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped it can write no more, so the text read below is final for the
        // round.
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

        Json::Value parsed;
        std::string errors;
        const std::string text = ReadText(target);
        ASSERT_TRUE(JsonHelper::ReadFromString(text, parsed, &errors))
            << "round " << round << ": " << text.size() << " bytes, " << errors;
        // Parsing alone is not enough, as an empty object would pass too; the number shows that a
        // whole document is there.
        ASSERT_TRUE(JsonHelper::GetOptionalInt(parsed, "seq").first) << "round " << round;
    }
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; whoever writes that path next clears what writers that no
// longer run left. A writer that still runs may be at work: its file stays.
TEST(AtomicFileWriterTest, TemporaryFilesOfWritersThatNoLongerRunAreRemoved)
{
    TempDir dir;
    const std::string target = dir / "store.json";
    WriteText(target, "{}");

    // A writer process killed in the middle of its write.
    int progress[2];
    ASSERT_EQ(0, ::pipe(progress));
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0)
    {
        // The child makes the temporary file by hand, under its own name for the target, and never
        // renames it. This is the state that a writer leaves when it is killed halfway.
        const int fd = ::open(AtomicFileWriter::TemporaryPath(target).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const std::string part(65536, 'x');
        if (fd < 0 || ::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size()) ||
            ::write(progress[1], "w", 1) != 1)
        {
            ::_exit(2);
        }
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // Waits until the file is completely written, so that the kill cannot come before the file
    // exists.
    ASSERT_EQ(1, ::read(progress[0], &byte, 1));
    ::kill(killed, SIGKILL);
    // Reaping matters here: until then the killed child remains as a zombie that still holds its
    // process id and could pass for a running writer.
    ASSERT_EQ(killed, ::waitpid(killed, nullptr, 0));

    // A writer process that still runs.
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0)
    {
        // The path is worked out in the child, so that the name carries the id of the process that
        // goes on running.
        WriteText(AtomicFileWriter::TemporaryPath(target).string(), "busy");
        (void)!::write(progress[1], "w", 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_EQ(1, ::read(progress[0], &byte, 1));
    ::close(progress[0]);
    ::close(progress[1]);

    // A thread of this process that ended, and this very thread.
    std::string endedThreadsFile;
    // The name is asked for on the other thread, and join makes sure that thread has ended. The
    // file then belongs to a process that still runs but to a thread that does not, so the process
    // id alone cannot decide whether it is stale.
    std::thread([&] { endedThreadsFile = AtomicFileWriter::TemporaryPath(target).string(); }).join();
    WriteText(endedThreadsFile, "ended");
    const std::string ownFile = AtomicFileWriter::TemporaryPath(target).string();
    WriteText(ownFile, "mine");

    std::string killedName;
    std::string runningName;
    // The parent knows the process ids of its children but not the rest of their file names, so it
    // matches by prefix. The dot after the id keeps 12 from matching a name with 123.
    for (const std::string& name : FolderEntries(dir.Path()))
    {
        if (name.rfind("store.json.tmp." + std::to_string(killed) + ".", 0) == 0)
        {
            killedName = name;
        }
        if (name.rfind("store.json.tmp." + std::to_string(running) + ".", 0) == 0)
        {
            runningName = name;
        }
    }
    ASSERT_FALSE(killedName.empty());
    ASSERT_FALSE(runningName.empty());
    // Names that only look alike, and a link, are none of the writer's.
    WriteText(dir / "store.json.tmp.x.1", "other");
    // This number does not fit a 32-bit process id, so the name cannot be one that a writer made.
    WriteText(dir / "store.json.tmp.999999999999.1", "other");
    WriteText(dir / "other.json.tmp.1.1", "other");
    // The name is well formed and Linux hands out no process id this high, so being a link is what
    // must keep this entry.
    ASSERT_EQ(0, ::symlink(target.c_str(), (target + ".tmp.2147483646.1").c_str()));
    std::string foreignName;
    if (qvostest::IsRoot())
    {
        // Again a well-formed name with an id that no process has; here the other owner must keep
        // the file. Giving a file away needs root, so without it the name stays empty and the
        // check at the end is skipped.
        foreignName = "store.json.tmp.2147483645.1";
        WriteText(dir / foreignName, "theirs");
        ASSERT_EQ(0, ::chown((dir / foreignName).c_str(), 65534, 65534));
    }

    std::vector<std::string> removed;
    for (const auto& path : AtomicFileWriter::RemoveStaleTemporaryFiles(target))
    {
        removed.push_back(path.filename().string());
    }
    // Both lists are sorted because the order in which the files are removed does not matter.
    // Comparing them whole also fails on a removal too many.
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected{killedName, boost::filesystem::path(endedThreadsFile).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, removed);

    // The folder is read again, since the returned paths alone do not prove that the files are
    // gone.
    const auto left = FolderEntries(dir.Path());
    EXPECT_EQ(0u, left.count(killedName));
    EXPECT_EQ(0u, left.count(boost::filesystem::path(endedThreadsFile).filename().string()));
    for (const std::string& kept :
         {runningName, boost::filesystem::path(ownFile).filename().string(), std::string("store.json.tmp.x.1"),
          std::string("store.json.tmp.999999999999.1"), std::string("other.json.tmp.1.1"),
          std::string("store.json.tmp.2147483646.1"), std::string("store.json")})
    {
        EXPECT_EQ(1u, left.count(kept)) << kept;
    }
    if (!foreignName.empty())
    {
        EXPECT_EQ(1u, left.count(foreignName));
    }
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
}

}  // namespace
