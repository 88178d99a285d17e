/*
 * Checks how registered settings are loaded from and written back to text files in a temporary
 * directory. The tests build a Settings object for a scope and role, register keys with a default
 * of a matching kind, call LoadFromStorage and then look at values, file text or recorded
 * operations. Registration comes before the load, because the flags of a key decide whether its
 * stored line is taken. RecordingStorage logs the operations that reach it, which lets a test tell
 * a change kept in memory from one that was saved or deleted.
 */
#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvsettings/Settings.h"
#include "settings/qvsettings/SettingsDomainBase.h"
#include "settings/qvsettings/SettingsDomainPersistent.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::PropertyChangedBy;
using qvsettings::PropertyFlags;
using qvsettings::Settings;
using qvsettingstest::ReadFile;
using qvsettingstest::RecordingStorage;
using qvsettingstest::TempDir;
using qvsettingstest::WriteFile;
namespace Flag = qvsettings::PropertyFlag;

// Holds the type bits alone. A key needs its scope bits added, since one lacking a bit of the
// Settings scope is neither loaded nor saved.
constexpr PropertyFlags kInt = Flag::TypeInt32;

// Puts the file header and two blank lines in front of the entries. Callers end each entry with
// its own newline; an empty string gives a file with a header and no keys.
std::string FileWith(const std::string& lines)
{
    return std::string("Quorvantis settings file\n") + qvsettings::StorageTextfileBackend::kCommentLine + "\n\n\n" +
           lines;
}

// One row is a starting state, a single SetValue call and the storage operations expected from it.
// The registered default is not in the row; the loop derives it from the kind of the value.
struct WriteCase
{
    const char* name;
    PropertyFlags flags;
    // Scope of the Settings object, as opposed to the scope bits inside flags. Rows make the two
    // differ to show a key being kept out of storage.
    PropertyFlags scope;
    bool isRoot;
    int role;
    // Written as an int32 line, so it suits integer keys only. When empty, the key starts from its
    // registered default.
    std::optional<int> storedAtStart;  // in the file before the load
    bool policyDefaultToo;             // a policy default domain defines the key
    PropertyValue value;
    bool skipSave;
    // An empty list means the change stays in memory; SetValue is still expected to succeed.
    std::vector<std::string> calls;  // operations that reached the storage
};

