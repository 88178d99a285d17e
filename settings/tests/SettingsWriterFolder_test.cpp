// The writer folder a backend of the shared settings file keeps beside it,
// and saves that fail: a process that only reads the file takes no writer's
// number over, a folder removed while the backend runs is made again with
// its record, a completed save is what the next start goes on from, a file
// that is no settings file is replaced by the next save, and a failed save
// is tried again without another change.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/StorageTextfile.h"
#include "settings/qvsettings/StorageTextfileBackend.h"
#include "settings/qvsettings/TextfileSaveMark.h"
#include "settings/testing/FileSystemSteps.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::StorageTextfileBackend;
using qvsettingstest::ReadFile;
using qvsettingstest::TempDir;
using qvsettingstest::TextfileHeader;
using qvsettingstest::WriteFile;

bool EventuallyTrue(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= giveUp)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `body` in a child process (a backend of its own, as another start of
// the service has); its exit status, -1 when a signal ended it.
int StatusOfChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::alarm(120);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SaveInChild(const std::string& path, const std::string& name, int value)
{
    return StatusOfChild([&] {
        StorageTextfileBackend backend(path, 1, std::chrono::milliseconds(20));
        backend.Open();
        backend.SetValue(qvstd::Utf8ToWide(name), std::to_string(value), qvsettings::PropertyFlag::TypeInt32);
        return backend.IsDirty() ? 1 : 0;
    });
}

// The writer numbers of the folders beside `path`.
std::vector<std::string> WriterNumbers(const std::string& path)
{
    std::vector<std::string> numbers;
    for (const std::string& folder : qvsettingstest::WriterFolders(path))
    {
        numbers.push_back(folder.substr(folder.rfind('.') + 1));
    }
    return numbers;
}

// The writer number of the first stamp of the file's mark.
std::string MarkWriter(const std::string& path)
{
    const std::string text = ReadFile(path);
    const std::size_t start = text.find(qvsettingstest::kMarkLineStart);
    if (start == std::string::npos)
    {
        return {};
    }
    const std::size_t from = start + std::string(qvsettingstest::kMarkLineStart).size();
    return text.substr(from, text.find(':', from) - from);
}

// A start refused by the instance lock still reads the settings (its log
// settings) through read-only storages, some milliseconds before the running
// daemon opens its own: the running daemon must go on as the writer it was.
TEST(WriterFolderTest, AReadOnlyOpenTakesNoWritersNumberOver)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n");
    ASSERT_EQ(0, SaveInChild(path, "Monitoring\\First", 1));
    const std::vector<std::string> before = WriterNumbers(path);
    ASSERT_EQ(1u, before.size());

    // In this process: the refused start, alive while the daemon starts.
    const auto reader = qvsettingstest::MakeStorage(path, qvsettings::StorageTextfile::ModeReadOnly, L"",
                                                    qvsettings::StorageKindMachine);
    EXPECT_EQ(std::optional<std::int32_t>(5939), reader->LoadInt(L"IPC_Port_Service"));
    ASSERT_EQ(0, SaveInChild(path, "Monitoring\\Second", 2));

    EXPECT_EQ(before, WriterNumbers(path));
    EXPECT_EQ(before.front(), MarkWriter(path));
    // Nothing of the running writer's was removed.
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Monitoring\\Second = 2\n"));
}

// Someone removes the writer folder while the backend runs (a clean-up of
// the folder, `rm -r`): the next save makes it again and saves, and its
// record is where the next start looks.
TEST(WriterFolderTest, AFolderRemovedWhileRunningIsMadeAgain)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n");
    auto backend = std::make_unique<StorageTextfileBackend>(path, 1);
    backend->Open();
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> folders = qvsettingstest::WriterFolders(path);
        if (round > 1)
        {
            ASSERT_EQ(1u, folders.size());
            ASSERT_EQ(0, std::system(("rm -rf '" + folders.front() + "'").c_str()));
        }
        backend->SetValue(L"Monitoring\\Round", std::to_string(round), qvsettings::PropertyFlag::TypeInt32);
        EXPECT_FALSE(backend->IsDirty());
        EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Monitoring\\Round = " + std::to_string(round)));
        const std::vector<std::string> now = qvsettingstest::WriterFolders(path);
        ASSERT_EQ(1u, now.size());
        EXPECT_TRUE(qvsettingstest::Exists(now.front() + "/record"));
    }
    const std::string writer = WriterNumbers(path).front();
    backend.reset();
    // The next start goes on as the same writer.
    ASSERT_EQ(0, SaveInChild(path, "Monitoring\\Next", 1));
    EXPECT_EQ(writer, MarkWriter(path));
    EXPECT_EQ(std::vector<std::string>{writer}, WriterNumbers(path));
}

