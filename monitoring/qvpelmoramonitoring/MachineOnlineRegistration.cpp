/*
 * Keeps a map of machine-online checks and sends it to the main daemon as one provider
 * registration. UpdateRegistration and RemoveRegistration change the map and then call
 * RenewRegistration, which registers the full list or, when the map is empty, deregisters. The
 * answer returns over the strand to HandleRegistrationResponse, which records the outcome and
 * either renews again for changes that came in meanwhile or starts the retry timer after a
 * failure. Because each registration carries the whole list, a lost or skipped send is made good
 * by the next one.
 */
#include "monitoring/qvpelmoramonitoring/MachineOnlineRegistration.h"

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string_view>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoring/qvpelmoramonitoring/ProviderRegistrationProtocol.h"

namespace qvpelmoramonitoring
{

namespace
{

namespace registration = provider_registration;
constexpr std::uint8_t kProviderRegistrationType = registration::kCommandType;
constexpr std::uint8_t kProviderRegistrationAnswerType = registration::kAnswerType;
constexpr std::uint8_t kControlClass = registration::kCommandClass;
constexpr std::uint8_t kListType = registration::registration_list::kType;
constexpr std::uint8_t kEntryType = registration::registration_entry::kType;
constexpr std::uint8_t kMonitoringClass = registration::kMonitoringClass;
constexpr std::uint32_t kMachineOnlineProvider = registration::kMachineOnlineProvider;

// The full signature with return type; the compiler's "virtual " is not
// part of it.
std::wstring Signature(std::string_view prettyFunction)
{
    constexpr std::string_view kVirtual = "virtual ";
    // substr stops at the end of the text, so a text shorter than the prefix just fails the
    // comparison.
    if (prettyFunction.substr(0, kVirtual.size()) == kVirtual)
    {
        prettyFunction.remove_prefix(kVirtual.size());
    }
    // clang writes "const T &" where g++ writes "const T&": the log reads
    // the same whichever compiler built the daemon.
    std::string text;
    text.reserve(prettyFunction.size());
    for (std::size_t i = 0; i < prettyFunction.size(); ++i)
    {
        // The length is tested first, so a space at the very end does not read past the text. Only
        // the space in front of the sign goes: "const T & x" becomes "const T& x".
        const bool beforePointerOrReference =
            i + 1 < prettyFunction.size() && (prettyFunction[i + 1] == '&' || prettyFunction[i + 1] == '*');
        if (prettyFunction[i] != ' ' || !beforePointerOrReference)
        {
            text.push_back(prettyFunction[i]);
        }
    }
    return qvstd::Utf8ToWide(text);
}

std::wstring GraceText(const std::optional<boost::posix_time::time_duration>& grace)
{
    return grace ? qvstd::Utf8ToWide(boost::posix_time::to_simple_string(*grace)) : std::wstring(L"--");
}

}  // namespace

const boost::posix_time::time_duration MachineOnlineRegistration::kRetryDelay = boost::posix_time::seconds(30);

// The retry timer is created from m_TimerFactory, which works because the factory is declared
// before the timer in the class and members are initialized in that order. Strand and timer
// factory must not be null; a null link is allowed and counts as no connection.
MachineOnlineRegistration::MachineOnlineRegistration(
    std::shared_ptr<qvasyncwrapper::IStrand> strand, std::int32_t installationKind,
    std::shared_ptr<IKeepaliveLink> link, std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory)
    : m_Strand(std::move(strand)),
      m_TimerFactory(std::move(timerFactory)),
      m_RetryTimer(m_TimerFactory->CreateSharedTimer()),
      m_InstallationKind(installationKind),
      m_Link(std::move(link))
{
}

MachineOnlineRegistration::~MachineOnlineRegistration() = default;

std::string MachineOnlineRegistration::FunctionName(std::int32_t function)
{
    switch (function)
    {
        case Registration:
            return "registration";
        case Deregistration:
            return "deregistration";
        default:
            return "not-a-function";
    }
}

void MachineOnlineRegistration::UpdateRegistration(
    const std::shared_ptr<qvmonitoringlayer::MachineOnlineCheckDefinition>& check,
    const boost::uuids::uuid& policyVersionId)
{
    // Off the strand the call posts itself and returns, so the entries change only later. The weak
    // reference lets the object be destroyed while the post waits, which then does nothing. If no
    // std::shared_ptr owned the object, the weak reference would be empty from the start and the
    // update would be lost.
    if (!m_Strand->RunningInThisThread())
    {
        const std::weak_ptr<MachineOnlineRegistration> weakSelf = weak_from_this();
        m_Strand->Post([weakSelf, check, policyVersionId]() {
            if (const auto self = weakSelf.lock())
            {
                self->UpdateRegistration(check, policyVersionId);
            }
        });
        return;
    }
    if (!check)
    {
        return;
    }
    // Keyed by check id, so a check has one entry at most: a second update replaces its version
    // and grace period, and added is then false. A renewal follows in both cases, since the daemon
    // needs the new values as much as a new check.
    const auto [it, added] = m_Entries.insert_or_assign(check->CheckID, Entry{policyVersionId, check->GracePeriod});
    QV_LOG(qvapplog::LogLevel::Verbose,
           Signature(__PRETTY_FUNCTION__) +
               L": registrationEntry %1%: policyCheckID %2%, policyVersionID %3%, gracePeriod %4%",
           added ? L"added" : L"updated", boost::uuids::to_wstring(it->first),
           boost::uuids::to_wstring(policyVersionId), GraceText(check->GracePeriod));
    RenewRegistration();
}

void MachineOnlineRegistration::RemoveRegistration(const boost::uuids::uuid& policyCheckId)
{
    if (!m_Strand->RunningInThisThread())
    {
        const std::weak_ptr<MachineOnlineRegistration> weakSelf = weak_from_this();
        m_Strand->Post([weakSelf, policyCheckId]() {
            if (const auto self = weakSelf.lock())
            {
                self->RemoveRegistration(policyCheckId);
            }
        });
        return;
    }
    QV_LOG(qvapplog::LogLevel::Verbose, Signature(__PRETTY_FUNCTION__) + L": policyCheckID %1%",
           boost::uuids::to_wstring(policyCheckId));
    // Erasing an unknown id changes nothing, yet the renewal still runs. Erasing the last entry is
    // what turns the next renewal into a deregistration.
    m_Entries.erase(policyCheckId);
    RenewRegistration();
}

// Builds the command from the inside out: each entry is serialized to bytes, the entries go into a
// list command, and the serialized list becomes the payload. A deregistration carries only
// function and provider, as it concerns the provider as a whole and not single checks.
qvbcommand::BCommand MachineOnlineRegistration::BuildRegistrationCommand(Function function) const
{
    qvbcommand::BCommand command(kProviderRegistrationType, kControlClass, nullptr);
    command.SetParamInt32(registration::kFunction, function);
    command.SetParamUInt32(registration::kProvider, kMachineOnlineProvider);
    if (function == Registration)
    {
        qvbcommand::BCommand list(kListType, kMonitoringClass, nullptr);
        std::vector<qvstd::ByteArray> entries;
        for (const auto& [checkId, entry] : m_Entries)
        {
            qvbcommand::BCommand item(kEntryType, kMonitoringClass, nullptr);
            item.SetParamUuid(registration::registration_entry::kPolicyCheckId, checkId);
            item.SetParamUuid(registration::registration_entry::kPolicyVersionId, entry.PolicyVersionID);
            // A check without a grace period leaves the parameter out, so the receiver can tell it
            // from a period of zero.
            if (entry.GracePeriod)
            {
                item.SetParamUtf8String(registration::registration_entry::kGracePeriod,
                                        boost::posix_time::to_simple_string(*entry.GracePeriod));
            }
            entries.push_back(item.Serialize());
        }
        // With an empty map the list still goes out with the installation kind but without the
        // entries parameter. RenewRegistration does not get here that way, as it picks
        // deregistration for an empty map.
        if (!entries.empty())
        {
            list.SetParamVectorOfByteArray(registration::registration_list::kEntries, entries);
        }
        // Written lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
        // 01. The conversion to unsigned comes before the shifts so that negative values are well
        // defined too; -1 gives four bytes of 0xFF.
        const auto kind = static_cast<std::uint32_t>(m_InstallationKind);
        const unsigned char bytes[4] = {static_cast<unsigned char>(kind), static_cast<unsigned char>(kind >> 8),
                                        static_cast<unsigned char>(kind >> 16), static_cast<unsigned char>(kind >> 24)};
        list.SetParamData(registration::registration_list::kInstallationKind, bytes, sizeof(bytes));
        command.SetParamByteArray(registration::kPayload, list.Serialize());
    }
    return command;
}

void MachineOnlineRegistration::RenewRegistration()
{
    if (!m_Strand->RunningInThisThread())
    {
        const std::weak_ptr<MachineOnlineRegistration> weakSelf = weak_from_this();
        m_Strand->Post([weakSelf]() {
            if (const auto self = weakSelf.lock())
            {
                self->RenewRegistration();
            }
        });
        return;
    }
    boost::system::error_code ignored;
    // This call does the work a waiting retry would have done, so the retry is dropped.
    m_RetryTimer->Cancel(ignored);
    // Only the fact that something changed is noted, not the change itself. Three updates during
    // one request therefore lead to a single further request, built from the map as it is by then.
    if (m_InProgress)
    {
        QV_LOG(qvapplog::LogLevel::Verbose, Signature(__PRETTY_FUNCTION__) + L": already in progress, queueing");
        m_Queued = true;
        return;
    }
    // Nothing is registered and there is nothing to register, so no request is needed. With
    // m_Registered set, an empty map goes on to deregister.
    if (!m_Registered && m_Entries.empty())
    {
        return;
    }
    // Leaves without setting m_InProgress or starting a timer. The entries are kept, so a later
    // renewal made with a connection sends them.
    if (!HasKeepaliveConnection())
    {
        QV_LOG(qvapplog::LogLevel::Verbose, Signature(__PRETTY_FUNCTION__) + L": no keepalive connection");
        return;
    }
    const Function function = m_Entries.empty() ? Deregistration : Registration;
    QV_LOG(qvapplog::LogLevel::Verbose, Signature(__PRETTY_FUNCTION__) + L": sending %1%",
           qvstd::Utf8ToWide(FunctionName(function)));
    m_InProgress = true;
    // The command built next contains all changes made so far, which settles any that were queued.
    m_Queued = false;
    qvbcommand::BCommand command = BuildRegistrationCommand(function);
    const std::weak_ptr<MachineOnlineRegistration> weakSelf = weak_from_this();
    // The callback holds the strand on its own, so it can post without touching this object, which
    // may be gone by then; whether it still exists is decided on the strand.
    const std::shared_ptr<qvasyncwrapper::IStrand> strand = m_Strand;
    SendRegistrationCommand(command,
                            [weakSelf, strand, function](const qvbcommand::BCommand& answer,
                                                         qvclientbase::BCommandCallback::CallbackResult result) {
                                // Always through the strand: the answer may come inside the send.
                                strand->Post([weakSelf, function, answer, result]() {
                                    if (const auto self = weakSelf.lock())
                                    {
                                        self->HandleRegistrationResponse(function, answer, result);
                                    }
                                });
                            });
}

void MachineOnlineRegistration::HandleRegistrationResponse(std::int32_t function, const qvbcommand::BCommand& answer,
                                                           qvclientbase::BCommandCallback::CallbackResult result)
{
    // Must come before the renewal at the end, which would otherwise find a request in progress
    // and queue again instead of sending.
    m_InProgress = false;
    bool failed = false;
    const std::wstring name = qvstd::Utf8ToWide(FunctionName(function));
    if (result != qvclientbase::BCommandCallback::OK)
    {
        QV_LOG(qvapplog::LogLevel::Error, Signature(__PRETTY_FUNCTION__) + L": %1% failed with %2%", name,
               qvstd::Utf8ToWide(qvclientbase::ResultToString(result)));
        failed = true;
    }
    else
    {
        if (answer.GetCommandClass() != kControlClass || answer.GetCommandType() != kProviderRegistrationAnswerType)
        {
            QV_LOG(qvapplog::LogLevel::Warning, Signature(__PRETTY_FUNCTION__) + L": Unexpected response %1% on %2%",
                   answer.ToString(), name);
        }
        const auto [size, value] = answer.GetParamInt32(registration::answer::kResult);
        // Success takes a four-byte result with the value 1; any other size or value counts as a
        // failure.
        if (size == 4 && value == 1)
        {
            // Set by a successful registration and cleared by a successful deregistration. A
            // failure leaves it alone, so after a failed deregistration RenewRegistration still
            // sees a registration to withdraw although the map is empty.
            m_Registered = function == Registration;
            QV_LOG(qvapplog::LogLevel::Info, Signature(__PRETTY_FUNCTION__) + L": %1% was successful", name);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Error, Signature(__PRETTY_FUNCTION__) + L": %1% failed with result %2%", name,
                   value);
            failed = true;
        }
    }
    // A queued change is renewed at once, even after a failure, and that request also serves as
    // the retry. The timer is left for failures with nothing queued.
    if (m_Queued)
    {
        RenewRegistration();
    }
    else if (failed)
    {
        StartRetryTimer();
    }
}

