#pragma once

// Follows the setting "OptOutDevice". Opting in only informs the usage
// statistics; opting out asks the main daemon (opt-out command, type 1,
// class 125) once the session's client id is known, and on success records
// the choice in the session's decision data and in the statistics.
//
// Thread safety: observer calls arrive on whichever thread changes a
// setting, answers on the I/O worker pool. The pending client-id observer
// is the only state changed after Init; a small lock guards it.

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/qvstd/SignalConnection.h"  // IConfigurationHub.h uses it without including it
#include "ipc/qvsecurenetwork/ISecureNetwork.h"
#include "monitoring/qvoptout/IOptOutManager.h"
#include "monitoring/qvoptout/IStatisticsOptOutSink.h"
#include "settings/qvconfiguration/IConfigurationHub.h"
#include "settings/qvsettings/ISettings.h"

namespace qvoptout
{

class OptOutManager final : public IOptOutManager, public std::enable_shared_from_this<OptOutManager>
{
public:
    static constexpr std::uint8_t kCommandType = 1;
    static constexpr std::uint8_t kCommandClass = 125;
    static constexpr std::int64_t kDestination = 125;
    static constexpr std::uint8_t kParamClientId = 3;
    static constexpr std::uint8_t kParamOptOutKind = 4;
    static constexpr std::uint8_t kParamAnswerResult = 1;
    static constexpr std::uint32_t kDecisionKeyOptedOut = 34;
    // Reported when the command could not be sent.
    static constexpr int kSendFailed = 1;

    // Builds the manager and runs Init (which already applies the current
    // value of "OptOutDevice").
    static std::shared_ptr<OptOutManager> Create(std::shared_ptr<IStatisticsOptOutSink> statistics,
                                                 std::shared_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                                                 const std::shared_ptr<qvsettings::ISettings>& settings,
                                                 std::shared_ptr<qvconfiguration::IConfigurationHub> hub);

    OptOutManager(std::shared_ptr<IStatisticsOptOutSink> statistics,
                  std::shared_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                  const std::shared_ptr<qvsettings::ISettings>& settings,
                  std::shared_ptr<qvconfiguration::IConfigurationHub> hub);
    ~OptOutManager() override;

    OptOutManager(const OptOutManager&) = delete;
    OptOutManager& operator=(const OptOutManager&) = delete;

    // False when the settings object is gone.
    bool Init();
    void SetOptOut(OptOutValue value, ResultCallback callback) override;

private:
    void SendCommand(OptOutValue value, ResultCallback callback);
    void HandleAnswer(const boost::system::error_code& error, const qvbcommand::BCommand& answer,
                      const ResultCallback& callback);
    void SetStatisticsState(std::int32_t state);
    void ReplaceClientIdConnection(qvsettings::ObserverConnection connection);

    std::shared_ptr<IStatisticsOptOutSink> m_StatisticsConfiguration;
    std::shared_ptr<qvsecurenetwork::ISecureNetwork> m_SecureNetwork;
    std::weak_ptr<qvsettings::ISettings> m_Settings;
    std::shared_ptr<qvconfiguration::IConfigurationHub> m_ConfigurationHub;
    std::mutex m_ConnectionMutex;
    qvsettings::ObserverConnection m_ClientIdConnection;
    qvsettings::ObserverConnection m_OptOutConnection;
};

}  // namespace qvoptout
