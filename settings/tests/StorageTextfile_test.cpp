/*
 * Exercises settings storages kept in text files, working on real files in temporary folders and
 * comparing what a storage answers with what lies on disk. A storage is a view, with a name prefix
 * and an access mode, onto a backend that holds the table of values; views that share a backend
 * see one another's saves at once. A save updates the table and then replaces the file, so a
 * failed write leaves the backend dirty until a later save or the release of the last holder
 * writes it. Several tests therefore depend on object lifetimes: the storages must be gone before
 * a new one can prove that it read the file.
 */
#include "settings/qvsettings/StorageTextfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvhelper/StorageConfigurationLin.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvsettings/CustomStorageTextfileConfiguration.h"
#include "settings/qvsettings/Settings.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::StorageTextfile;
using qvsettingstest::DataEntries;
using qvsettingstest::Exists;
using qvsettingstest::MakeStorage;
using qvsettingstest::ModeOf;
using qvsettingstest::ReadFile;
using qvsettingstest::ReadUnmarked;
using qvsettingstest::TempDir;
using qvsettingstest::TextfileHeader;
using qvsettingstest::UnprivilegedFileAccess;
using qvsettingstest::WriteFile;
using qvtesting::CapturingLogSink;

// The process id of a process that has ended.
pid_t DeadProcessId()
{
    const pid_t child = ::fork();
    // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
    // the buffers it inherited from the test process.
    if (child == 0)
    {
        ::_exit(0);
    }
    // Until it is waited for, the ended child stays as a zombie and its id still counts as
    // existing.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Two storages on one file differ only in their prefix. Saving through the prefixed one puts
// "Monitoring\" before the name, and listing through it strips the prefix again and leaves out
// foreign names.
TEST(StorageTextfileTest, KeyPrefixSeparatesComponentsInOneFile)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    auto plain = MakeStorage(path, StorageTextfile::ModeReadWrite, L"", qvsettings::StorageKindMachine);
    auto prefixed = MakeStorage(path, StorageTextfile::ModeReadWrite, L"Monitoring\\", qvsettings::StorageKindMachine);
    // The rest relies on one common table: without it, the plain storage could not see the
    // prefixed save without reading the file again.
    ASSERT_EQ(plain->GetBackend(), prefixed->GetBackend());
    plain->SaveInt(L"IPC_Port_Service", 5939);
    prefixed->SaveInt(L"MaxNetworkNodesToReport", 20);
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Monitoring\\MaxNetworkNodesToReport = 20\n"));
    EXPECT_EQ((std::vector<std::wstring>{L"IPC_Port_Service", L"Monitoring\\MaxNetworkNodesToReport"}),
              plain->GetValueNames());
    EXPECT_EQ(std::vector<std::wstring>{L"MaxNetworkNodesToReport"}, prefixed->GetValueNames());
    EXPECT_TRUE(prefixed->HasValue(L"MaxNetworkNodesToReport"));
    // The prefixed storage looks for "Monitoring\IPC_Port_Service", which is not in the table,
    // although the bare name is.
    EXPECT_FALSE(prefixed->HasValue(L"IPC_Port_Service"));
    EXPECT_EQ(std::optional<std::int32_t>(20), plain->LoadInt(L"Monitoring\\MaxNetworkNodesToReport"));
    // A delete through one view takes the entry out for the other as well, here under its full
    // name.
    EXPECT_TRUE(prefixed->DeleteValue(L"MaxNetworkNodesToReport"));
    EXPECT_FALSE(plain->HasValue(L"Monitoring\\MaxNetworkNodesToReport"));
}

