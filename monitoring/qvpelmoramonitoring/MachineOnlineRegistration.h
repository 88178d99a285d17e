#pragma once

// Keeps the policy's machine-online checks registered with the main daemon
// (provider registration, command 72 of class 1, answered by 73), and
// deregisters when the last one is gone. One request in flight; changes made
// meanwhile collapse into one renewal sent when the answer arrives; a failed
// request is retried after 30 seconds.
//
// Thread safety: public operations may be called from any thread; they move
// to the strand, where all state lives. Timer waits and answers hold weak
// references. Must be owned by a std::shared_ptr.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvclientbase/BCommandCallback.h"
#include "monitoring/qvpelmoramonitoring/IKeepaliveLink.h"
#include "monitoring/qvpelmoramonitoring/ProviderRegistrationProtocol.h"
#include "monitoringdata/qvmonitoringlayer/Check.h"

namespace qvpelmoramonitoring
{

class MachineOnlineRegistration : public std::enable_shared_from_this<MachineOnlineRegistration>
{
public:
    enum Function : std::int32_t
    {
        Registration = provider_registration::kRegister,
        Deregistration = provider_registration::kDeregister,
    };

    struct Entry
    {
        boost::uuids::uuid PolicyVersionID{};
        std::optional<boost::posix_time::time_duration> GracePeriod;
    };

    static const boost::posix_time::time_duration kRetryDelay;

    MachineOnlineRegistration(std::shared_ptr<qvasyncwrapper::IStrand> strand, std::int32_t installationKind,
                              std::shared_ptr<IKeepaliveLink> link,
                              std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory);
    virtual ~MachineOnlineRegistration();

    virtual void UpdateRegistration(const std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>& check,
                                    const boost::uuids::uuid& policyVersionId);
    virtual void RemoveRegistration(const boost::uuids::uuid& policyCheckId);
    void RenewRegistration();
    void Shutdown();

    // Where every change of the registration runs.
    const std::shared_ptr<qvasyncwrapper::IStrand>& GetStrand() const { return m_Strand; }
    // The command as it would be sent now (strand only).
    qvbcommand::BCommand BuildRegistrationCommand(Function function) const;
    static std::string FunctionName(std::int32_t function);

    // For the owner's diagnostics and tests; strand only.
    const std::map<boost::uuids::uuid, Entry>& GetEntries() const { return m_Entries; }
    bool IsRegistered() const { return m_Registered; }
    bool IsInProgress() const { return m_InProgress; }

protected:
    virtual void StartRetryTimer();
    virtual bool HasKeepaliveConnection();
    virtual void SendRegistrationCommand(qvbcommand::BCommand& command,
                                         qvclientbase::BCommandCallback::Function callback);

private:
    void HandleRegistrationResponse(std::int32_t function, const qvbcommand::BCommand& answer,
                                    qvclientbase::BCommandCallback::CallbackResult result);

    const std::shared_ptr<qvasyncwrapper::IStrand> m_Strand;
    const std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_TimerFactory;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_RetryTimer;
    const std::int32_t m_InstallationKind;
    const std::shared_ptr<IKeepaliveLink> m_Link;
    std::map<boost::uuids::uuid, Entry> m_Entries;
    bool m_Registered = false;
    bool m_InProgress = false;
    bool m_Queued = false;
};

}  // namespace qvpelmoramonitoring