TEST(PersistentDomainTest, WriteRules)
{
    const PropertyFlags machine = Flag::ScopeMachine;
    const PropertyFlags user = Flag::ScopeUser;
    // Integer rows register 100 as default. With 5 in the file, setting 100 deletes the line and
    // setting 5 again does nothing. Once a policy default domain also defines the key, both
    // shortcuts are off: 100 and an unchanged 5 are each saved. The role 3 row carries
    // LoadForRole3, the bit that role needs for loading, so its empty list comes from the role and
    // not from a missing flag.
    const WriteCase cases[] = {
        {"a changed value is written", kInt | machine, machine, false, 0, {}, false, 5, false, {"SaveInt Key"}},
        {"the registered default deletes",
         kInt | machine,
         machine,
         false,
         0,
         5,
         false,
         100,
         false,
         {"DeleteValue Key"}},
        {"the unchanged value is not written again", kInt | machine, machine, false, 0, 5, false, 5, false, {}},
        {"with a policy default too the registered default is written",
         kInt | machine,
         machine,
         false,
         0,
         {},
         true,
         100,
         false,
         {"SaveInt Key"}},
        {"with a policy default too an unchanged value is written again",
         kInt | machine,
         machine,
         false,
         0,
         5,
         true,
         5,
         false,
         {"SaveInt Key"}},
        {"bit 5 is never written", kInt | machine | Flag::NeverSave, machine, false, 0, {}, false, 5, false, {}},
        {"skipSave writes nothing", kInt | machine, machine, false, 0, {}, false, 5, true, {}},
        {"role 3 never writes", kInt | machine | Flag::LoadForRole3, machine, false, 3, {}, false, 5, false, {}},
        {"a per-user key outside a machine scope", kInt | user, machine, false, 0, {}, false, 5, false, {}},
        {"a key of both scopes is written",
         kInt | machine | user,
         machine,
         false,
         0,
         {},
         false,
         5,
         false,
         {"SaveInt Key"}},
        {"per-user scope in a root process writes nothing", kInt | user, user, true, 0, {}, false, 5, false, {}},
        {"per-user scope without root writes", kInt | user, user, false, 0, {}, false, 5, false, {"SaveInt Key"}},
        {"a bool is written as an integer",
         Flag::TypeBool | machine,
         machine,
         false,
         0,
         {},
         false,
         true,
         false,
         {"SaveInt Key"}},
        {"a bool vector with the built-in key is memory only",
         Flag::TypeBool | Flag::TypeVector | Flag::EncryptedBuiltInKey | machine,
         machine,
         false,
         0,
         {},
         false,
         std::vector<bool>{true},
         false,
         {}},
        {"an encrypted byte array goes through the binary save",
         Flag::TypeBinary | Flag::EncryptedNameKey | machine,
         machine,
         false,
         0,
         {},
         false,
         qvstd::ByteArray("abc", 3),
         false,
         {"SaveBinary Key"}},
    };
    // Every row gets its own directory, file and Settings object, so no stored value or added
    // domain carries over to the next one.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "settings.conf";
        WriteFile(path, FileWith(c.storedAtStart ? "[int32] Key = " + std::to_string(*c.storedAtStart) + "\n" : ""));
        const bool isVectorDefault = PropertyValue(c.value).Kind() == qvsettings::KindBoolVector;
        const bool isBinary = c.value.Kind() == qvsettings::KindByteArray;
        // The default has the same kind as the value under test. For bool, bool vector and byte
        // array it is false or empty, so true, {true} and "abc" count as real changes. For
        // integers it is 100, which lets a row use 100 to mean a return to the default.
        const PropertyValue registered = isVectorDefault                          ? PropertyValue(std::vector<bool>{})
                                         : isBinary                               ? PropertyValue(qvstd::ByteArray())
                                         : c.value.Kind() == qvsettings::KindBool ? PropertyValue(false)
                                                                                  : PropertyValue(100);

        Settings settings(L"", c.scope, {}, c.isRoot, c.role, nullptr);
        settings.RegisterProperty(L"Key", registered, c.flags);
        auto storage = std::make_shared<RecordingStorage>(path);
        settings.LoadFromStorage(storage, 0);
        if (c.policyDefaultToo)
        {
            auto domain = std::make_shared<qvsettings::SettingsDomainBase>(qvsettings::DomainTypeDefaults, "P", 5,
                                                                           boost::uuids::nil_uuid());
            // 7 differs from both the stored 5 and the registered 100, so the expected save cannot
            // be explained by a match with the policy value.
            domain->SetProperty(L"Key", 7);
            settings.AddDomains({domain});
        }
        // Loading records operations too, at least Open. Clearing here leaves only what SetValue
        // causes.
        storage->calls.clear();
        // True is expected in every row, including those that write nothing, so the result does
        // not tell whether the value reached the storage.
        EXPECT_TRUE(settings.SetValue(L"Key", c.value, c.skipSave, PropertyChangedBy::Logic));
        EXPECT_EQ(c.calls, storage->calls);
        EXPECT_EQ(c.value, settings.GetValue(L"Key"));
        // The changer is updated even where the value stays 5 or nothing is saved.
        EXPECT_EQ(static_cast<int>(PropertyChangedBy::Logic), settings.GetChangedBy(L"Key"));
    }
}

TEST(PersistentDomainTest, SettingBackToTheDefaultRemovesTheLineFromTheFile)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    Settings settings(L"", Flag::ScopeMachine, {}, false, 0, nullptr);
    settings.RegisterProperty(L"Key", 100, kInt | Flag::ScopeMachine);
    settings.LoadFromStorage(qvsettingstest::MakeStorage(path), 0);
    settings.SetValue(L"Key", 5);
    // The file is read while settings is still alive and without a flush call, so the write has to
    // be on disk when SetValue returns. It also shows that the two-argument form saves.
    EXPECT_NE(std::string::npos, ReadFile(path).find("[int32] Key = 5\n"));
    settings.SetValue(L"Key", 100, false, PropertyChangedBy::User);
    // Searches for the bare key name, so a line left behind with another value or type would fail
    // as well.
    EXPECT_EQ(std::string::npos, ReadFile(path).find("Key"));
    // Deleting the line does not reset the key in memory: the value and the user as its changer
    // remain.
    EXPECT_EQ(100, settings.GetInt(L"Key"));
    EXPECT_EQ(static_cast<int>(PropertyChangedBy::User), settings.GetChangedBy(L"Key"));
}

