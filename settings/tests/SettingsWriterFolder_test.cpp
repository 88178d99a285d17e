// The writer folder a backend of the shared settings file keeps beside it,
// and saves that fail: a process that only reads the file takes no writer's
// number over, a folder removed while the backend runs is made again, and a
// failed save is tried again without another change.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/StorageTextfile.h"
#include "settings/qvsettings/StorageTextfileBackend.h"
#include "settings/qvsettings/TextfileSaveMark.h"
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

}  // namespace