TEST(StorageTextfileTest, ReadOnlyStorageDropsSavesButSeesOtherWrites)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, TextfileHeader(1) + "[int32] Kept = 1\n");
    ::chmod(path.c_str(), 0600);
    auto reader = MakeStorage(path, StorageTextfile::ModeReadOnly, L"", qvsettings::StorageKindMachine);
    const std::string before = ReadFile(path);
    // A read-only storage drops the change before it reaches the table, not just before the file:
    // HasValue below finds no trace of it in memory either.
    reader->SaveInt(L"Dropped", 2);
    reader->SaveStringVector(L"DroppedToo", {L"x"});
    EXPECT_FALSE(reader->DeleteValue(L"Kept"));
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_FALSE(reader->HasValue(L"Dropped"));

    // Read-only belongs to the storage and not to the backend. The writer joins the backend that
    // the reader opened first and can still save through it, and the reader sees the result.
    auto writer = MakeStorage(path, StorageTextfile::ModeReadWrite, L"", qvsettings::StorageKindMachine);
    writer->SaveInt(L"Written", 3);
    EXPECT_EQ(std::optional<std::int32_t>(3), reader->LoadInt(L"Written"));
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Written = 3\n"));
}

TEST(StorageTextfileTest, BackendSharingFollowsTheKind)
{
    TempDir dir;
    const std::string machinePath = dir / "machine.conf";
    auto machine = MakeStorage(machinePath, StorageTextfile::ModeReadWrite, L"", qvsettings::StorageKindMachine);
    // Kind 1 takes the live machine backend whatever path it asks for.
    auto otherKind1 =
        MakeStorage(dir / "elsewhere.conf", StorageTextfile::ModeReadOnly, L"", qvsettings::StorageKindMachine);
    EXPECT_EQ(machine->GetBackend(), otherKind1->GetBackend());
    // Kind 3 shares it only for the same path, and then reports kind 1.
    auto samePath = MakeStorage(machinePath, StorageTextfile::ModeReadOnly, L"", qvsettings::StorageKindMachineAtPath);
    EXPECT_EQ(machine->GetBackend(), samePath->GetBackend());
    EXPECT_EQ(1, samePath->GetStorageKind());
    auto otherPath =
        MakeStorage(dir / "other.conf", StorageTextfile::ModeReadOnly, L"", qvsettings::StorageKindMachineAtPath);
    EXPECT_NE(machine->GetBackend(), otherPath->GetBackend());
    EXPECT_EQ(3, otherPath->GetStorageKind());
    // Once the last holder is gone the next storage reads the file afresh.
    machine->SaveInt(L"A", 1);
    // All three holders of the machine backend must go, or the next storage would join the live
    // table and the check would say nothing about the file. otherPath may stay open because it
    // holds a different backend.
    machine.reset();
    otherKind1.reset();
    samePath.reset();
    auto fresh = MakeStorage(machinePath, StorageTextfile::ModeReadOnly, L"", qvsettings::StorageKindMachine);
    EXPECT_EQ(std::optional<std::int32_t>(1), fresh->LoadInt(L"A"));
}

// One row of the parameterized test below: how the view spells its path, and whether it must end
// up on the service's backend.
struct LinkedPathCase
{
    // Becomes the last part of the test's name, so it must be unique and made of characters
    // GoogleTest accepts there, with no blanks.
    const char* name;
    // The path the view asks for, given the test folder (which holds
    // "qv-real/config/global.conf" and the link "quorvantis" -> "qv-real").
    std::string (*viewPath)(const std::string& folder);
    // True when the path leads to the service's file and the backends must be the same object;
    // false when they must differ.
    bool shared;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LinkedPathCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LinkedPathCase& linked, std::ostream* out)
{
    *out << linked.name;
}

class LinkedInstallationTest : public testing::TestWithParam<LinkedPathCase>
{
};

