/*
 * Fetches the token over D-Bus in three asynchronous calls. The bus daemon first names the
 * connection that owns the service, then reports that connection's Unix user, and only for user 0
 * is GetToken called on it. A shared ReadChain passes through the nested callbacks and holds the
 * bus and the caller's callback. Refusals, error replies and caught D-Bus exceptions all end in a
 * Failure result, while ParseResult turns the last reply into a result and token.
 */
#include "ipc/qvinterprocessbase/AdminVerificationSecretReaderDBus.h"

#include <atomic>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/Names.h"
#include "foundation/qvdbus/SystemBus.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvinterprocessbase::PrivilegeHandling
{

namespace
{

using qvdbus::Variant;

std::wstring W(const std::string& text)
{
    return qvstd::Utf8ToWide(text);
}

// One read: keeps the bus alive and calls back once.
struct ReadChain
{
    // Held here because the later calls are made from callbacks, after ReadSecret has returned.
    std::shared_ptr<qvdbus::SystemBus> bus;
    IAdminVerificationSecretReader::Callback callback;
    std::atomic<bool> done{false};

    void Finish(IAdminVerificationSecretReader::Result result, qvstd::ByteArrayWrapper token)
    {
        // Reply callbacks and catch blocks can both get here, and the flag lets only the first one
        // through. The callback is called without a test, so it must not be empty.
        if (!done.exchange(true))
        {
            callback(result, std::move(token));
        }
    }
    void Fail() { Finish(IAdminVerificationSecretReader::Failure, {}); }
};

// Demands the prefix, a dot and at least one more character. For the prefix "a.b", the name
// "a.b.c" passes, while "a.b", "a.b." and "a.bcd" do not. The length test comes first and keeps
// the index within the name.
bool UnderPrefix(const std::string& name, const std::string& prefix)
{
    return name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '.';
}

// Turns a dotted prefix into an object path: "a.b" becomes "/a/b", and the constructor then
// appends "/IpcAuthority".
std::string PathOf(const std::string& prefix)
{
    std::string path = "/" + prefix;
    for (char& c : path)
    {
        if (c == '.')
        {
            c = '/';
        }
    }
    return path;
}

}  // namespace

// The path and interface are built from m_prefix because the argument has been moved from by then,
// so m_prefix must stay declared before them. An empty provider falls back to the SystemBus
// instance.
AdminVerificationSecretReaderDBus::AdminVerificationSecretReaderDBus(std::string authorityPrefix, BusProvider bus)
    : m_prefix(std::move(authorityPrefix)),
      m_path(PathOf(m_prefix) + "/IpcAuthority"),
      m_interface(m_prefix + ".IpcAuthority"),
      m_bus(bus ? std::move(bus) : BusProvider(&qvdbus::SystemBus::GetInstance))
{
}

// The callback may run inside this call, for instance when the bus is missing or the name is
// refused, or later from a reply.
void AdminVerificationSecretReaderDBus::ReadSecret(const std::string& service, Callback callback) const
{
    auto chain = std::make_shared<ReadChain>();
    chain->callback = std::move(callback);
    chain->bus = m_bus();
    if (!chain->bus || !chain->bus->IsConnected())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationSecretReaderDBus::ReadSecret systembus unavailable");
        chain->Fail();
        return;
    }
    // The name comes from the main daemon: only the vendor's own names, and
    // only a well-formed one ever reaches a match rule or a message.
    if (!UnderPrefix(service, m_prefix) || !qvdbus::names::IsValidBusName(service))
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"refused bus name %1% (not below %2%)", W(service), W(m_prefix));
        chain->Fail();
        return;
    }
    // The lambdas capture these copies and not this, so the reader need not outlive the calls.
    const std::string path = m_path;
    const std::string interface = m_interface;
    try
    {
        const qvdbus::Interface busDaemon =
            chain->bus->CreateInterface(qvdbus::kBusService, qvdbus::kBusPath, qvdbus::kBusInterface);
        busDaemon.CallAsync(
            "GetNameOwner",
            [chain, service, path, interface](const Variant& ownerReply, bool ownerError) {
                // The type is tested before the cast, so a reply of another type is refused here
                // and no exception leaves the callback. The log line covers both cases.
                if (ownerError || ownerReply.GetKindIndex() != qvdbus::TypeString)
                {
                    QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"%1% has no owner", W(service));
                    chain->Fail();
                    return;
                }
                const std::string owner = qvdbus::VariantCast<std::string>(ownerReply);
                // This callback can run after ReadSecret has returned, when the outer try no
                // longer covers it. Without its own catch, an exception here would leave the chain
                // unfinished. The next callback has one for the same reason.
                try
                {
                    // Asks about the owner just found, not the service name, so the user checked
                    // belongs to the connection that is called next.
                    chain->bus->CreateInterface(qvdbus::kBusService, qvdbus::kBusPath, qvdbus::kBusInterface)
                        .CallAsync(
                            "GetConnectionUnixUser",
                            [chain, service, owner, path, interface](const Variant& uidReply, bool uidError) {
                                // The order matters: the cast is reached only for a UInt32 without
                                // an error. Any user other than 0 ends the read.
                                if (uidError || uidReply.GetKindIndex() != qvdbus::TypeUInt32 ||
                                    qvdbus::VariantCast<std::uint32_t>(uidReply) != 0)
                                {
                                    QV_LOG_FN_BARE(qvapplog::LogLevel::Error,
                                                   L"%1% is not owned by "
                                                   L"root",
                                                   W(service));
                                    chain->Fail();
                                    return;
                                }
                                try
                                {
                                    // To the checked connection itself: the
                                    // name may change hands meanwhile.
                                    chain->bus->CreateInterface(owner, path, interface)
                                        .CallAsync(
                                            "GetToken",
                                            [chain](const Variant& reply, bool isError) {
                                                // ParseResult catches bad casts itself, so a reply
                                                // with wrong types still reaches Finish as a
                                                // Failure.
                                                auto [result, token] = ParseResult(reply, isError);
                                                chain->Finish(result, std::move(token));
                                            },
                                            {}, kReplyTimeoutMs);
                                }
                                catch (const qvdbus::DBusException& error)
                                {
                                    QV_LOG_EXCEPTION(L"AdminVerificationSecretReaderDBus::ReadSecret:", error);
                                    chain->Fail();
                                }
                            },
                            {Variant(owner)}, kReplyTimeoutMs);
                }
                catch (const qvdbus::DBusException& error)
                {
                    QV_LOG_EXCEPTION(L"AdminVerificationSecretReaderDBus::ReadSecret:", error);
                    chain->Fail();
                }
            },
            {Variant(service)}, kReplyTimeoutMs);
    }
    catch (const qvdbus::DBusException& error)
    {
        QV_LOG_EXCEPTION(L"AdminVerificationSecretReaderDBus::ReadSecret:", error);
        chain->Fail();
    }
}

