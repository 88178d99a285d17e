// The service's settings object: every key declared once with a default of
// its type, what the IPC setter accepts and which of it reaches the file,
// the logging keys, the caches and the remote-management policy test.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "settings/qvclientbase/ClientPropertyRegistration.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvsettings/PropertyTypeTable.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"
#include "settings/qvsettings/TextfileValueFormat.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvpelmoramonitoring::CreateMonitoringSettings;
using qvsettings::PropertyFlags;
using qvsettings::PropertyValue;
using qvsettingstest::ReadFile;
using qvsettingstest::TempDir;
using qvsettingstest::WriteFile;

// Keys the Parts' tables declare, plus the two authentication constants the
// IPC layer declares with its port.
constexpr std::size_t kDeclaredKeys = 278;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary folder and no settings file left by another.
class ServiceSettingsTest : public testing::Test
{
protected:
    // Some tests write config/global.conf before any settings object exists, so the folder has to
    // be there first.
    void SetUp() override { ::mkdir((m_dir / "config").c_str(), 0755); }

    std::string SettingsFile() const { return m_dir / "config/global.conf"; }
    // Builds the real service object on the fixture's folder. A second call opens the same
    // settings file again, which is how the tests imitate a restart. The version text given here
    // comes back later as "UpdateVersion", as "Version" in the file and from GetVersion.
    qvstd::nn_shared_ptr<qvpelmoramonitoring::MonitoringSettings> Create(bool readOnly = false)
    {
        return CreateMonitoringSettings(L"15.2.7", readOnly, m_dir.Path());
    }

    // Locals of a test body are destroyed before the fixture's members, so a settings object held
    // there goes before the folder its file lives in.
    TempDir m_dir;
};

// Records every declaration of the settings-side tables.
class RecordingInit : public qvsettings::IPropertyInitialization, public qvsettings::ISettingsVerification
{
public:
    void RegisterProperty(const std::wstring& key, const PropertyValue&, PropertyFlags) override
    {
        // A vector keeps repeated keys, which the duplicate check depends on; a set here would
        // hide a second declaration.
        keys.push_back(key);
    }
    // The interface demands both verify hooks, but the count needs only the keys, so they record
    // nothing.
    void SetVerifyFunctionForProperty(const std::wstring&, qvsettings::VerifyFunction) override {}
    void SetVerifyOnLoadFunctionForProperty(const std::wstring&, qvsettings::VerifyOnLoadFunction) override {}
    std::vector<std::wstring> keys;
};

// Works in two passes: the static tables go into the recorder, which shows duplicates, then a real
// object is enumerated, which shows flags and defaults. The real object holds 13 keys more than
// the recorder sees (278 against 265), so a new key in the tables changes both numbers.
TEST_F(ServiceSettingsTest, EveryKeyIsDeclaredOnceWithADefaultOfItsType)
{
    RecordingInit init;
    // The recorder implements both the declaring and the verifying interface, so the same object
    // is passed twice.
    qvpelmoramonitoring::MonitoringSettings::RegisterSettingsKeys(init, init, L"1.2.3");
    const std::set<std::wstring> distinct(init.keys.begin(), init.keys.end());
    EXPECT_EQ(distinct.size(), init.keys.size()) << "a key is declared twice";
    EXPECT_EQ(init.keys.size(), 265u);

    const auto settings = Create();
    std::size_t count = 0;
    std::set<std::wstring> bit14;
    // The callback reads the default from the object being enumerated, so ForEachProperty has to
    // tolerate calls back into it while it runs.
    settings->ForEachProperty(
        [&](const std::wstring& key, PropertyFlags flags, const PropertyValue&) {
            ++count;
            const PropertyValue defaultValue = settings->GetDefaultValue(key);
            EXPECT_EQ(defaultValue.Kind(), qvsettings::PropertyTypeTable::ExpectedKind(flags))
                << qvstd::WideToUtf8(key);
            // 0x4000 is bit 14, the bit that decides whether a stored value is read back from the
            // file, as the restart test below shows.
            if ((flags & 0x4000) != 0)
            {
                bit14.insert(key);
            }
        },
        false);
    EXPECT_EQ(count, kDeclaredKeys);
    // The Parts' 17 and the two authentication constants.
    EXPECT_EQ(bit14.size(), 19u);
    // An undeclared key answers with flag word 0 instead of raising, so a caller can tell it from
    // the declared keys.
    EXPECT_EQ(settings->GetPropertyFlags(L"NoSuchKey"), 0u);
}

