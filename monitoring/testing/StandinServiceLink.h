#pragma once

// A fixture of the service's IPC object against the stand-in main daemon
// over a real loopback link. The stand-in answers the registration and
// closes the link when the service leaves; what the service wires at its
// start (the control-center link, the channel of managers' commands, the
// settings reception) is wired here the same way. The peer check reads the
// real proc file system while the stand-in listens in this process, so the
// tests run as root and are skipped otherwise.
//
// Thread safety: for the test's thread; the stand-in's scripts run on its
// I/O thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "settings/qvsettings/Settings.h"
#include "tests/support/StandinMainDaemon.h"

namespace qvtesting
{

class StandinServiceLink : public testing::Test
{
public:
    // A machine-scope settings store with "Is_Logged_In" as the service
    // declares it.
    static std::shared_ptr<qvsettings::Settings> MakeSettings();
    // The options of an IPC object against the stand-in: the real peer
    // check, a shutdown state of its own and no OS session. The timers are
    // the process's unless the caller sets them.
    static qvinterprocessbase::InterProcessOptions LinkOptions();
    // The channels of managers' commands as the service has them.
    static qvpelmoramonitoring::InterProcessMonitoring::ChannelFactory CommandChannels();

protected:
    // Skips unless root; the stand-in answers registrations and closes the
    // link on a "Control_DisconnectIPC".
    void SetUp() override;
    // Shuts m_ipc down, when there is one, runs what its timers' cancelling
    // left, undoes the process-wide wiring and ends the sends the test left
    // in the process-wide relay, so the next test finds the process as this
    // one did.
    void TearDown() override;

    // The stand-in plays the control center, and the service's link to it
    // is installed as the service's start installs it.
    void PlayControlCenter();
    // Connects m_ipc to the stand-in on a thread of its own and waits, at
    // most `bound`, until the connect succeeded; the process-wide relay
    // watches its link, as the service's start has it.
    void ConnectToStandin(std::chrono::seconds bound);

    qvstandin::StandinMainDaemon m_daemon;
    std::shared_ptr<ManualTimerFactory> m_timers = ManualTimerFactory::Create();
    std::shared_ptr<qvpelmoramonitoring::InterProcessMonitoring> m_ipc;
    std::shared_future<std::int32_t> m_connect;

private:
    // Closes of m_ipc's link whose handling has begun and ended.
    struct LinkCloses
    {
        std::atomic<std::uint64_t> begun{0};
        std::atomic<std::uint64_t> ended{0};
    };

    // The IPC object whose link the process-wide relay watches.
    std::weak_ptr<qvpelmoramonitoring::InterProcessMonitoring> m_observed;
    const std::shared_ptr<LinkCloses> m_linkCloses = std::make_shared<LinkCloses>();
};

}  // namespace qvtesting