// Expects a list with a success flag and then a string. A reply of [true, "abc"] gives Success
// with three bytes; [true] alone, [false] and an empty list give Failure. An error reply gives
// Failure without a log line here.
std::pair<IAdminVerificationSecretReader::Result, qvstd::ByteArrayWrapper>
AdminVerificationSecretReaderDBus::ParseResult(const Variant& reply, bool isError)
{
    if (isError)
    {
        return {Failure, {}};
    }
    try
    {
        const qvdbus::VariantList* values = nullptr;
        if (reply.GetKindIndex() == 12)
        {
            values = &qvdbus::VariantCast<qvdbus::VariantList>(reply);
        }
        // A reply of another kind leaves the pointer null and is treated like an empty list.
        if (values == nullptr || values->empty())
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AdminVerificationSecretReaderDBus::ParseResult: missing success field in result");
            return {Failure, {}};
        }
        const bool success = qvdbus::VariantCast<bool>(values->front());
        // Cast before the flag is looked at, so a second value of the wrong type is logged as
        // invalid even when the flag is false. The pointer refers into reply and is valid only as
        // long as reply is.
        const std::string* keyLocation = values->size() > 1 ? &qvdbus::VariantCast<std::string>((*values)[1]) : nullptr;
        if (!success)
        {
            return {Failure, {}};
        }
        if (keyLocation == nullptr)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AdminVerificationSecretReaderDBus::ParseResult: missing key location field in result");
            return {Failure, {}};
        }
        // The length is passed explicitly, so the terminator is left out and a zero byte inside
        // the string does not shorten the token.
        return {Success, qvstd::ByteArrayWrapper(keyLocation->data(), keyLocation->size())};
    }
    catch (const qvdbus::BadVariantCastException& error)
    {
        QV_LOG_EXCEPTION(L"AdminVerificationSecretReaderDBus::ParseResult: invalid result type", error);
        return {Failure, {}};
    }
}

}  // namespace qvinterprocessbase::PrivilegeHandling