// The flag words are spelled out as numbers, so a change to a named flag constant shows up here
// just as a change to a declaration does. A difference means that loading, saving or access to
// that key may have changed.
TEST_F(ServiceSettingsTest, FlagWordsAndComputedDefaults)
{
    const auto settings = Create();
    // Bit 14 can be read off the words: 0x24000400d for the port contains 0x4000, while
    // 0x240000001 for "ClientID" does not.
    const struct
    {
        const wchar_t* key;
        PropertyFlags flags;
    } cases[] = {
        {L"Is_Logged_In", 0x104000060c},
        {L"ClientID", 0x240000001},
        {L"Logging_Is_Paused", 0x1040004008},
        {L"Log_Directory", 0x840004029},
        {L"IPC_Port_Service", 0x24000400d},
        {L"MaxPelmoraLogfileSize", 0x240004001},
        {L"DownloadEnvironment", 0x240004601},
        {L"MonitoringCheckList", 0x820004201},
        {L"MonitoringInstallationType", 0x240000009},
        {L"MFAConnectionApprovers", 0x16040000609},
        {L"IPC_AuthServiceConstant", 0x2000004021},
        {L"IPC_AuthClientConstant", 0x2000004021},
        {L"AccessControl\\AC_Client_Custom_ChangeDirAllowed", 0x220000002},
        {L"Security\\Security_Limit_Authentication_Level", 0x240000029},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(settings->GetPropertyFlags(c.key), c.flags) << qvstd::WideToUtf8(c.key);
    }
    // The default is computed from the version given to Create and is a list with that one entry,
    // not a plain string.
    EXPECT_EQ(settings->GetStringVector(L"UpdateVersion"), std::vector<std::wstring>{L"15.2.7"});
    EXPECT_FALSE(settings->GetString(L"Build_Time").empty());
    EXPECT_EQ(settings->GetInt(L"MaxIPAddressesToScan"), 65536);
    EXPECT_EQ(settings->GetString(L"VersionInfo"), L"3.0");
    EXPECT_EQ(settings->GetInt(L"Restore_Session_WinSession_Id"), -1);

    RecordingInit init;
    qvclientbase::RegisterConnectionStateProperties(init, true);
    // A bare Settings object has none of the service's own declarations, so the word seen is the
    // one this registration function gives. With true as its last argument "ClientID" gets
    // 0x240000061, which is the service's 0x240000001 plus bits 0x20 and 0x40.
    qvsettings::Settings plain(L"x", 1, {}, false, 4, nullptr);
    qvclientbase::RegisterConnectionStateProperties(plain, true);
    EXPECT_EQ(plain.GetPropertyFlags(L"ClientID"), 0x240000061u);
}