// The service's machine file is where its executable really lies
// (qv-real/bin/...), the main daemon's configuration is read through the
// linked installation folder (/opt/quorvantis -> qv-real): one file, one
// backend. A view reaches the same file however its folder is spelled, and
// only the same file.
TEST_P(LinkedInstallationTest, TheViewSharesTheBackendOfTheSameFileOnly)
{
    const LinkedPathCase& param = GetParam();
    TempDir dir;
    // Parents come before children, since mkdir creates one level at a time. ASSERT stops the test
    // here, because a half-built tree would make the later comparisons meaningless.
    ASSERT_EQ(0, ::mkdir((dir / "qv-real").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "qv-real/bin").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "qv-real/config").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "other").c_str(), 0755));
    // The link target is relative and is resolved from the link's own folder, so it works wherever
    // the temporary folder lies.
    ASSERT_EQ(0, ::symlink("qv-real", (dir / "quorvantis").c_str()));
    // The two global.conf files carry different ports, so reading 6001 through the view later
    // shows which file it reached.
    WriteFile(dir / "qv-real/config/global.conf", TextfileHeader(1) + "[int32] IPC_Port_Service = 6001\n");
    WriteFile(dir / "other/global.conf", TextfileHeader(1) + "[int32] IPC_Port_Service = 6002\n");
    WriteFile(dir / "qv-real/config/linked.conf", TextfileHeader(1));
    ASSERT_EQ(0, ::unlink((dir / "qv-real/config/linked.conf").c_str()));
    ASSERT_EQ(0, ::symlink("global.conf", (dir / "qv-real/config/linked.conf").c_str()));

    // The service opens first, so its backend is already live when the view asks for its path. It
    // is given the bin folder and ends up on config/global.conf beside it.
    const auto service = qvclientbase::GetMonitoringStorage(false, dir / "qv-real/bin");
    const auto view = qvclientbase::OpenGlobalConfiguration(param.viewPath(dir.Path()));
    // GetBackend is reached through the concrete type, hence the casts; the assertions after them
    // guard the dereferences.
    const auto* serviceFile = dynamic_cast<StorageTextfile*>(service.get());
    const auto* viewFile = dynamic_cast<StorageTextfile*>(view.get());
    ASSERT_NE(nullptr, serviceFile);
    ASSERT_NE(nullptr, viewFile);
    // Checks both directions: a missed match fails the shared rows, and a match made too freely,
    // by file name alone for instance, fails the AnotherFolder row.
    EXPECT_EQ(param.shared, serviceFile->GetBackend() == viewFile->GetBackend());
    service->SaveInt(L"Level", 7);
    if (param.shared)
    {
        // One table: the view sees our change at once, the file has one
        // writer of ours.
        EXPECT_EQ(std::optional<std::int32_t>(7), view->LoadInt(L"Monitoring\\Level"));
        EXPECT_EQ(std::optional<std::int32_t>(6001), view->LoadInt(L"IPC_Port_Service"));
    }
}

// Runs the test once for each row. The last lambda turns the row's name into the test name, so a
// failure shows the spelling that caused it instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Paths, LinkedInstallationTest,
    testing::Values(
        LinkedPathCase{"ThroughTheLinkedFolder",
                       [](const std::string& folder) { return folder + "/quorvantis/config/global.conf"; }, true},
        LinkedPathCase{"AsTheRealFolder",
                       [](const std::string& folder) { return folder + "/qv-real/config/global.conf"; }, true},
        LinkedPathCase{"WithDotDotAndDoubledSlashes",
                       [](const std::string& folder) { return folder + "/quorvantis//bin/../config/global.conf"; },
                       true},
        LinkedPathCase{"AnotherFolder", [](const std::string& folder) { return folder + "/other/global.conf"; }, false},
        // A link at the file itself is never read through.
        LinkedPathCase{"ALinkToTheFile",
                       [](const std::string& folder) { return folder + "/qv-real/config/linked.conf"; }, false}),
    [](const testing::TestParamInfo<LinkedPathCase>& info) { return std::string(info.param.name); });

TEST(StorageTextfileTest, UnchangedTextsAndAbsentNamesWriteNothing)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    auto storage = MakeStorage(path);
    storage->SaveInt(L"A", 1);
    ASSERT_TRUE(Exists(path));
    ::unlink(path.c_str());
    // The file was removed behind the storage's back, so a write would bring it back. Saving 1
    // over 1 must leave it missing, while the 2 further down must create it again.
    storage->SaveInt(L"A", 1);
    EXPECT_FALSE(storage->DeleteValue(L"Absent"));
    EXPECT_FALSE(Exists(path));
    storage->SaveInt(L"A", 2);
    EXPECT_TRUE(Exists(path));
}

