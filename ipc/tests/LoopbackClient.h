/*
 * Connects to a local port and works through whatever arrives there in the connector's event
 * callback. Connect() creates the connector and gives it a callback that holds the shared State;
 * State::OnEvent() then does the handshake, completes stored callbacks and keeps the remaining
 * commands. The test's thread sends through SendWithCallback() and blocks in the WaitFor methods,
 * which share a mutex and a condition variable with OnEvent(). Connect() has to come before
 * anything is sent, because the connector does not exist until then.
 */
#pragma once

// A minimal owner of a TCP connector for loopback tests: it runs the
// client's side of the authentication on the connector's events, routes
// answers to a callback container by their answered number and records
// everything else. It stands where the IPC client will stand, doing only
// what these tests need.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvasyncwrapper/IIOServiceImpl.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbcommand/CommandNumberGenerator.h"
#include "ipc/qvclientbase/TimedBCommandCallbackContainer.h"
#include "ipc/qvinterprocessbase/AccessDeniedHandler.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

namespace qvipctest
{

class LoopbackClient
{
public:
    using Event = qvprocessconnector::IProcessConnector::EventFuncError;
    using Verdict = qvinterprocessbase::IpcAuthentication::Verdict;

    // Where the link stands. Authorized can still turn into Ended, but Refused is final, as
    // SetOutcome() sees to.
    enum class Outcome
    {
        Pending,
        Authorized,
        // The client refused the daemon (wrong answer, or not the handshake).
        Refused,
        // The link ended by an event.
        Ended,
    };

    struct Options
    {
        qvinterprocessbase::IpcAuthSettings auth = qvinterprocessbase::IpcAuthSettings::Defaults();
        qvprocessconnector::ConnectorSettings connector;
        // Without it the connector counts as authorised from the start.
        bool authenticate = true;
    };

    // The pool is kept by reference and has to outlive the client. Its IO context is dereferenced
    // at once, so it must exist by now.
    LoopbackClient(qvasyncwrapper::IIOServiceImpl& pool, Options options)
        : m_pool(pool), m_options(std::move(options)), m_sockets(*pool.GetIOContext())
    {
    }

    ~LoopbackClient()
    {
        // Null when Connect() was never called.
        if (m_connector)
        {
            m_connector->CloseConnection(Event::EventFuncError_NoError);
        }
    }

    bool Connect(std::uint16_t port)
    {
        // The callback holds the State and not the client, so an event that arrives while or after
        // the client is destroyed still finds valid data. The connector comes in as a weak
        // pointer, and the event is ignored if it is already gone. State does not own the
        // connector, so the two do not keep each other alive.
        auto state = m_state;
        m_connector = qvprocessconnector::TcpProcessConnector::Create(
            [state](std::weak_ptr<qvprocessconnector::ProcessConnector> connector, Event event) {
                if (auto strong = connector.lock())
                {
                    state->OnEvent(*strong, event);
                }
            },
            m_sockets.CreateSocket(), m_pool, m_options.connector);
        // Both values are set before StartClient(), because OnEvent() reads them without taking
        // the mutex.
        m_state->auth = m_options.auth;
        m_state->authenticate = m_options.authenticate;
        if (!m_options.authenticate)
        {
            // With this status OnEvent() skips the handshake and handles the first command as an
            // ordinary one.
            m_connector->SetIPCAuthStatus(qvprocessconnector::IProcessConnector::Authorized);
        }
        return m_connector->StartClient(port, true);
    }

    const std::shared_ptr<qvprocessconnector::TcpProcessConnector>& Connector() const { return m_connector; }
    qvclientbase::TimedBCommandCallbackContainer& Callbacks() { return m_state->callbacks; }

    // Numbers the command, stores the callback and sends it.
    std::uint32_t SendWithCallback(qvbcommand::BCommand command, qvclientbase::BCommandCallback::Function callback,
                                   std::uint32_t timeoutSeconds = 0)
    {
        const std::uint32_t number = qvbcommand::GenerateCommandNumber();
        command.SetParamUInt32(qvbcommand::ParamId::CommandNumber, number);
        // The callback is stored before the command goes out, since the answer may arrive on
        // another thread before SendCommand() returns. Stored later, it could miss its answer,
        // which would then land in the received list.
        m_state->callbacks.AddCallback(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient, number,
                                       std::make_shared<qvclientbase::BCommandCallback>(std::move(callback), 1),
                                       timeoutSeconds);
        m_connector->SendCommand(command);
        return number;
    }

