#pragma once

// The duty to acknowledge a received command, handed from the receiving code
// to the handler. It completes exactly once: when the handler acknowledges,
// or, if it never does, when the last reference is dropped (then with result
// 6, "not handled by the receiver").
//
// Thread safety: none. It is held by one handler at a time; the callback runs
// on the thread that acknowledges or drops the last reference.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvrcmd/RCmdAckContent.h"

namespace qvrcmd
{

class RCmdAck : public std::enable_shared_from_this<RCmdAck>
{
    struct PrivateTag
    {
    };

public:
    using Callback = std::function<void(RCmdAckContent&)>;

    static std::shared_ptr<RCmdAck> Create(Callback callback);

    RCmdAck(PrivateTag, Callback callback);
    RCmdAck(const RCmdAck&) = delete;
    RCmdAck& operator=(const RCmdAck&) = delete;
    virtual ~RCmdAck();

    // Stores the result and the answer (sharing its block), then completes.
    // After completion it still stores them but runs no callback.
    void Acknowledge(const qvstd::ByteArray& answer, std::int32_t result);

    const RCmdAckContent& GetContent() const noexcept { return *m_content; }

private:
    void Complete();

    Callback m_callback;
    std::unique_ptr<RCmdAckContent> m_content;
};

}  // namespace qvrcmd