// Entries are lines of the form "[type] name = text", so a blank or a line break in a name could
// be read back as a different entry, or as two.
TEST(StorageTextfileTest, NamesThatWouldBreakTheLayoutAreRefused)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    CapturingLogSink sink;
    auto storage = MakeStorage(path);
    storage->SaveInt(L"Good", 1);
    for (const wchar_t* name : {L"with blank", L"with\ttab", L"Evil\n[int32] Injected", L""})
    {
        storage->SaveInt(name, 5);
        EXPECT_FALSE(storage->HasValue(name));
    }
    // Goes straight to the backend, past the conversion done by the storage, to show that the text
    // of a value is checked too. Its line break would otherwise start a second entry, "Injected".
    storage->GetBackend()->SetValue(L"RawText", "1\n[int32] Injected = 2", qvsettings::PropertyFlag::TypeInt32);
    EXPECT_EQ(TextfileHeader() + "[int32] Good = 1\n", ReadUnmarked(path));
    // Four refused names from the loop plus the one raw text make five messages.
    EXPECT_EQ(5u, sink.Count(L"cannot be stored in a settings file"));
}

TEST(StorageTextfileTest, CheckAccessLeavesNoFileBehind)
{
    TempDir dir;
    const std::string path = dir / "new.conf";
    // The writable check succeeds for a file that does not exist yet and must clean up whatever it
    // did to find out.
    EXPECT_TRUE(MakeStorage(path)->CheckAccess());
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(MakeStorage(path, StorageTextfile::ModeReadOnly)->CheckAccess());
    // Here the folder itself is missing, so a save could not create the file and the check has to
    // fail.
    EXPECT_FALSE(MakeStorage(dir / "missing/x.conf")->CheckAccess());
}

TEST(StorageConfigurationTest, InstallationPathsFollowTheBinRule)
{
    // One row: the folder of the executable and the two paths expected from it.
    struct Case
    {
        const char* executableDirectory;
        const char* machineFile;
        const char* keyFile;
    };
    // A last component that is exactly "bin" is dropped before "config" is added, with or without
    // a trailing slash: "/opt/x/bin" gives "/opt/x/config/global.conf". "/opt/bin2/" keeps its
    // folder, which a plain search for "bin" would get wrong.
    const Case cases[] = {
        {"/opt/x/bin/", "/opt/x/config/global.conf", "/opt/x/config/settings.key"},
        {"/opt/x/", "/opt/x/config/global.conf", "/opt/x/config/settings.key"},
        {"/opt/bin2/", "/opt/bin2/config/global.conf", "/opt/bin2/config/settings.key"},
        {"/opt/x/bin", "/opt/x/config/global.conf", "/opt/x/config/settings.key"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.machineFile, qvhelper::StorageConfigurationLin(1, std::string(c.executableDirectory)).GetFilePath())
            << c.executableDirectory;
        EXPECT_EQ(c.keyFile, qvhelper::GetDefaultSettingsKeyFilePath(std::string(c.executableDirectory)))
            << c.executableDirectory;
    }
    EXPECT_EQ("", qvhelper::StorageConfigurationLin(3, std::string("/opt/x/")).GetFilePath());
}