// Three layers give the key different values: 100 registered, 5 in the machine-wide file and 3 in
// the own file. A value in the own file is worth keeping only while it differs from the
// machine-wide one.
TEST(PersistentDomainTest, CopyEqualToTheMachineWideValueIsDropped)
{
    TempDir dir;
    const std::string machinePath = dir / "machine.conf";
    const std::string ownPath = dir / "own.conf";
    WriteFile(machinePath, FileWith("[int32] Key = 5\n"));
    WriteFile(ownPath, FileWith("[int32] Key = 3\n"));
    // Opened read-only, and later moved into the Settings constructor, so the local pointer must
    // not be used after that.
    auto machine = std::make_unique<qvsettings::StorageTextfile>(
        qvsettings::CustomStorageTextfileConfiguration(machinePath, qvsettingstest::kPrivateKind),
        qvsettings::StorageTextfile::ModeReadOnly, L"", qvsettingstest::NoBuiltInKey());
    Settings settings(L"", Flag::ScopeMachine, {}, false, 0, std::move(machine));
    settings.RegisterProperty(L"Key", 100, kInt | Flag::ScopeMachine);
    auto own = std::make_shared<RecordingStorage>(ownPath);
    settings.LoadFromStorage(own, 0);
    own->calls.clear();
    // 5 equals the machine-wide value, not the registered default, so the own line with 3 is
    // deleted instead of being replaced by 5.
    settings.SetValue(L"Key", 5);
    EXPECT_EQ(std::vector<std::string>{"DeleteValue Key"}, own->calls);
    settings.SetValue(L"Key", 6);
    // The log is not cleared between the two changes, so it holds both operations in order. 6
    // differs from the machine-wide 5 and is saved.
    EXPECT_EQ((std::vector<std::string>{"DeleteValue Key", "SaveInt Key"}), own->calls);
}

