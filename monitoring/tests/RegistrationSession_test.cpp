/*
 * Checks which session id the service puts into its registration command, depending on the main
 * daemon version found in the global configuration file. A fake console supplies the machine's
 * sessions, a session cache learns them in the background, and a probe class opens up the method
 * that fills in the command. The cache must have its answer before a probe is asked. For each case
 * the file is rewritten and a new probe reads it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "foundation/qvencrypt/Crc32.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "monitoring/qvpelmoraservicebase/InterProcessWrapper.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/ManualTimerFactory.h"

namespace
{

namespace init_ipc = qvinterprocessbase::ipc_control::init_ipc;

// The service's IPC layer with its registration parameters in reach.
class RegistrationProbe : public qvpelmoraservicebase::InterProcessWrapper
{
public:
    RegistrationProbe(std::uint32_t ownSession, const std::string& globalConfigurationPath,
                      std::shared_ptr<const qvossession::OwnSessionCache> sessions)
        : InterProcessWrapper(0x8000, qvversion::BuildVersion(), nullptr, nullptr, Options(ownSession),
                              globalConfigurationPath, std::move(sessions))
    {
    }
    using InterProcessWrapper::AddInitIpcParameters;

private:
    // Static because it is called while the base class is still being constructed, when no member
    // of the probe may be used yet.
    static qvinterprocessbase::InterProcessOptions Options(std::uint32_t ownSession)
    {
        qvinterprocessbase::InterProcessOptions options;
        options.ownSessionId = [ownSession]() { return ownSession; };
        return options;
    }
};

// The session id in "Control_InitIPC" is the service's own, except with
// the one main daemon version that expects the machine's first session.
TEST(RegistrationSessionTest, FirstOsSessionOnlyForItsMainDaemonVersion)
{
    qvossessiontest::ConsoleFixture console;
    qvossession::SessionSourceOptions sources;
    sources.timerFactory = std::make_shared<qvossessiontest::ManualTimerFactory>();
    console.Apply(sources);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/qv-registration-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/global.conf";

    // The sessions as the service learns them, in the background.
    auto sessions = std::make_shared<qvossession::OwnSessionCache>();
    sessions->Start();
    // Without this wait the probes could ask a cache that has not yet seen the console, and the
    // cases for the first session would depend on timing.
    ASSERT_TRUE(sessions->WaitForAnswer(std::chrono::seconds(60)));

    constexpr std::uint32_t kOwn = 77;
    // The framebuffer console is the only session of the fake console.
    const std::uint32_t first = qvencrypt::ComputeCrc32("/dev/fb0");
    struct Case
    {
        const char* version;
        std::uint32_t expected;
    };
    // The version must match as a whole: 11.4.22070 begins with 11.4.2207 but keeps the own id,
    // and so does the neighbour 11.4.2206. Tabs and blanks around the number are ignored. A null
    // version writes no Version line at all.
    const Case cases[] = {
        {nullptr, kOwn},      {"11.4.2207", first}, {"\t11.4.2207  ", first},
        {"11.4.22070", kOwn}, {"11.4.2206", kOwn},  {"15.2.7", kOwn},
    };
    for (const Case& c : cases)
    {
        {
            // The inner block closes the stream, and so flushes it, before the probe reads the
            // file. Truncating removes the version of the previous case.
            std::ofstream file(path, std::ios::trunc);
            file << "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n";
            if (c.version != nullptr)
            {
                file << "[strng] Version = \"" << c.version << "\"\n";
            }
        }
        const auto probe = std::make_shared<RegistrationProbe>(kOwn, path, sessions);
        qvbcommand::BCommand command(1, 1, nullptr);
        probe->AddInitIpcParameters(command);
        EXPECT_EQ(command.GetParamUInt32(init_ipc::kOsSessionId).second, c.expected)
            << (c.version ? c.version : "no version");
        EXPECT_EQ(command.GetParamUInt32(init_ipc::kUnknown16).second, 1u);
    }

    // That version on a machine without any session: the own id stays.
    sessions->Stop();
    console.RemoveFramebuffer();
    sessions = std::make_shared<qvossession::OwnSessionCache>();
    sessions->Start();
    ASSERT_TRUE(sessions->WaitForAnswer(std::chrono::seconds(60)));
    // The stream is a temporary that ends with this statement, so the text is on disk when the
    // probe below is made.
    std::ofstream(path, std::ios::trunc)
        << "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
        << "[strng] Version = \"11.4.2207\"\n";
    const auto probe = std::make_shared<RegistrationProbe>(0xFFFFFFFFu, path, sessions);
    qvbcommand::BCommand command(1, 1, nullptr);
    probe->AddInitIpcParameters(command);
    EXPECT_EQ(command.GetParamUInt32(init_ipc::kOsSessionId).second, 0xFFFFFFFFu);

    // rmdir removes only empty folders, so the file has to go first.
    std::remove(path.c_str());
    ::rmdir(folder);
}

}  // namespace