// Another start of the service looks for the folder of a writer that ended
// (one nobody holds) while our save is making our folder: at our first save,
// and when a clean-up removed it. It must not take ours over: each goes on
// as a writer of its own, and both save.
TEST(WriterFolderTest, AFolderBeingMadeIsNotTakenOverByAStartMeanwhile)
{
    for (const bool removed : {false, true})
    {
        SCOPED_TRACE(removed ? "made again" : "first save");
        TempDir dir;
        const std::string path = dir / "global.conf";
        WriteFile(path, TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n");
        StorageTextfileBackend ours(path, 1);
        ours.Open();
        if (removed)
        {
            ours.SetValue(L"Monitoring\\Ours", "1", qvsettings::PropertyFlag::TypeInt32);
            ASSERT_FALSE(ours.IsDirty());
            ASSERT_EQ(1u, qvsettingstest::WriterFolders(path).size());
            qvsettingstest::RemoveWriterFolders(path);
        }
        std::unique_ptr<StorageTextfileBackend> other;
        // The save's first call that changes the disk makes the folder.
        qvsettingstest::steps::AtStep(1, [&] {
            other = std::make_unique<StorageTextfileBackend>(path, 1, std::chrono::milliseconds(20));
            other->Open();
        });
        ours.SetValue(L"Monitoring\\Ours", "2", qvsettings::PropertyFlag::TypeInt32);
        EXPECT_FALSE(ours.IsDirty()) << "our save found its folder taken";
        ASSERT_NE(nullptr, other);
        other->SetValue(L"Monitoring\\Other", "3", qvsettings::PropertyFlag::TypeInt32);
        EXPECT_TRUE(EventuallyTrue([&] { return !other->IsDirty(); }));
        EXPECT_EQ(2u, WriterNumbers(path).size());
        const std::string text = ReadFile(path);
        EXPECT_NE(std::string::npos, text.find("[int32] Monitoring\\Ours = 2\n")) << text;
        EXPECT_NE(std::string::npos, text.find("[int32] Monitoring\\Other = 3\n")) << text;
    }
}

// Entries at the names where writer folders are made, as a kill or another
// user leaves them beside the file: a start removes only an empty folder of
// its own that nobody holds, follows no link, and every save still works
// (at the first save and where a clean-up removed the folder meanwhile).
TEST(WriterFolderTest, EntriesAtTheMakingNamesAreLeftAloneButOurOwnEmptyOnes)
{
    struct Plant
    {
        const char* name;
        bool removed;  // by the next start
        std::function<void(const std::string& at, const std::string& elsewhere)> make;
    };
    const bool root = ::geteuid() == 0;
    const std::vector<Plant> plants = {
        {"own empty folder", true, [](const std::string& at, const std::string&) { ::mkdir(at.c_str(), 0700); }},
        {"link to a folder", false,
         [](const std::string& at, const std::string& elsewhere) {
             ::mkdir(elsewhere.c_str(), 0700);
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), at.c_str()));
         }},
        {"file", false, [](const std::string& at, const std::string&) { WriteFile(at, "x"); }},
        {"FIFO", false, [](const std::string& at, const std::string&) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }},
        {"another user's empty folder", !root,
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(0, ::mkdir(at.c_str(), 0700));
             if (::geteuid() == 0)
             {
                 ASSERT_EQ(0, ::chown(at.c_str(), 65534, 65534));
             }
         }},
    };
    for (const bool removedMeanwhile : {false, true})
    {
        for (const Plant& plant : plants)
        {
            SCOPED_TRACE(std::string(plant.name) + (removedMeanwhile ? ", folder removed meanwhile" : ""));
            TempDir dir;
            const std::string path = dir / "global.conf";
            WriteFile(path, TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n");
            StorageTextfileBackend ours(path, 1, std::chrono::milliseconds(20));
            ours.Open();
            ours.SetValue(L"Monitoring\\Ours", "1", qvsettings::PropertyFlag::TypeInt32);
            ASSERT_FALSE(ours.IsDirty());
            const std::vector<std::string> folders = qvsettingstest::WriterFolders(path);
            ASSERT_EQ(1u, folders.size());
            // Its number and this process id: the names its next making
            // could be guessed to start with.
            const std::string folder = folders.front();
            const std::string making = folder.substr(0, folder.rfind(".writer.")) + ".writer-new." +
                                       folder.substr(folder.rfind(".writer.") + 8) + "." + std::to_string(::getpid());
            plant.make(making, dir / "elsewhere");
            plant.make(making + ".0000000000000001", dir / "elsewhere2");
            if (removedMeanwhile)
            {
                qvsettingstest::RemoveWriterFolders(path);
            }
            ours.SetValue(L"Monitoring\\Ours", "2", qvsettings::PropertyFlag::TypeInt32);
            EXPECT_TRUE(EventuallyTrue([&] { return !ours.IsDirty(); }));
            // Another start: its clean-up of what killed makings left.
            EXPECT_EQ(0, SaveInChild(path, "Monitoring\\Other", 3));
            struct stat info
            {
            };
            EXPECT_EQ(plant.removed, ::lstat(making.c_str(), &info) != 0 && errno == ENOENT);
            EXPECT_EQ(plant.removed, ::lstat((making + ".0000000000000001").c_str(), &info) != 0 && errno == ENOENT);
            if (std::string(plant.name) == "link to a folder")
            {
                EXPECT_EQ(0, ::stat((dir / "elsewhere").c_str(), &info)) << "the link's target";
            }
            const std::string text = ReadFile(path);
            EXPECT_NE(std::string::npos, text.find("[int32] Monitoring\\Ours = 2\n")) << text;
            EXPECT_NE(std::string::npos, text.find("[int32] Monitoring\\Other = 3\n")) << text;
        }
    }
}