// An out-of-range number is not refused: SetValue returns true and stores the nearest bound. A
// proposed 5 is stored as 10 and 1000 as 300, while 10 and 300 themselves pass unchanged. A caller
// that needs the effective value must read it back.
TEST_F(ServiceSettingsTest, MessageBoxSecondsAreClamped)
{
    const auto settings = Create();
    for (const wchar_t* key : {L"MsgBoxDefaultTimeout", L"AskForConfirmationMessageboxSeconds"})
    {
        const struct
        {
            std::int32_t proposed;
            std::int32_t stored;
        } cases[] = {{5, 10}, {1000, 300}, {90, 90}, {10, 10}, {300, 300}};
        for (const auto& c : cases)
        {
            EXPECT_TRUE(settings->SetValue(key, c.proposed));
            EXPECT_EQ(settings->GetInt(key), c.stored) << c.proposed;
        }
    }
    // The verify function itself refuses another kind with the exception line.
    qvtesting::CapturingLogSink sink;
    // The current value is an int32 and the proposed one a string. The function turns the kind
    // error into an empty result and a log line, so no exception reaches the caller; the sink has
    // to exist before the call to catch that line.
    EXPECT_FALSE(qvclientbase::VerifyMsgBoxDefaultTimeout(std::int32_t{90}, std::wstring(L"x")));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"ClientSettings::VerifyMsgBoxDefaultTimeout exception: "));
    // The on-load check hands back the value to use: 3 returns as it is, and 5 gives an empty
    // result.
    EXPECT_FALSE(qvclientbase::VerifyPasswordStrengthOnLoad(std::int32_t{5}));
    EXPECT_EQ(qvclientbase::VerifyPasswordStrengthOnLoad(std::int32_t{3}), PropertyValue(std::int32_t{3}));
}

// Acceptance and saving are separate decisions. "Is_Logged_In" is taken but stays in memory,
// "CurlVerboseLogging" is taken and written, and "Log_Level" is refused here although SetValue
// changes it in other tests.
TEST_F(ServiceSettingsTest, IpcSetterAcceptsOnlyItsAllowListAndPersistsByFlags)
{
    const struct
    {
        const wchar_t* key;
        // For a refused key this must differ from the value the object already holds, or the
        // comparison after the call would take the refusal for an acceptance.
        PropertyValue value;
        bool accepted;
        bool persisted;
    } cases[] = {
        {L"Is_Logged_In", true, true, false},
        {L"CurlVerboseLogging", true, true, true},
        {L"ClientIdOfSession", std::int32_t{77}, true, false},
        {L"ClientStatisticsDebug", std::wstring(L"dbg"), true, false},
        {L"UseTestMasterKeys", true, true, true},
        {L"MonitoringServiceRegistered", true, true, true},
        {L"MonitoringInstallationType", std::int32_t{2}, true, true},
        {L"Log_Level", std::int32_t{50}, false, false},
        {L"ClientID", std::int32_t{5}, false, false},
        {L"MonitoringCheckList", std::wstring(L"{}"), false, false},
        {L"NotDeclared", std::int32_t{1}, false, false},
    };
    const auto settings = Create();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(qvstd::WideToUtf8(c.key));
        const PropertyValue before = settings->GetValue(c.key);
        // The outcome is judged by reading the value back and by looking in the file straight
        // afterwards; no separate save call is made, so an accepted persistent key has to be
        // written during this call.
        settings->SetPropertyFromIpc(c.key, PropertyValue(), c.value);
        EXPECT_EQ(settings->GetValue(c.key) == c.value, c.accepted);
        if (!c.accepted)
        {
            EXPECT_EQ(settings->GetValue(c.key), before);
        }
        const std::string file = ReadFile(SettingsFile());
        // The space after the key ends the name, so a longer key that starts with the same letters
        // is not taken for a match.
        EXPECT_EQ(file.find("Monitoring\\" + qvstd::WideToUtf8(c.key) + " ") != std::string::npos, c.persisted) << file;
    }
    // A value of the wrong kind for an allow-listed key is refused.
    settings->SetPropertyFromIpc(L"MonitoringInstallationType", PropertyValue(), std::wstring(L"2"));
    // Still the 2 stored by the table above: the text "2" is neither converted nor allowed to
    // clear the number.
    EXPECT_EQ(settings->GetInt(L"MonitoringInstallationType"), 2);

    // The product line's class alone does not take the monitoring keys.
    qvpelmorasetup::PelmoraSettings pelmora(L"v", 1, {}, m_dir.Path());
    qvclientbase::RegisterClientProperties(pelmora, pelmora);
    pelmora.SetPropertyFromIpc(L"MonitoringInstallationType", PropertyValue(), std::int32_t{2});
    // The same call with the same value left 2 in the service's object; here the read gives 0.
    EXPECT_EQ(pelmora.GetInt(L"MonitoringInstallationType"), 0);
}

