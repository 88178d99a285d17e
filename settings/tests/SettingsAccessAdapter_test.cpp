/*
 * Checks the adapter through which the IPC layer and the logging code declare, read and write keys
 * of one real Settings object. The first test pins how values convert between the value types. The
 * other two declare keys through the adapter, change values on one side and read them on the
 * other, so a copy held in between would show. In the logging test the observers are registered
 * after the keys are declared and before the first change, and the log sink receives what they
 * forward.
 */
#include "settings/qvsettings/SettingsAccessAdapter.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"

namespace
{

using qvsettings::PropertyValue;
using qvsettings::Settings;
using qvsettings::SettingsAccessAdapter;
namespace Flag = qvsettings::PropertyFlag;

// Returns a bare object without converters or declarations, so each test declares the keys it
// needs. It is shared because the test and the adapter must work on the same instance.
std::shared_ptr<Settings> MakeAdapterSettings()
{
    return std::make_shared<Settings>(L"1.0", Flag::ScopeMachine, Settings::ConverterList{}, false, 4, nullptr);
}

TEST(SettingsAccessAdapterTest, ValuesConvertByAlternativeIndex)
{
    struct Case
    {
        const char* name;
        PropertyValue value;
        qvsettingsapi::SettingValue expected;
    };
    // A kind the target type cannot hold becomes the empty value and raises no error, so a caller
    // sees an int64 7 exactly as it sees an unset value.
    const Case cases[] = {
        {"empty", PropertyValue(), std::monostate()},
        {"int", PropertyValue(7), std::int32_t{7}},
        {"string", PropertyValue(L"x"), std::wstring(L"x")},
        {"bool", PropertyValue(true), true},
        {"byte array has no counterpart", PropertyValue(qvstd::ByteArray("a", 1)), std::monostate()},
        {"int64 has no counterpart", PropertyValue(std::int64_t{7}), std::monostate()},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, SettingsAccessAdapter::ToSettingValue(c.value)) << c.name;
        // Only kinds up to bool survive the way back. The int64 7 has already become empty, and
        // converting that cannot restore it.
        if (c.value.Kind() <= qvsettings::KindBool)
        {
            EXPECT_EQ(c.value, SettingsAccessAdapter::ToPropertyValue(c.expected)) << c.name;
        }
    }
    // The IPC value type can hold bytes, so its overload keeps what the other conversion drops.
    EXPECT_EQ(PropertyValue(qvstd::ByteArray("ab", 2)),
              SettingsAccessAdapter::ToPropertyValue(qvinterprocessbase::IpcPropertyValue(qvstd::ByteArray("ab", 2))));
}

TEST(SettingsAccessAdapterTest, IpcLayerDeclaresAndReadsThroughTheRealObject)
{
    auto settings = MakeAdapterSettings();
    auto adapter = std::make_shared<SettingsAccessAdapter>(settings);
    qvinterprocessbase::RegisterIpcProperties(*adapter);
    // Read from the settings object itself, which shows that the declaration made through the
    // adapter arrived there with its default and its full flag word.
    EXPECT_EQ(5939, settings->GetInt(qvinterprocessbase::IpcSettingKeys::kPort));
    EXPECT_EQ(qvinterprocessbase::kPortFlags, settings->GetPropertyFlags(qvinterprocessbase::IpcSettingKeys::kPort));
    EXPECT_TRUE(adapter->GetBool(qvinterprocessbase::IpcSettingKeys::kSharedMemoryIpcFallback));
    EXPECT_EQ(16u, adapter->GetByteArray(qvinterprocessbase::IpcSettingKeys::kAuthServiceAnswerConstant).size());

    // The adapter offers DeclareProperty for two interfaces with different value types; calling
    // through this reference selects the IPC one.
    qvinterprocessbase::IIpcPropertyDeclarer& ipcDeclarer = *adapter;
    ipcDeclarer.DeclareProperty(qvinterprocessbase::IpcSettingKeys::kClientIdOfSession,
                                qvinterprocessbase::IpcPropertyValue(std::int32_t{0}), Flag::TypeInt32);
    // The setter for received values stores a signed int32, and the client id is read back through
    // the adapter as an unsigned number.
    settings->SetPropertyFromIpc(qvinterprocessbase::IpcSettingKeys::kClientIdOfSession, PropertyValue(),
                                 PropertyValue(123456));
    EXPECT_EQ(123456u, qvinterprocessbase::GetClientIdFromSettings(adapter));
}

TEST(SettingsAccessAdapterTest, LoggingFacadeWritesThroughTheSetterAndItsObservers)
{
    qvtesting::CapturingLogSink sink;
    auto settings = MakeAdapterSettings();
    auto adapter = std::make_shared<SettingsAccessAdapter>(settings);
    const std::uint64_t intFlags = Flag::TypeInt32 | Flag::ScopeMachine;
    // Foundation's registration functions declare through its own seam.
    qvsettingsapi::IPropertyDeclarer& declarer = *adapter;
    declarer.DeclareProperty(qvapplog::kLogLevelKey, std::int32_t{100}, intFlags);
    declarer.DeclareProperty(qvapplog::kLoggingIsPausedKey, false, Flag::TypeBool | Flag::ScopeMachine);
    declarer.DeclareProperty(qvapplog::kLoggingKey, true, Flag::TypeBool | Flag::ScopeMachine);
    declarer.DeclareProperty(qvapplog::kLogDirectoryKey, std::wstring(L"/tmp/"), Flag::TypeString);
    declarer.DeclareProperty(qvapplog::kLogLevelVerboseStartedKey, std::wstring(), Flag::TypeString);
    declarer.DeclareProperty(qvapplog::kMaxServiceLogFileSizeKey, std::int32_t{20}, intFlags);
    settings->RegisterForLoggingChange();

    // The facade is told which key holds the size limit, so the 20 declared for that key is what
    // it reports below.
    auto facade = qvapplog::MakeApplicationLoggingSettingsFacade(adapter, qvapplog::kMaxServiceLogFileSizeKey);
    EXPECT_EQ(100, facade->GetDefaultLogLevel());
    EXPECT_EQ(20, facade->GetMaxLogFileSize());
    // The call passes through the adapter into the object's setter, which runs the observers
    // before it returns; the sink therefore already has the level when it is checked.
    facade->SetLogLevel(50);
    EXPECT_EQ(50, settings->GetInt(qvapplog::kLogLevelKey));
    EXPECT_EQ(50, sink.Level()) << "the observer forwarded the level before the setter returned";
    facade->SetLoggingPaused(true);
    EXPECT_TRUE(settings->GetBool(qvapplog::kLoggingIsPausedKey));
    EXPECT_EQ(std::optional<bool>(true), sink.LoggingPaused());
    // A value of the wrong kind is refused, not stored.
    EXPECT_FALSE(adapter->SetValue(qvapplog::kLogLevelKey, std::wstring(L"50")));
    EXPECT_EQ(50, settings->GetInt(qvapplog::kLogLevelKey));
}

}  // namespace