// A save that failed (here: the process may write no file larger than a few
// bytes, as a full disk refuses) is saved again once writing works, with no
// other change to trigger it.
TEST(FailedSaveTest, IsTriedAgainWithoutAnotherChange)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n");
    const int status = StatusOfChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        StorageTextfileBackend backend(path, 1, std::chrono::milliseconds(20));
        backend.Open();
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit full = limit;
        limit.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        backend.SetValue(L"Monitoring\\Change", "7", qvsettings::PropertyFlag::TypeInt32);
        if (!backend.IsDirty())
        {
            return 2;  // the limit did not make it fail
        }
        ::setrlimit(RLIMIT_FSIZE, &full);
        if (!EventuallyTrue([&] { return !backend.IsDirty(); }))
        {
            return 3;
        }
        // Saved before the stop: a kill now loses nothing.
        ::raise(SIGKILL);
        return 4;
    });
    EXPECT_EQ(-1, status) << "2: the save did not fail; 3: it was never tried again";
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Monitoring\\Change = 7\n")) << ReadFile(path);
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] IPC_Port_Service = 5939\n"));
}

// The main daemon's copy from before our change, with a change of its own:
// what it writes back from memory.
std::string OlderCopyOfTheMainDaemon(const std::string& before, const std::string& line)
{
    return before + line;
}

// Replaces the file by rename, as the main daemon does.
void ReplaceByRename(const std::string& path, const std::string& text)
{
    WriteFile(path + ".daemon", text);
    ASSERT_EQ(0, ::rename((path + ".daemon").c_str(), path.c_str()));
}