// "Logging_Is_Paused" carries bit 14 (0x1040004008 contains 0x4000), so a missing read-back bit is
// not what makes it false after loading. The pause holds while the object lives and is gone in the
// next one.
TEST_F(ServiceSettingsTest, PausedLoggingNeverSurvivesARestart)
{
    WriteFile(SettingsFile(),
              "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
              "[bool ] Monitoring\\Logging_Is_Paused = 1\n"
              "[int32] Monitoring\\Log_Level = 70\n"
              "[bool ] Monitoring\\MonitoringServiceRegistered = 1\n");
    {
        const auto settings = Create();
        EXPECT_FALSE(settings->GetBool(L"Logging_Is_Paused"));
        // Shows that the file was really loaded, since 70 can only come from it; otherwise the
        // false above would prove nothing.
        EXPECT_EQ(settings->GetInt(L"Log_Level"), 70);
        // Read back only with bit 14.
        EXPECT_FALSE(settings->GetBool(L"MonitoringServiceRegistered"));
        EXPECT_TRUE(settings->SetValue(L"Logging_Is_Paused", true));
        EXPECT_TRUE(settings->GetBool(L"Logging_Is_Paused"));
    }
    // The inner block has ended, so the first object is released before this one loads the same
    // file, as with a process that stops and starts again.
    const auto restarted = Create();
    EXPECT_FALSE(restarted->GetBool(L"Logging_Is_Paused"));
}

// The log folder is the logger's own unless the settings file names
// another: a settings object made after the logger has its folder as the
// default of "Log_Directory", so the set-up hands the logger that folder
// back, where it tries both file names before its fallback folder; it is
// never written to the file.
TEST_F(ServiceSettingsTest, LogDirectoryDefaultsToTheLoggersFolder)
{
    qvtesting::CapturingLogSink sink;
    // Has to run before Create, because the default of "Log_Directory" is taken from the logger
    // while the settings object is being made.
    qvlogging::SetLogDirectory(L"/opt/quorvantis/bin/logfiles/");
    {
        const auto settings = Create();
        EXPECT_EQ(settings->GetString(L"Log_Directory"), L"/opt/quorvantis/bin/logfiles/");
        // Changing another persistent key forces a save. Without it the missing "Log_Directory"
        // line would say nothing about what a save writes.
        EXPECT_TRUE(settings->SetValue(L"Log_Level", std::int32_t{50}));
        EXPECT_EQ(ReadFile(SettingsFile()).find("Log_Directory"), std::string::npos) << ReadFile(SettingsFile());
    }
    // The first object is gone by now, so nothing of it can write over this file before the next
    // one loads it.
    WriteFile(SettingsFile(),
              "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
              "[strng] Monitoring\\Log_Directory = \"/var/log/quorvantis/\"\n");
    EXPECT_EQ(Create()->GetString(L"Log_Directory"), L"/var/log/quorvantis/");
}

