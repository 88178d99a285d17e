#pragma once

// The sink of statistics messages: a header map and the message's protobuf
// bytes per event.
//
// Thread safety: every operation may be called from any thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/Continuation.h"

namespace qvprotobufstatistics
{

using Header = std::map<std::string, std::string>;

class IStatisticsWriter
{
public:
    virtual ~IStatisticsWriter() = default;
    virtual void Write(const Header& header, const qvstd::ByteArray& message) = 0;
    // Sends at once, bypassing any queue; `continuation` is kept alive until
    // the answers have arrived.
    virtual void WriteBulk(const Header& header, const std::vector<qvstd::ByteArrayWrapper>& messages,
                           std::shared_ptr<qvstd::Continuation> continuation) = 0;
    virtual void Flush() = 0;
};

}  // namespace qvprotobufstatistics