// The folder is removed after our change was saved and nothing changes
// until the stop: the record our next start goes on from must still be
// there, or the main daemon's older copy undoes our change at that start.
TEST(WriterFolderTest, AFolderRemovedBetweenSavesHoldsTheRecordAgainAtTheNextStart)
{
    enum class End
    {
        Stop,
        KillAfterTheCheck,
    };
    for (const End end : {End::Stop, End::KillAfterTheCheck})
    {
        SCOPED_TRACE(end == End::Stop ? "stop" : "kill once the folder is made again");
        TempDir dir;
        const std::string path = dir / "global.conf";
        const std::string before = TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n";
        WriteFile(path, before);
        const int status = StatusOfChild([&] {
            // The stop alone, or the steady look, puts the folder back.
            const std::chrono::milliseconds check =
                end == End::Stop ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(20);
            StorageTextfileBackend backend(path, 1, std::chrono::milliseconds(20), check);
            backend.Open();
            backend.SetValue(L"Monitoring\\Ours", "5", qvsettings::PropertyFlag::TypeInt32);
            const std::vector<std::string> folders = qvsettingstest::WriterFolders(path);
            if (backend.IsDirty() || folders.size() != 1)
            {
                return 2;
            }
            if (std::system(("rm -rf '" + folders.front() + "'").c_str()) != 0)
            {
                return 3;
            }
            if (end == End::KillAfterTheCheck)
            {
                if (!EventuallyTrue([&] { return qvsettingstest::Exists(folders.front() + "/record"); }))
                {
                    return 4;
                }
                ::raise(SIGKILL);
            }
            return 0;
        });
        ASSERT_EQ(end == End::Stop ? 0 : -1, status) << "2: not saved; 3: not removed; 4: never made again";
        ReplaceByRename(path, OlderCopyOfTheMainDaemon(before, "[int32] Daemon_New = 7\n"));
        ASSERT_EQ(0, SaveInChild(path, "Monitoring\\Later", 1));
        const std::string file = ReadFile(path);
        EXPECT_NE(std::string::npos, file.find("[int32] Monitoring\\Ours = 5\n")) << file;
        EXPECT_NE(std::string::npos, file.find("[int32] Daemon_New = 7\n")) << file;
        EXPECT_NE(std::string::npos, file.find("[int32] Monitoring\\Later = 1\n")) << file;
        EXPECT_EQ(1u, qvsettingstest::WriterFolders(path).size());
    }
}

// A backend of a start of its own opens `path`, whose file is `before`,
// and does `step`, which says whether what the test needs of it held; the
// process is then killed. -1 when it was, 2 when the step did not hold.
int KilledAfter(const std::string& path, const std::string& before,
                const std::function<bool(StorageTextfileBackend&)>& step)
{
    WriteFile(path, before);
    return StatusOfChild([&] {
        StorageTextfileBackend backend(path, 1, std::chrono::milliseconds(20));
        backend.Open();
        if (!step(backend))
        {
            return 2;
        }
        ::raise(SIGKILL);
        return 3;
    });
}

// A save took in a third writer's change, then the process was killed; the
// main daemon writes back its copy from before that change. The next start
// knows what the completed save took in, as the run before knew it: the
// main daemon never saw that change, and it stays.
TEST(WriterRecordTest, ACompletedSaveIsWhatTheNextStartGoesOnFrom)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    const std::string before = TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n[int32] Shared = 1\n";
    const int status = KilledAfter(path, before, [&](StorageTextfileBackend& backend) {
        // Another writer of the service replaces the file with its change.
        ReplaceByRename(path, TextfileHeader(1) +
                                  "[int32] IPC_Port_Service = 5939\n[int32] Shared = 2\n"
                                  "[strng] Monitoring\\SaveMark = \"00000000000000ab:3\"\n");
        backend.SetValue(L"Monitoring\\Ours", "5", qvsettings::PropertyFlag::TypeInt32);
        return !backend.IsDirty() && ReadFile(path).find("[int32] Shared = 2\n") != std::string::npos;
    });
    ASSERT_EQ(-1, status) << "2: the save did not take the change in";
    ReplaceByRename(path, OlderCopyOfTheMainDaemon(before, "[int32] Daemon_New = 7\n"));
    ASSERT_EQ(0, SaveInChild(path, "Monitoring\\Later", 1));
    const std::string file = ReadFile(path);
    EXPECT_NE(std::string::npos, file.find("[int32] Shared = 2\n")) << file;
    EXPECT_NE(std::string::npos, file.find("[int32] Monitoring\\Ours = 5\n")) << file;
    EXPECT_NE(std::string::npos, file.find("[int32] Daemon_New = 7\n")) << file;
}