TEST_F(ServiceSettingsTest, AuthenticationConstantsAreReadFromTheFileAndNeverWritten)
{
    // The 32 hex digits are 16 bytes. The two constants run in opposite directions, so an exchange
    // of service and client anywhere on the way would show.
    const std::string serviceLine = "[bin  ] Monitoring\\IPC_AuthServiceConstant = 00112233445566778899aabbccddeeff\n";
    const std::string clientLine = "[bin  ] Monitoring\\IPC_AuthClientConstant = ffeeddccbbaa99887766554433221100\n";
    WriteFile(SettingsFile(), "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n" +
                                  serviceLine + clientLine);
    const auto settings = Create();
    // Reads the way the IPC layer does, through the adapter over the live settings object, so the
    // check covers file parsing, the adapter and the choice of key for each side.
    const auto ipc = qvinterprocessbase::IpcSettings::Create(
        std::make_shared<qvsettings::SettingsAccessAdapter>(settings.as_nullable()));
    const qvinterprocessbase::IpcAuthSettings auth = ipc->GetAuthSettings();
    EXPECT_EQ(qvsettings::TextfileValueFormat::BytesToHex(auth.serviceAnswerConstant.Get()),
              "00112233445566778899aabbccddeeff");
    EXPECT_EQ(qvsettings::TextfileValueFormat::BytesToHex(auth.clientAnswerConstant.Get()),
              "ffeeddccbbaa99887766554433221100");

    // A change in memory does not reach the file: its owner keeps them.
    EXPECT_TRUE(settings->SetValue(L"IPC_AuthClientConstant", qvstd::ByteArray(std::vector<unsigned char>(16, 0x42))));
    // A save is needed to see whether the 0x42 bytes now in memory leak out; "Log_Level" provides
    // it.
    EXPECT_TRUE(settings->SetValue(L"Log_Level", std::int32_t{50}));
    const std::string file = ReadFile(SettingsFile());
    // Proves that the save took place. Without it the two checks below would also pass on a file
    // nobody had touched.
    EXPECT_NE(file.find("Monitoring\\Log_Level = 50"), std::string::npos) << file;
    EXPECT_NE(file.find(serviceLine), std::string::npos) << file;
    EXPECT_NE(file.find(clientLine), std::string::npos) << file;
}

// The main daemon as a second writer of its global configuration: under the
// file lock it adds its policy line, changes its client id, drops its port
// line and sets a value of the service's own, either by renaming a new file
// over the old one or by rewriting the file in place.
constexpr const char* kMainDaemonWriter = R"(
import fcntl, os, sys
path, style = sys.argv[1], sys.argv[2]
with open(path, "r+") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    kept = []
    for line in f.read().split("\n"):
        if line.startswith("[int32] IPC_Port_Service ") or not line.strip():
            continue
        if line.startswith("[int32] ClientID "):
            line = "[int32] ClientID = 5678"
        if line.startswith("[int32] Monitoring\\Log_Level "):
            line = "[int32] Monitoring\\Log_Level = 60"
        kept.append(line)
    kept.insert(2, "")
    kept.append("[strng] Remote_Settings_RemoteManagement_Policy = \"{5e1f0c2a-policy}\"")
    text = "\n".join(kept) + "\n"
    if style == "rename":
        with open(path + ".new", "w") as new:
            new.write(text)
        os.rename(path + ".new", path)
    else:
        f.seek(0)
        f.truncate()
        f.write(text)
)";