TEST(StorageConfigurationTest, CreatedStoragesLiveInTheInstallation)
{
    TempDir dir;
    ::mkdir((dir / "bin").c_str(), 0755);
    ::mkdir((dir / "config").c_str(), 0755);
    {
        // The folder passed is bin, yet the file is expected in its sibling config, which had to
        // be created beforehand.
        auto storage =
            qvhelper::CreateStorageTextfile(1, StorageTextfile::ModeReadWrite, L"Monitoring\\", dir / "bin/");
        storage->SaveInt(L"Log_Level", 50);
    }
    EXPECT_NE(std::string::npos, ReadFile(dir / "config/global.conf").find("[int32] Monitoring\\Log_Level = 50\n"));

    WriteFile(dir / "main.conf", TextfileHeader(3) + "[strng] Remote_Settings_RemoteManagement_Policy = \n");
    auto mainDaemon = qvhelper::OpenMainDaemonConfiguration(dir / "main.conf");
    EXPECT_TRUE(mainDaemon->HasValue(L"Remote_Settings_RemoteManagement_Policy"));
    // The main daemon's configuration is opened for reading, so the save is dropped and the name
    // stays absent even in memory.
    mainDaemon->SaveInt(L"IPC_Port_Service", 1);
    EXPECT_FALSE(mainDaemon->HasValue(L"IPC_Port_Service"));
    // An absent file gives a usable storage without values, not a null pointer, so this chained
    // call is valid.
    EXPECT_FALSE(qvhelper::OpenMainDaemonConfiguration(dir / "absent.conf")->HasValue(L"IPC_Port_Service"));
}

TEST(StorageSaveTest, NewAndRepairedFilesHaveMode0600)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    // The storage lives for this one statement, so no holder is left when the file is rewritten
    // below.
    MakeStorage(path)->SaveInt(L"A", 1);
    EXPECT_EQ(0600u, ModeOf(path));

    WriteFile(path, TextfileHeader() + "[int32] A = 2\n");
    ::chmod(path.c_str(), 0644);
    MakeStorage(path, StorageTextfile::ModeReadOnly);
    EXPECT_EQ(0644u, ModeOf(path)) << "a read-only storage never repairs the mode";
    // Opening for writing is enough to repair the mode, without a save; the contents must come
    // through unchanged.
    MakeStorage(path);
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_EQ(TextfileHeader() + "[int32] A = 2\n", ReadUnmarked(path));
}

TEST(StorageSaveTest, ReadOnlyFolderKeepsTheBackendDirtyUntilALaterSaveSucceeds)
{
    TempDir dir;
    const std::string folder = UnprivilegedFileAccess::MakeOwnedFolder(dir, "config");
    const std::string path = folder + "/settings.conf";
    CapturingLogSink sink;
    // Permission bits do not hold root back, so the 0555 below can block a save only while the
    // process runs without that privilege.
    UnprivilegedFileAccess unprivileged;
    auto storage = MakeStorage(path);
    storage->SaveInt(L"First", 1);
    const std::string saved = ReadFile(path);
    ASSERT_NE(std::string::npos, saved.find("First = 1"));

    // Taking the write permission from the folder is what blocks the save, because the file is
    // replaced by a new one and not written in place. Its own mode would not matter.
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0555));
    storage->SaveInt(L"Second", 2);
    // The failed save leaves three different states: the file still holds the old text, the table
    // already holds 2, and the dirty flag records the gap between them.
    EXPECT_TRUE(storage->GetBackend()->IsDirty());
    EXPECT_EQ(saved, ReadFile(path));
    EXPECT_EQ(std::optional<std::int32_t>(2), storage->LoadInt(L"Second"));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Info, L"StorageTextfileBackend: file '" + qvstd::Utf8ToWide(path) +
                                                            L"' is not accessible for writing"))
        << sink.Dump();

    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    // A save writes the whole table, so this one also carries Second, which had failed before, and
    // clears the dirty flag.
    storage->SaveInt(L"Third", 3);
    EXPECT_FALSE(storage->GetBackend()->IsDirty());
    EXPECT_EQ(TextfileHeader() + "[int32] First = 1\n[int32] Second = 2\n[int32] Third = 3\n", ReadUnmarked(path));
    // The failed attempt must not leave a partial file next to the real one.
    EXPECT_EQ((std::vector<std::string>{"settings.conf"}), DataEntries(folder));
}

