/*
 * Supplies the command sender with a relay, a control-center function and a dispatcher that store
 * their input and complete nothing by themselves. A test passes the result of Channels to the
 * sender, lets it send, then looks at the stored sends, calls their callbacks and runs the held
 * work. That leaves the order of completion to the test.
 */
#pragma once

// Channels of the command sender that record what is handed to them, for
// tests of the sender and of what it carries. Header-only.
//
// Not thread-safe: for tests that send and complete on one thread.

#include <memory>
#include <vector>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "ipc/qvinterprocessbase/NetworkCallbackHandle.h"
#include "ipc/qvpelmoracommon/IPCCommandSender.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"

namespace qvtesting
{

class RecordingSecureNetwork final : public qvsecurenetwork::ISecureNetwork
{
public:
    struct SendRecord
    {
        std::int64_t deviceId = 0;
        qvbcommand::BCommand command;
        Callback callback;
    };

    void SendCommand(qvbrumletid::MagicBrumletID destination, const qvbcommand::BCommand& command,
                     Callback callback) override
    {
        // Widened through an unsigned 32-bit value, so a destination of 0xFFFFFFFF is recorded as
        // 4294967295 and not as -1.
        SendCommand(static_cast<std::int64_t>(qvbrumletid::ToUInt32(destination)), command, std::move(callback));
    }
    void SendCommand(const std::int64_t& deviceId, const qvbcommand::BCommand& command, Callback callback) override
    {
        sends.push_back({deviceId, command, std::move(callback)});
    }
    // Raw data leaves no record, and its callback is dropped without being run.
    void SendData(qvbrumletid::MagicBrumletID, std::int32_t, const qvstd::ByteArray&, Callback) override {}
    void SendData(const std::int64_t&, std::int32_t, const qvstd::ByteArray&, Callback) override {}
    void Send(const std::int64_t&, std::int32_t, const qvstd::ByteArray&, Callback,
              const qvsecurenetwork::ContextMap&) override
    {
    }
    std::shared_ptr<qvinterprocessbase::NetworkCallbackHandle> RegisterBCommandCallback(std::uint8_t,
                                                                                        DataCallback) override
    {
        return nullptr;
    }

    std::vector<SendRecord> sends;
};

class HeldWork final : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& handler) override { held.push_back(std::move(handler)); }
    void Post(const Handler& handler) override { held.push_back(handler); }
    // Held just like a post: nothing runs inside the caller, so a test can see the state before
    // the work is done.
    void Dispatch(Handler&& handler) override { held.push_back(std::move(handler)); }
    void Dispatch(const Handler& handler) override { held.push_back(handler); }
    bool RunningInThisThread() const override { return false; }
    void RunAll()
    {
        // Moved out first, because a handler may post again and grow the list; such work waits for
        // the next RunAll.
        auto work = std::move(held);
        held.clear();
        for (auto& handler : work)
        {
            handler();
        }
    }

    std::vector<Handler> held;
};

struct SenderTestChannels
{
    struct ControlCenterSend
    {
        std::uint32_t destination = 0;
        qvbcommand::BCommand command;
        qvinterprocessbase::DeviceManagement::PacketCallback callback;
    };

    qvpelmoracommon::InterProcess::IPCCommandSenderChannels Channels()
    {
        qvpelmoracommon::InterProcess::IPCCommandSenderChannels channels;
        // Holds its own copy of the pointer, so replacing the relay member later does not affect
        // channels already made.
        channels.secureNetwork = [relay = relay] { return relay; };
        // Captures this, so the struct must stay in place and outlive every use of the function.
        channels.controlCenter = [this](std::uint32_t destination, const qvbcommand::BCommand& command,
                                        qvinterprocessbase::DeviceManagement::PacketCallback callback) {
            controlCenterSends.push_back({destination, command, std::move(callback)});
        };
        channels.dispatcher = dispatcher;
        return channels;
    }

    std::shared_ptr<RecordingSecureNetwork> relay = std::make_shared<RecordingSecureNetwork>();
    std::shared_ptr<HeldWork> dispatcher = std::make_shared<HeldWork>();
    std::vector<ControlCenterSend> controlCenterSends;
};

}  // namespace qvtesting
