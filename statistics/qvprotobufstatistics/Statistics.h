#pragma once

// The front end through which any component sends one statistics event:
// the process-wide writer and configuration (held weakly), and the default
// header every message carries.
//
// Thread safety: SendEvent may run on any thread; the process-wide values
// are guarded by one mutex that is never held while the configuration, the
// provider or the writer is called.

#include <functional>
#include <memory>

#include "foundation/qvstd/ByteArray.h"
#include "statistics/qvprotobufstatistics/IStatisticsConfiguration.h"
#include "statistics/qvprotobufstatistics/IStatisticsWriter.h"
#include "statistics/qvprotobufstatistics/StatisticsEvent.h"

namespace google::protobuf
{
class MessageLite;
}

namespace qvprotobufstatistics
{

// Keeps the installed writer alive; Reset ends the pipeline at stop.
class StatisticsHandles
{
public:
    StatisticsHandles() = default;
    explicit StatisticsHandles(std::shared_ptr<IStatisticsWriter> writer) : m_writer(std::move(writer)) {}

    // Releases the writer and removes the default header provider.
    void Reset();

private:
    std::shared_ptr<IStatisticsWriter> m_writer;
};

class Statistics
{
public:
    using HeaderProvider = std::function<Header()>;

    // Drops the event silently without a writer, without a configuration,
    // or when the configuration has it disabled. A message that cannot be
    // serialised is dropped with one log line.
    static void SendEvent(const StatisticsEvent& event, const google::protobuf::MessageLite& message);
    // Empty when the event must not be sent: the event's parts, then the
    // provider's entries (the parts win on equal keys).
    static Header BuildHeader(const StatisticsEvent& event);
    // Empty when the message cannot be serialised.
    static qvstd::ByteArray ConvertToByteArray(const google::protobuf::MessageLite& message);
    static void SetDefaultHeaderProvider(const HeaderProvider& provider);
    static StatisticsHandles InstallGlobals(const std::shared_ptr<IStatisticsWriter>& writer,
                                            const std::shared_ptr<IStatisticsConfiguration>& configuration);
};

}  // namespace qvprotobufstatistics