// The file always holds 5 and the registered default is 100, so the value after the load shows
// whether the line was taken.
TEST(PersistentDomainTest, LoadRules)
{
    struct Case
    {
        const char* name;
        PropertyFlags flags;
        PropertyFlags scope;
        int role;
        // Second argument of LoadFromStorage. A key is left out when its flags contain all bits of
        // the mask; 0 leaves nothing out and has to be treated apart, since every key trivially
        // contains all bits of 0.
        PropertyFlags mask;
        bool loaded;
    };
    const PropertyFlags machine = Flag::ScopeMachine;
    // With mask 0x101, the key that adds 0x100 to the machine scope holds both bits and is
    // skipped. The plain machine key lacks 0x100 and is loaded. The last row combines two type
    // bits, which gives no storable type, so the default stays.
    const Case cases[] = {
        {"plain machine key", kInt | machine, machine, 0, 0, true},
        {"bit 6 is never loaded", kInt | machine | Flag::NeverLoad, machine, 0, 0, false},
        {"flags must hold every scope bit", kInt | Flag::ScopeUser, machine, 0, 0, false},
        {"role 4 needs bit 14", kInt | machine, machine, 4, 0, false},
        {"role 4 with bit 14", kInt | machine | Flag::LoadForRole4, machine, 4, 0, true},
        {"role 3 needs bit 11", kInt | machine | Flag::LoadForRole4, machine, 3, 0, false},
        {"role 3 with bit 11", kInt | machine | Flag::LoadForRole3, machine, 3, 0, true},
        {"a mask excludes keys with all its bits", kInt | machine | 0x100, machine, 0, 0x101, false},
        {"a mask keeps keys with only some of its bits", kInt | machine, machine, 0, 0x101, true},
        {"not storable code", Flag::TypeInt32 | Flag::TypeString | machine, machine, 0, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "settings.conf";
        WriteFile(path, FileWith("[int32] Key = 5\n"));
        Settings settings(L"", c.scope, {}, false, c.role, nullptr);
        settings.RegisterProperty(L"Key", 100, c.flags);
        // The load reports success even when the only key is filtered out.
        EXPECT_TRUE(settings.LoadFromStorage(qvsettingstest::MakeStorage(path), c.mask));
        // std::get throws if the value is not an int32, so the kind is checked along with the
        // number.
        EXPECT_EQ(c.loaded ? 5 : 100, std::get<std::int32_t>(settings.GetValue(L"Key").AsVariant()));
    }
}

TEST(PersistentDomainTest, LoadRunsVerifyOnLoadAndNotifiesEveryKeyOnce)
{
    TempDir dir;
    const std::string path = dir / "settings.conf";
    WriteFile(path, FileWith("[int32] Capped = 5000\n[int32] Refused = 5\n[int32] Plain = 5\n"));
    Settings settings(L"", Flag::ScopeMachine, {}, false, 0, nullptr);
    for (const wchar_t* key : {L"Capped", L"Refused", L"Plain", L"NotInFile"})
    {
        settings.RegisterProperty(key, 100, kInt | Flag::ScopeMachine);
    }
    // A verify function may replace what was read: the stored 5000 becomes 1000.
    settings.SetVerifyOnLoadFunctionForProperty(
        L"Capped", [](const PropertyValue&) { return std::optional<PropertyValue>(1000); });
    // An empty optional rejects the stored value, and the key keeps its registered 100.
    settings.SetVerifyOnLoadFunctionForProperty(L"Refused",
                                                [](const PropertyValue&) { return std::optional<PropertyValue>(); });
    std::vector<std::wstring> notified;
    std::vector<PropertyValue> handed;
    // Declared after the two vectors and therefore destroyed before them, which matters because
    // the callbacks hold references to those vectors.
    std::vector<qvsettings::ObserverConnection> connections;
    for (const wchar_t* key : {L"Capped", L"Refused", L"Plain", L"NotInFile"})
    {
        connections.push_back(settings.RegisterObserverForProperty(
            key,
            [&](const std::wstring& k, const PropertyValue& v) {
                notified.push_back(k);
                handed.push_back(v);
            },
            qvsettings::TriggerOnChange));
    }
    auto storage = std::make_shared<RecordingStorage>(path);
    EXPECT_TRUE(settings.LoadFromStorage(storage, 0));
    EXPECT_TRUE(settings.IsLoaded());
    EXPECT_EQ(1000, settings.GetInt(L"Capped"));
    EXPECT_EQ(100, settings.GetInt(L"Refused"));
    EXPECT_EQ(5, settings.GetInt(L"Plain"));
    // Notifications come in key order, not in the order of registration. NotInFile and Refused are
    // included although their values did not change.
    EXPECT_EQ((std::vector<std::wstring>{L"Capped", L"NotInFile", L"Plain", L"Refused"}), notified);
    // Observers get the registered default: the value "before" the load.
    EXPECT_EQ(std::vector<PropertyValue>(4, PropertyValue(100)), handed);
    // Loading writes nothing back.
    EXPECT_EQ(std::vector<std::string>{"Open"}, storage->calls);
}

// Open throws here, yet the load goes on to read the keys and still returns true; the failure
// shows up only as an error in the log.
TEST(PersistentDomainTest, FailingOpenStillLooksEveryKeyUp)
{
    // Has to exist before the load, or the error logged there would not be captured.
    qvtesting::CapturingLogSink sink;
    TempDir dir;
    const std::string path = dir / "settings.conf";
    WriteFile(path, FileWith("[int32] Key = 5\n"));
    Settings settings(L"", Flag::ScopeMachine, {}, false, 0, nullptr);
    settings.RegisterProperty(L"Key", 100, kInt | Flag::ScopeMachine);
    auto storage = std::make_shared<RecordingStorage>(path);
    storage->throwOnOpen = true;
    EXPECT_TRUE(settings.LoadFromStorage(storage, 0));
    EXPECT_EQ(5, settings.GetInt(L"Key"));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error,
                              L"SettingsDomainPersistent::LoadFromStorage() load from storage exception: open failed"));
}

// A null storage makes the load return false, but registered keys stay usable and SetValue still
// succeeds.
TEST(PersistentDomainTest, WithoutStorageChangesStayInMemory)
{
    Settings settings(L"", Flag::ScopeMachine, {}, false, 0, nullptr);
    settings.RegisterProperty(L"Key", 100, kInt | Flag::ScopeMachine);
    EXPECT_FALSE(settings.LoadFromStorage(nullptr, 0));
    EXPECT_TRUE(settings.SetValue(L"Key", 5));
    EXPECT_EQ(5, settings.GetInt(L"Key"));
}

}  // namespace