// Copies a killed save kept are taken in in the order it kept them, by
// number: "replaced.10" was kept after "replaced.9", and the main daemon's
// later change it holds stands over the earlier one.
TEST(WriterRecordTest, KeptCopiesAreTakenInInTheOrderTheyWereKept)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    const std::string before = TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n[int32] Shared = 1\n";
    const int status = KilledAfter(path, before, [](StorageTextfileBackend& backend) {
        backend.SetValue(L"Monitoring\\Ours", "5", qvsettings::PropertyFlag::TypeInt32);
        return !backend.IsDirty();
    });
    ASSERT_EQ(-1, status) << "2: the save did not complete";
    const std::vector<std::string> folders = qvsettingstest::WriterFolders(path);
    ASSERT_EQ(1u, folders.size());
    // What the killed save's rounds exchanged out of the path, each a later
    // file of the main daemon's than the one before.
    const std::string ours = ReadFile(path);
    for (int kept = 2; kept <= 11; ++kept)
    {
        WriteFile(folders[0] + "/replaced." + std::to_string(kept),
                  ours + "[int32] Daemon_Count = " + std::to_string(kept) + "\n");
    }
    ASSERT_EQ(0, SaveInChild(path, "Monitoring\\Later", 1));
    const std::string file = ReadFile(path);
    EXPECT_NE(std::string::npos, file.find("[int32] Daemon_Count = 11\n")) << file;
    EXPECT_NE(std::string::npos, file.find("[int32] Monitoring\\Ours = 5\n")) << file;
}

// What a power cut or another program leaves at the path that is no
// settings file decides nothing: the next save puts the table back at the
// path, a start that goes on from a record at once, and what was there is
// kept aside once. Before the first run nothing but its complete lines is
// known, and only a change replaces it.
TEST(NoSettingsFileTest, TheNextSaveRestoresTheTableAndKeepsTheFileAside)
{
    struct Case
    {
        const char* name;
        std::string text;
        // Its complete value lines.
        std::vector<std::string> lines;
    };
    const std::string values = "[int32] IPC_Port_Service = 5939\n[int32] Daemon_Base = 1\n";
    const std::string before = TextfileHeader(1) + values;
    const Case cases[] = {
        {"NUL bytes", std::string(before.size(), '\0'), {}},
        {"no header line",
         values + "[int32] Monitoring\\First = 1\n",
         {"[int32] IPC_Port_Service = 5939\n", "[int32] Daemon_Base = 1\n", "[int32] Monitoring\\First = 1\n"}},
        {"garbage", std::string(1, '\x7f') + "ELF garbage\n", {}},
        {"header only", TextfileHeader(1), {}},
        {"cut mid-line",
         TextfileHeader(1) + "[int32] Daemon_Base = 1\n[int32] IPC_Port_Service = 59",
         {"[int32] Daemon_Base = 1\n"}},
    };
    enum class When
    {
        WhileRunning,
        BetweenRuns,
        BeforeTheFirstRun,
    };
    for (const When when : {When::WhileRunning, When::BetweenRuns, When::BeforeTheFirstRun})
    {
        for (const Case& c : cases)
        {
            const bool running = when == When::WhileRunning;
            SCOPED_TRACE(std::string(c.name) + (running                     ? ", while running"
                                                : when == When::BetweenRuns ? ", between runs"
                                                                            : ", before the first run"));
            TempDir dir;
            const std::string path = dir / "global.conf";
            WriteFile(path, before);
            ASSERT_EQ(0, SaveInChild(path, "Monitoring\\First", 1));
            if (when == When::BeforeTheFirstRun)
            {
                qvsettingstest::RemoveWriterFolders(path);
            }
            std::unique_ptr<StorageTextfileBackend> backend;
            if (running)
            {
                backend = std::make_unique<StorageTextfileBackend>(path, 1);
                backend->Open();
            }
            ReplaceByRename(path, c.text);
            if (!running)
            {
                backend = std::make_unique<StorageTextfileBackend>(path, 1);
                backend->Open();
            }
            if (when == When::BeforeTheFirstRun)
            {
                EXPECT_EQ(c.text, ReadFile(path)) << "opening alone changes nothing";
            }
            if (when != When::BetweenRuns)
            {
                backend->SetValue(L"Monitoring\\Second", "2", qvsettings::PropertyFlag::TypeInt32);
            }
            EXPECT_FALSE(backend->IsDirty());
            const std::string file = ReadFile(path);
            EXPECT_EQ(0u, file.rfind(TextfileHeader(1), 0)) << file;
            std::vector<std::string> expected = c.lines;
            if (when != When::BeforeTheFirstRun)
            {
                expected = {"[int32] IPC_Port_Service = 5939\n", "[int32] Daemon_Base = 1\n",
                            "[int32] Monitoring\\First = 1\n"};
            }
            if (when != When::BetweenRuns)
            {
                expected.push_back("[int32] Monitoring\\Second = 2\n");
            }
            for (const std::string& line : expected)
            {
                EXPECT_NE(std::string::npos, file.find(line)) << line << file;
            }
            std::size_t aside = 0;
            for (const std::string& name : qvsettingstest::FolderEntries(dir.Path()))
            {
                aside += name.size() > 8 && name.compare(name.size() - 8, 8, ".corrupt") == 0 ? 1 : 0;
            }
            EXPECT_EQ(1u, aside);
        }
    }
}