TEST(StorageSaveTest, LastHolderSavesAnUnsavedChangeOnceMore)
{
    TempDir dir;
    const std::string folder = UnprivilegedFileAccess::MakeOwnedFolder(dir, "config");
    const std::string path = folder + "/settings.conf";
    UnprivilegedFileAccess unprivileged;
    auto storage = MakeStorage(path);
    // The folder is locked before the first save, so the value exists in memory alone and no file
    // is created.
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0555));
    storage->SaveInt(L"Pending", 1);
    EXPECT_FALSE(Exists(path));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    // Releasing the last holder tries the pending save again. The folder must be writable by now,
    // since no later save would follow.
    storage.reset();
    EXPECT_EQ(TextfileHeader() + "[int32] Pending = 1\n", ReadUnmarked(path));
}

TEST(StorageSaveTest, UnreadableFileIsNeverOverwritten)
{
    TempDir dir;
    const std::string folder = UnprivilegedFileAccess::MakeOwnedFolder(dir, "config");
    const std::string path = folder + "/settings.conf";
    const std::string original = TextfileHeader() + "[int32] Precious = 1\n";
    WriteFile(path, original);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0000));
    CapturingLogSink sink;
    {
        // Declared before the storage and so destroyed after it: a save attempted while the last
        // holder goes away still runs without privileges.
        UnprivilegedFileAccess unprivileged;
        auto storage = MakeStorage(path);
        // The existing entries could not be read, so writing the table would lose them. The
        // backend therefore gives up writing for its whole life instead of trying again later.
        EXPECT_TRUE(storage->GetBackend()->IsReadOnlyForRun());
        storage->SaveInt(L"New", 2);
        EXPECT_EQ(std::optional<std::int32_t>(2), storage->LoadInt(L"New"));  // kept in memory
        // A second change, there to show that the message about keeping changes in memory is
        // logged once and not per save.
        storage->SaveInt(L"Newer", 3);
    }
    // Read after the storage is gone, so this also covers the save that the last holder would
    // otherwise make.
    EXPECT_EQ(original, ReadFile(path));
    EXPECT_TRUE(sink.Contains(
        qvapplog::LogLevel::Error,
        L"StorageTextfileBackend::Open: Unable to open configuration file '" + qvstd::Utf8ToWide(path) + L"' (RO)"));
    EXPECT_EQ(1u, sink.Count(L"changes are kept in memory only")) << sink.Dump();
}

TEST(StorageSaveTest, FileWithUnknownHeaderIsMovedAsideBeforeItIsReplaced)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    const std::string foreign = "Some Other Program\nkey=value\n";
    WriteFile(path, foreign);
    CapturingLogSink sink;
    auto reader = MakeStorage(path, StorageTextfile::ModeReadOnly);
    auto storage = MakeStorage(path);
    EXPECT_EQ(foreign, ReadFile(path)) << "opening alone changes nothing";
    // The first real change triggers the move: the foreign file gets a new name, and only then
    // does a file with our header take its place.
    storage->SaveInt(L"A", 1);
    EXPECT_EQ(TextfileHeader() + "[int32] A = 1\n", ReadUnmarked(path));
    const auto entries = DataEntries(dir.Path());
    ASSERT_EQ(2u, entries.size());
    // The folder holds the new file and the moved one; the order of the listing is not relied
    // upon.
    const std::string aside = entries[0] == "settings.conf" ? entries[1] : entries[0];
    // rfind with position 0 can match only at the start, so this is a test for the prefix. The
    // suffix check below takes the last 8 characters, the length of ".corrupt".
    EXPECT_EQ(0u, aside.rfind("settings.conf.", 0)) << aside;
    EXPECT_EQ(".corrupt", aside.substr(aside.size() - 8)) << aside;
    EXPECT_EQ(foreign, ReadFile(dir / aside));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"ParseTextfile: Unknown header in"));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"had an unknown header; moved aside to")) << sink.Dump();
    // The file now has a known header, so another save replaces it without moving anything aside.
    storage->SaveInt(L"B", 2);
    EXPECT_EQ(2u, DataEntries(dir.Path()).size()) << "moved aside once";
}