void MachineOnlineRegistration::StartRetryTimer()
{
    // A retry without a connection could not send anything, so no timer is started.
    if (!HasKeepaliveConnection())
    {
        return;
    }
    m_RetryTimer->ExpiresFromNow(kRetryDelay);
    const std::weak_ptr<MachineOnlineRegistration> weakSelf = weak_from_this();
    const std::shared_ptr<qvasyncwrapper::IStrand> strand = m_Strand;
    m_RetryTimer->AsyncWait([weakSelf, strand](const boost::system::error_code& error) {
        // A cancelled wait ends here with an error, so a retry dropped by RenewRegistration or
        // Shutdown sends nothing.
        if (error)
        {
            return;
        }
        // Moves to the strand before using the object, so the timer may complete on any thread.
        strand->Dispatch([weakSelf]() {
            if (const auto self = weakSelf.lock())
            {
                self->RenewRegistration();
            }
        });
    });
}

bool MachineOnlineRegistration::HasKeepaliveConnection()
{
    return m_Link && m_Link->HasKeepaliveConnection();
}

void MachineOnlineRegistration::SendRegistrationCommand(qvbcommand::BCommand& command,
                                                        qvclientbase::BCommandCallback::Function callback)
{
    // The callback must run even though nothing was sent: its handler clears m_InProgress, and
    // without that every later renewal would only be queued.
    if (!m_Link)
    {
        callback(qvbcommand::BCommand(), qvclientbase::BCommandCallback::Canceled);
        return;
    }
    m_Link->SendRegistrationCommand(command, std::move(callback));
}

void MachineOnlineRegistration::Shutdown()
{
    boost::system::error_code ignored;
    m_RetryTimer->Cancel(ignored);
    // Registered with an empty map means that the deregistration has not been confirmed. This is
    // only logged, as no request is sent from here; with entries left, nothing is logged.
    if (m_Registered && m_Entries.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error,
               Signature(__PRETTY_FUNCTION__) + L": Deregistration failed. Shutdown may cause false alerts!");
    }
}

}  // namespace qvpelmoramonitoring