// The writer folder removed in the middle of a save (after the draft was
// written, before it reached the path): a failed save, said as one, that
// the failed-save timer tries again; the folder and its record are made
// again.
TEST(FailedSaveTest, AFolderRemovedDuringTheSaveIsAFailureTriedAgain)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, TextfileHeader(1) + "[int32] IPC_Port_Service = 5939\n");
    qvtesting::CapturingLogSink log;
    StorageTextfileBackend backend(path, 1, std::chrono::milliseconds(20));
    backend.Open();
    backend.SetValue(L"Monitoring\\First", "1", qvsettings::PropertyFlag::TypeInt32);
    const std::vector<std::string> folders = qvsettingstest::WriterFolders(path);
    ASSERT_EQ(1u, folders.size());
    // The draft is renamed into the folder, then a second name linked to
    // it: the folder goes right after, before the exchange.
    const auto removed = std::make_shared<bool>(false);
    const std::string folder = folders.front();
    auto removeOnceLinked = std::make_shared<std::function<void(int)>>();
    *removeOnceLinked = [removed, folder, weak = std::weak_ptr<std::function<void(int)>>(removeOnceLinked)](int left) {
        const std::vector<std::string> entries = qvsettingstest::FolderEntries(folder);
        if (std::any_of(entries.begin(), entries.end(),
                        [](const std::string& name) { return name.rfind("placed", 0) == 0; }))
        {
            *removed = std::system(("rm -rf '" + folder + "'").c_str()) == 0;
        }
        else if (const auto again = weak.lock(); again && left > 0)
        {
            qvsettingstest::steps::AtStep(1, [again, left] { (*again)(left - 1); });
        }
    };
    qvsettingstest::steps::AtStep(1, [removeOnceLinked] { (*removeOnceLinked)(40); });
    backend.SetValue(L"Monitoring\\Second", "2", qvsettings::PropertyFlag::TypeInt32);
    ASSERT_TRUE(*removed);
    EXPECT_TRUE(EventuallyTrue([&] { return !backend.IsDirty(); }));
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Monitoring\\Second = 2\n"));
    EXPECT_TRUE(qvsettingstest::Exists(folders.front() + "/record"));
    EXPECT_FALSE(log.Contains(qvapplog::LogLevel::Info, L"not accessible for writing"));
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Warning, L"was removed during the save"));
    // Tried again as a failed save, not as one waiting for another program.
    EXPECT_FALSE(log.Contains(L"another program has"));
}

}  // namespace