TEST(StorageSaveTest, StaleTemporaryFilesOfEndedProcessesAreRemovedAtOpen)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    // The name is the settings path, ".tmp.", the id of the writing process and a further number.
    // Whether that process still runs decides if the file may go; a live writer could still be
    // using it.
    const std::string stale = path + ".tmp." + std::to_string(DeadProcessId()) + ".77";
    const std::string live = path + ".tmp.1.1";  // process 1 always runs
    // Belongs to another settings file, so it must stay even if no process 999999 exists.
    const std::string unrelated = dir / "other.conf.tmp.999999.1";
    for (const auto& file : {stale, live, unrelated})
    {
        WriteFile(file, "partial");
    }
    CapturingLogSink sink;
    // Opening does the cleaning; no save is needed, and the storage is released at once.
    MakeStorage(path);
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(live));
    EXPECT_TRUE(Exists(unrelated));
    EXPECT_TRUE(sink.Contains(L"removed temporary file"));
}

TEST(StorageSaveTest, SavesGoThroughTheAtomicWriter)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    // Our own temporary name (the draft in the writer's folder) already
    // taken by a directory: the write fails, the old file stays whole and
    // the backend stays dirty.
    auto storage = MakeStorage(path);
    // This first save must come before the lookup below, which expects to find exactly one writer
    // folder for the path.
    storage->SaveInt(L"A", 1);
    const std::string before = ReadFile(path);
    const auto writers = qvsettingstest::WriterFolders(path);
    ASSERT_EQ(1u, writers.size());
    const std::string temporary = qvfileutils::AtomicFileWriter::TemporaryPath(writers[0] + "/part").string();
    // A directory cannot be opened for writing as a file, even by root, so this makes the write
    // fail without any change of privileges.
    ASSERT_EQ(0, ::mkdir(temporary.c_str(), 0700));
    CapturingLogSink sink;
    storage->SaveInt(L"A", 2);
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_TRUE(storage->GetBackend()->IsDirty());
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Warning, L"StorageTextfileBackend: could not replace"))
        << sink.Dump();
    ::rmdir(temporary.c_str());
    // Once the obstacle is gone, saving B also writes the pending A = 2, as the file gets the
    // whole table.
    storage->SaveInt(L"B", 3);
    EXPECT_EQ(TextfileHeader() + "[int32] A = 2\n[int32] B = 3\n", ReadUnmarked(path));
}

TEST(StorageSaveTest, SettingsSurviveARestartThroughTheFile)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    const qvsettings::PropertyFlags intFlags = qvsettings::PropertyFlag::TypeInt32 | 1;
    const qvsettings::PropertyFlags listFlags =
        qvsettings::PropertyFlag::TypeString | qvsettings::PropertyFlag::TypeVector | 1;
    // Builds a fresh Settings object as a program start would: the properties are registered with
    // their defaults first, then values from the file replace them. Both runs share this code, so
    // they differ only in what the file holds.
    auto make = [&] {
        auto settings =
            std::make_unique<qvsettings::Settings>(L"", 1, qvsettings::Settings::ConverterList{}, false, 0, nullptr);
        settings->RegisterProperty(L"Level", 100, intFlags);
        settings->RegisterProperty(L"Names", std::vector<std::wstring>{L"default"}, listFlags);
        settings->LoadFromStorage(MakeStorage(path), 0);
        return settings;
    };
    {
        // The block ends the first run. Its settings and storage must be gone before the second
        // make, or the values could come from memory instead of the file.
        auto settings = make();
        settings->SetValue(L"Level", 7);
        settings->SetValue(L"Names", std::vector<std::wstring>{});
    }
    auto settings = make();
    EXPECT_EQ(7, settings->GetInt(L"Level"));
    // An empty list has to be stored as an entry of its own. If it were left out of the file, the
    // registered default with its one element would come back.
    EXPECT_TRUE(settings->GetStringVector(L"Names").empty()) << "a cleared list stays cleared";
}

}  // namespace