    // Compares with the current outcome only. One already reached returns at once, but one that
    // has been replaced is missed: waiting for Authorized after the link has ended runs into the
    // timeout and gives false.
    bool WaitForOutcome(Outcome outcome, std::chrono::seconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->outcome == outcome; });
    }
    // Searches all events since the start, so one that came before the call counts too. It cannot
    // be used to wait for a second event of the same kind.
    bool WaitForEvent(Event event, std::chrono::seconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] {
            for (const Event e : m_state->events)
            {
                if (e == event)
                {
                    return true;
                }
            }
            return false;
        });
    }
    // The count is the total since the start: with one command already received, pass 2 to wait
    // for the next.
    bool WaitForReceived(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->received.size() >= count; });
    }

    Outcome GetOutcome() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->outcome;
    }
    std::string GetRefusal() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->refusal;
    }
    std::vector<Event> Events() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->events;
    }
    // Returns a copy made under the mutex, so the caller can go through it while more commands
    // arrive.
    std::vector<qvbcommand::BCommand> Received() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->received;
    }

private:
    // Everything the event callback needs, kept apart from the client so that it can live longer.
    struct State
    {
        void OnEvent(qvprocessconnector::ProcessConnector& connector, Event event)
        {
            {
                // The lock covers only the list. It is released before the connector or a callback
                // is called, so a callback may use the client's getters without a deadlock.
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(event);
            }
            changed.notify_all();
            if (event != Event::EventFuncError_NoError)
            {
                SetOutcome(Outcome::Ended, "");
                return;
            }
            // The first event without an error starts the handshake. It returns without reading
            // commands, so the daemon's answer is handled on a later event.
            if (authenticate && connector.GetIPCAuthStatus() == qvprocessconnector::IProcessConnector::AuthNotStarted)
            {
                connector.SendAuthCommand(qvinterprocessbase::IpcAuthentication::StartAuthentication(connector));
                return;
            }
            // One event may stand for several commands, so the queue is emptied until it returns
            // null.
            while (qvbcommand::BCommandPtr command = connector.GetNextCommand())
            {
                if (connector.GetIPCAuthStatus() != qvprocessconnector::IProcessConnector::Authorized)
                {
                    qvbcommand::BCommand reply;
                    const Verdict verdict =
                        qvinterprocessbase::IpcAuthentication::CheckServiceAnswer(connector, *command, auth, reply);
                    if (verdict != Verdict::Accepted)
                    {
                        // The outcome is stored before the close, so an event caused by closing
                        // cannot replace it. The reason tells an authentication command with wrong
                        // contents from a command of another kind.
                        SetOutcome(Outcome::Refused, qvinterprocessbase::IpcAuthentication::IsAuthCommand(*command)
                                                         ? "invalid response"
                                                         : "expected Control_IPCAuth");
                        connector.CloseConnection(Event::EventFuncError_NoError);
                        return;
                    }
                    // The reply goes out before the status changes and waiting threads wake, so a
                    // test that sends as soon as it sees Authorized comes after the reply.
                    connector.SendAuthCommand(reply);
                    connector.SetIPCAuthStatus(qvprocessconnector::IProcessConnector::Authorized);
                    SetOutcome(Outcome::Authorized, "");
                    continue;
                }
                if (accessDenied.HandleIpcCommand(command))
                {
                    continue;
                }
                const auto [size, answered] = command->GetParamUInt32(qvbcommand::ParamId::AnsweredCommandNumber);
                // Size 0 means the command carries no answered number. An answer whose number has
                // no stored callback is not lost: it goes to the received list like any other
                // command.
                if (size != 0 &&
                    callbacks.CompleteWithAnswer(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient,
                                                 answered, *command))
                {
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.push_back(*command);
                }
                changed.notify_all();
            }
        }

        void SetOutcome(Outcome value, const std::string& reason)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Keeps the first refusal and its reason. Otherwise a later Ended with its empty
                // text would wipe out "invalid response".
                if (outcome == Outcome::Refused)
                {
                    return;
                }
                outcome = value;
                refusal = reason;
            }
            changed.notify_all();
        }

        qvinterprocessbase::IpcAuthSettings auth;
        bool authenticate = true;
        qvclientbase::TimedBCommandCallbackContainer callbacks;
        // Holds a pointer to the callbacks, so it is declared after them and destroyed before
        // them.
        qvinterprocessbase::PrivilegeHandling::AccessDeniedHandler accessDenied{&callbacks};
        // Guards the outcome, the refusal, the events and the received commands. It does not guard
        // the authentication settings or the callback container.
        mutable std::mutex mutex;
        std::condition_variable changed;
        Outcome outcome = Outcome::Pending;
        std::string refusal;
        std::vector<Event> events;
        std::vector<qvbcommand::BCommand> received;
    };

    qvasyncwrapper::IIOServiceImpl& m_pool;
    const Options m_options;
    qvasyncwrapper::TcpSocketFactory m_sockets;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<qvprocessconnector::TcpProcessConnector> m_connector;
};

}  // namespace qvipctest