// A save has to merge three states: what was loaded, what the file holds now and what was changed
// here. Lines this process did not change follow the file, including a line that was removed, and
// a key changed here overrides both.
TEST_F(ServiceSettingsTest, ASaveKeepsWhatTheMainDaemonWroteSinceTheLoad)
{
    // Renaming puts a new file at the path, while the other style changes the contents of the one
    // already there. A save must notice the change in both cases.
    for (const char* style : {"rename", "in place"})
    {
        SCOPED_TRACE(style);
        // Each round a fresh installation: what the writer of the round
        // before kept for its next run would rightly hold its change.
        qvsettingstest::RemoveWriterFolders(SettingsFile());
        // Each line has its own part: "ClientID" is changed by the other writer only, the port is
        // removed by it, "Log_Level" is changed by both sides, and "MaxPelmoraLogfileSize" only
        // here.
        WriteFile(SettingsFile(),
                  "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
                  "[int32] ClientID = 1234\n"
                  "[int32] IPC_Port_Service = 5939\n"
                  "[int32] Monitoring\\Log_Level = 70\n"
                  "[int32] Monitoring\\MaxPelmoraLogfileSize = 5\n");
        const auto settings = Create();
        ASSERT_EQ(settings->GetInt(L"Log_Level"), 70);

        // Runs after the load and has finished before the first change here. The script waits for
        // an exclusive flock, so a settings object that kept this lock between saves would block
        // it for good.
        ASSERT_EQ(qvsettingstest::RunProgram({"/usr/bin/python3", "-c", kMainDaemonWriter, SettingsFile(), style}), 0);
        // Changed here after the other writer's change: this process's value wins.
        ASSERT_TRUE(settings->SetValue(L"Log_Level", std::int32_t{50}));
        // A second save after the merge: it must write 7 and still keep the foreign lines the
        // first save took over.
        ASSERT_TRUE(settings->SetValue(L"MaxPelmoraLogfileSize", std::int32_t{7}));

        const std::string file = ReadFile(SettingsFile());
        EXPECT_NE(file.find("[strng] Remote_Settings_RemoteManagement_Policy = \"{5e1f0c2a-policy}\"\n"),
                  std::string::npos)
            << file;
        EXPECT_NE(file.find("[int32] ClientID = 5678\n"), std::string::npos) << file;
        // The loaded 5939 is still known to this process, and writing it back would undo the
        // removal.
        EXPECT_EQ(file.find("IPC_Port_Service"), std::string::npos) << file;
        // Loaded as 70, set to 60 by the other writer and then to 50 here, so 50 is the last
        // change.
        EXPECT_NE(file.find("[int32] Monitoring\\Log_Level = 50\n"), std::string::npos) << file;
        EXPECT_NE(file.find("[int32] Monitoring\\MaxPelmoraLogfileSize = 7\n"), std::string::npos) << file;
        EXPECT_TRUE(qvpelmoramonitoring::IsRemoteManagementPolicySet(SettingsFile()));
    }
}

TEST_F(ServiceSettingsTest, VersionAndCachesAndLoggingObservers)
{
    const auto settings = Create();
    EXPECT_EQ(settings->GetVersion(), L"15.2.7");
    // No value has been set yet, so the version line must be written while the object is being
    // created.
    EXPECT_NE(ReadFile(SettingsFile()).find("Monitoring\\Version = \"15.2.7\""), std::string::npos)
        << ReadFile(SettingsFile());
    EXPECT_EQ(settings->GetClientID(), 0u);

    qvtesting::CapturingLogSink sink;
    ASSERT_TRUE(settings->SetValue(L"Logging_Is_Paused", true));
    // The optional tells "never forwarded" from "forwarded as false", so this also proves that the
    // observer ran.
    EXPECT_EQ(sink.LoggingPaused(), std::optional<bool>(true));
    ASSERT_TRUE(settings->SetValue(L"Log_Level", std::int32_t{50}));
    EXPECT_EQ(sink.Level(), 50);
    ASSERT_TRUE(settings->SetValue(L"Version", std::wstring(L"16.0.0")));
    // GetVersion must follow a later SetValue; a copy kept from the creation would still answer
    // 15.2.7.
    EXPECT_EQ(settings->GetVersion(), L"16.0.0");
}

// The function takes just a path and works without a settings object. A missing file counts as no
// policy, and a line with the policy's name counts even when nothing follows the equals sign.
TEST_F(ServiceSettingsTest, RemoteManagementPolicyTestReadsTheNameOnly)
{
    const std::string path = m_dir / "daemon.conf";
    EXPECT_FALSE(qvpelmoramonitoring::IsRemoteManagementPolicySet(path));
    WriteFile(path, "Quorvantis Global Settings\n# x\n\n\n[strng] Remote_Settings_RemoteManagement_Policy = \n");
    EXPECT_TRUE(qvpelmoramonitoring::IsRemoteManagementPolicySet(path));
    WriteFile(path, "Quorvantis Global Settings\n# x\n\n\n[int32] IPC_Port_Service = 5939\n");
    EXPECT_FALSE(qvpelmoramonitoring::IsRemoteManagementPolicySet(path));
}

}  // namespace
