#pragma once

// Reads the administrator-verification token from the main daemon's IPC
// authority object on the system bus: "GetToken" on
// <prefix path>/IpcAuthority, interface <prefix>.IpcAuthority, answered by
// one structure (success, key location).
//
// The bus name comes from the main daemon over the IPC link, so it is
// checked before anything is asked: it must lie under the configured
// reverse-domain prefix, and its owner must run as root (the bus daemon's
// GetConnectionUnixUser). The call then goes to that owner's unique name,
// so the answer comes from the connection that was checked. The token is
// handed to the callback and neither logged nor kept.
//
// Thread safety: const; ReadSecret from any thread. The callback runs once,
// on a D-Bus answer thread or inside the call.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/qvdbus/Variant.h"
#include "ipc/qvinterprocessbase/IAdminVerificationSecretReader.h"

namespace qvdbus
{
class SystemBus;
}

namespace qvinterprocessbase::PrivilegeHandling
{

class AdminVerificationSecretReaderDBus final : public IAdminVerificationSecretReader
{
public:
    // The vendor's reverse domain the authority object is named after.
    static constexpr const char* kDefaultAuthorityPrefix = "com.quorvantis";
    static constexpr int kReplyTimeoutMs = 1000;

    // Null: the process-wide system-bus holder, taken per read (so no bus
    // threads run while nobody verifies).
    using BusProvider = std::function<std::shared_ptr<qvdbus::SystemBus>()>;

    explicit AdminVerificationSecretReaderDBus(std::string authorityPrefix = kDefaultAuthorityPrefix,
                                               BusProvider bus = nullptr);

    void ReadSecret(const std::string& service, Callback callback) const override;

    // The authority's answer: (0, token) or (1, empty).
    static std::pair<Result, qvstd::ByteArrayWrapper> ParseResult(const qvdbus::Variant& reply, bool isError);

    const std::string& AuthorityPath() const { return m_path; }
    const std::string& AuthorityInterface() const { return m_interface; }

private:
    std::string m_prefix;
    std::string m_path;
    std::string m_interface;
    BusProvider m_bus;
};

}  // namespace qvinterprocessbase::PrivilegeHandling
