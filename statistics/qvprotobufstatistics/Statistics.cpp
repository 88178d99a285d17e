/*
 * Sends a statistics event through a process-wide writer, provided the process-wide configuration
 * allows it. SendEvent takes a strong reference to the writer, lets BuildHeader ask the
 * configuration and add the provider's entries, turns the message into bytes and passes both to
 * Write; a missing writer, an empty header or a failed conversion ends it early. The globals hold
 * writer and configuration weakly, so events flow only after InstallGlobals and while both still
 * have an owner elsewhere.
 */
#include "statistics/qvprotobufstatistics/Statistics.h"

#include <google/protobuf/message_lite.h>

#include <climits>
#include <mutex>

#include "foundation/qvapplog/Log.h"

namespace qvprotobufstatistics
{

namespace
{

struct Globals
{
    std::mutex mutex;
    std::weak_ptr<IStatisticsWriter> writer;
    std::weak_ptr<IStatisticsConfiguration> configuration;
    std::shared_ptr<const Statistics::HeaderProvider> provider;
};

Globals& GetGlobals()
{
    // Never destroyed: senders may still run while static objects go.
    static Globals* const globals = new Globals;
    return *globals;
}

}  // namespace

void StatisticsHandles::Reset()
{
    // Once the last owner lets go, the weak reference in the globals expires and later SendEvent
    // calls return at their first check.
    m_writer.reset();
    Statistics::SetDefaultHeaderProvider({});
}

void Statistics::SendEvent(const StatisticsEvent& event, const google::protobuf::MessageLite& message)
{
    std::shared_ptr<IStatisticsWriter> writer;
    {
        Globals& globals = GetGlobals();
        const std::lock_guard<std::mutex> lock(globals.mutex);
        // The local reference keeps the writer alive through Write even if Reset runs on another
        // thread meanwhile.
        writer = globals.writer.lock();
    }
    if (!writer)
    {
        return;
    }
    const Header header = BuildHeader(event);
    if (header.empty())
    {
        return;
    }
    const qvstd::ByteArray bytes = ConvertToByteArray(message);
    // A half-filled message would tell the receiver something false.
    if (bytes.IsEmpty() && message.ByteSizeLong() != 0)
    {
        return;
    }
    writer->Write(header, bytes);
}

Header Statistics::BuildHeader(const StatisticsEvent& event)
{
    std::shared_ptr<IStatisticsConfiguration> configuration;
    std::shared_ptr<const HeaderProvider> provider;
    {
        Globals& globals = GetGlobals();
        const std::lock_guard<std::mutex> lock(globals.mutex);
        configuration = globals.configuration.lock();
        provider = globals.provider;
    }
    if (!configuration || !configuration->IsEnabled(event))
    {
        return {};
    }
    Header header = event.GetParts();
    if (provider && *provider)
    {
        header.merge((*provider)());
    }
    return header;
}

qvstd::ByteArray Statistics::ConvertToByteArray(const google::protobuf::MessageLite& message)
{
    const std::size_t size = message.ByteSizeLong();
    // A message of size zero is valid and also gives an empty array, which is why SendEvent asks
    // for ByteSizeLong again before it takes empty bytes for a failure.
    if (size == 0)
    {
        return {};
    }
    qvstd::ByteArray bytes(size, qvstd::ByteArray::ZeroFilled);
    // SerializeToArray takes the size as an int, so a larger one is refused before the cast could
    // change it.
    if (size > static_cast<std::size_t>(INT_MAX) || !message.SerializeToArray(bytes.Data(), static_cast<int>(size)))
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"Could not convert protobuf to bytearray size:%1%", size);
        return {};
    }
    return bytes;
}

void Statistics::SetDefaultHeaderProvider(const HeaderProvider& provider)
{
    // An empty function becomes a null pointer, which BuildHeader reads as no provider; the copy
    // is made before the lock is taken.
    auto replacement = provider ? std::make_shared<const HeaderProvider>(provider) : nullptr;
    Globals& globals = GetGlobals();
    const std::lock_guard<std::mutex> lock(globals.mutex);
    globals.provider.swap(replacement);
    // The previous provider dies here or with its last running caller,
    // outside the lock when it was the last reference.
}

StatisticsHandles Statistics::InstallGlobals(const std::shared_ptr<IStatisticsWriter>& writer,
                                             const std::shared_ptr<IStatisticsConfiguration>& configuration)
{
    Globals& globals = GetGlobals();
    {
        const std::lock_guard<std::mutex> lock(globals.mutex);
        globals.writer = writer;
        globals.configuration = configuration;
    }
    return StatisticsHandles(writer);
}

}  // namespace qvprotobufstatistics
