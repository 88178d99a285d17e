// The IPC settings keys: their declaration, the authentication constants
// read from the settings, the client id, and the IPC settings object.

#include "ipc/qvinterprocessbase/IpcProperties.h"

#include <gtest/gtest.h>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/testing/InMemoryIpcSettings.h"

namespace
{

using qvinterprocessbase::IpcAuthSettings;
using qvtesting::InMemoryIpcSettings;

// The parentheses matter: they select the constructor with count and value, while braces would be
// read as a list of elements.
qvstd::ByteArray FilledBytes(std::size_t count, std::uint8_t value)
{
    return qvstd::ByteArray(std::vector<unsigned char>(count, value));
}

// The declarations are checked by position, so their order is part of the test: port, the two
// shared memory switches, then the two constants.
TEST(IpcProperties, DeclaresTheKeysWithDefaultsAndFlags)
{
    InMemoryIpcSettings settings;
    qvinterprocessbase::RegisterIpcProperties(settings);
    const auto declared = settings.Declarations();
    ASSERT_EQ(declared.size(), 5u);
    EXPECT_EQ(declared[0].key, L"IPC_Port_Service");
    // std::get throws if the default was declared with another type, so this checks the type along
    // with the value.
    EXPECT_EQ(std::get<std::int32_t>(declared[0].defaultValue), 5939);
    EXPECT_EQ(declared[0].flags, 0x24000400DULL);
    EXPECT_EQ(declared[1].key, L"SharedMemoryIPC");
    EXPECT_FALSE(std::get<bool>(declared[1].defaultValue));
    EXPECT_EQ(declared[1].flags, 0x1010005109ULL);
    EXPECT_EQ(declared[2].key, L"SharedMemoryIPCFallback");
    EXPECT_TRUE(std::get<bool>(declared[2].defaultValue));
    EXPECT_EQ(declared[2].flags, 0x1010005109ULL);
    const IpcAuthSettings defaults = IpcAuthSettings::Defaults();
    EXPECT_EQ(std::get<qvstd::ByteArray>(declared[3].defaultValue), defaults.serviceAnswerConstant.Get());
    EXPECT_EQ(std::get<qvstd::ByteArray>(declared[4].defaultValue), defaults.clientAnswerConstant.Get());
    for (std::size_t i = 3; i < 5; ++i)
    {
        // Byte arrays, never settable from remote.
        EXPECT_EQ(declared[i].flags & (1ULL << 37), 1ULL << 37);
        EXPECT_EQ(declared[i].flags & 0x20000000ULL, 0u);
    }
    // The declared defaults are what the client reads without stored values.
    EXPECT_EQ(qvinterprocessbase::ReadIpcAuthSettings(settings).serviceAnswerConstant, defaults.serviceAnswerConstant);
}

// The two constants are judged separately: a bad one falls back to its default while the good one
// beside it is still used.
TEST(IpcProperties, AuthenticationConstantsFromTheSettings)
{
    qvtesting::CapturingLogSink sink;
    InMemoryIpcSettings settings;
    settings.Set(L"IPC_AuthServiceConstant", FilledBytes(16, 0x11));
    settings.Set(L"IPC_AuthClientConstant", FilledBytes(15, 0x22));
    const IpcAuthSettings read = qvinterprocessbase::ReadIpcAuthSettings(settings);
    EXPECT_EQ(read.serviceAnswerConstant.Get(), FilledBytes(16, 0x11));
    // Not 16 bytes: the default, and a line without the content.
    EXPECT_EQ(read.clientAnswerConstant, IpcAuthSettings::Defaults().clientAnswerConstant);
    EXPECT_TRUE(sink.Contains(L"IPC_AuthClientConstant must hold 16 bytes, has 15"));
    // The rejected value consists of 0x22 bytes, so any 22 in the log would be its content. The
    // lengths 16 and 15 in the message cannot match by chance.
    EXPECT_FALSE(sink.Contains(L"22"));
}

// The id of the session wins unless it is 0. Any other value counts, even a negative one: -1 is
// taken over bit by bit as 0xFFFFFFFF and does not fall back to 5.
TEST(IpcProperties, ClientIdOfSessionFirst)
{
    struct Case
    {
        std::int32_t ofSession;
        std::int32_t clientId;
        std::uint32_t expected;
    };
    const Case cases[] = {{0, 123, 123}, {77, 123, 77}, {0, 0, 0}, {-1, 5, 0xFFFFFFFFu}};
    for (const Case& c : cases)
    {
        auto settings = std::make_shared<InMemoryIpcSettings>();
        settings->Set(L"ClientIdOfSession", c.ofSession);
        settings->Set(L"ClientID", c.clientId);
        EXPECT_EQ(qvinterprocessbase::GetClientIdFromSettings(settings), c.expected) << c.ofSession;
    }
    // Without a settings object the id is 0, the same as when neither key is set to anything else.
    EXPECT_EQ(qvinterprocessbase::GetClientIdFromSettings(nullptr), 0u);
}

// The port and both switches are set to the opposite of, or away from, their declared defaults, so
// a value that was not read would show.
TEST(IpcSettings, MadeFromTheSettings)
{
    auto settings = std::make_shared<InMemoryIpcSettings>();
    settings->Set(L"IPC_Port_Service", 4711);
    settings->Set(L"SharedMemoryIPC", true);
    settings->Set(L"SharedMemoryIPCFallback", false);
    settings->Set(L"IPC_AuthClientConstant", FilledBytes(16, 0x33));
    const auto ipcSettings = qvinterprocessbase::IpcSettings::Create(settings);
    EXPECT_EQ(ipcSettings->GetConfiguredPort(), 4711);
    EXPECT_EQ(ipcSettings->GetPort(), 4711);
    EXPECT_TRUE(ipcSettings->GetSharedMemoryIpcFlag());
    EXPECT_FALSE(ipcSettings->GetSharedMemoryIpcFallbackFlag());
    // Still false although the flag above is true: being configured for shared memory and using it
    // are separate states.
    EXPECT_FALSE(ipcSettings->UseSharedMemoryIpc());
    EXPECT_EQ(ipcSettings->GetAuthSettings().clientAnswerConstant.Get(), FilledBytes(16, 0x33));
}

// The valid range is 1 to 65535, and both ends are tested with their neighbours outside, 0 and
// 65536.
TEST(IpcSettings, PortOutsideTheTcpRangeIsRefusedForTheDefault)
{
    struct Case
    {
        std::int32_t configured;
        std::uint16_t port;
    };
    // Kept to 16 bits, 0x12345 would be port 9029 and 65536 port 0.
    const Case cases[] = {{1, 1}, {65535, 65535}, {0x12345, 5939}, {65536, 5939}, {0, 5939}, {-1, 5939}};
    for (const Case& c : cases)
    {
        auto settings = std::make_shared<InMemoryIpcSettings>();
        settings->Set(L"IPC_Port_Service", c.configured);
        // A new sink for each row, so that a line from an earlier port cannot satisfy the check.
        qvtesting::CapturingLogSink sink;
        EXPECT_EQ(qvinterprocessbase::IpcSettings::Create(settings)->GetConfiguredPort(), c.port) << c.configured;
        // Checks both directions: the line must appear when the port was replaced and must be
        // absent for 1 and 65535, which are used as configured.
        EXPECT_EQ(sink.Contains(L"IPC_Port_Service " + std::to_wstring(c.configured) +
                                L" is no TCP port, using the default port 5939"),
                  c.port != c.configured)
            << c.configured;
    }
}

}  // namespace
