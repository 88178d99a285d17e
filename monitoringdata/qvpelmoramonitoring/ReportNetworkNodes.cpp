/*
 * Sends a batch of network nodes in one command and works out what became of each address. Start
 * sends the batch; HandleResponse reads the answer's addresses and codes into a map, then fills in
 * the batch addresses that the answer left out. The completion receives this map and the error, so
 * a failed exchange and an unreadable answer take the same way out as a good one.
 */
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodes.h"

#include <set>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"

namespace qvpelmoramonitoring
{

namespace
{
namespace Commands = qvproviderapi::RMMonitoringCommands;

std::wstring AddressText(const boost::asio::ip::address& address)
{
    return qvstd::Utf8ToWide(address.to_string());
}
}  // namespace

ReportNetworkNodes::ReportNetworkNodes(ReportRequestContext context,
                                       std::vector<qvproviderapi::MonitoringData::NetworkNode> nodes,
                                       NetworkNodesReportCompletion completion)
    : MonitoringFunctionPelmora(std::move(context)), m_nodes(std::move(nodes)), m_completion(std::move(completion))
{
}

ReportNetworkNodes::~ReportNetworkNodes() = default;

void ReportNetworkNodes::Start()
{
    auto self = std::static_pointer_cast<ReportNetworkNodes>(shared_from_this());
    const qvbcommand::BCommand command = qvproviderapi::MonitoringData::ToBCommand(m_nodes);
    SendBCommandToProvider(command, [self](const boost::system::error_code& error, const qvbcommand::BCommand& answer) {
        self->HandleResponse(error, answer);
    });
}

void ReportNetworkNodes::HandleResponse(const boost::system::error_code& receivedError,
                                        const qvbcommand::BCommand& answer)
{
    boost::system::error_code error = receivedError;
    ProcessedAddressMap results;
    if (!error)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Info, L"%1% network nodes successfully reported.", m_nodes.size());
        // Type and class are checked before parsing, so that a different command is not read as an
        // address list.
        bool valid = answer.GetCommandType() == Commands::CommandType::ProcessedAddressList &&
                     answer.GetCommandClass() == Commands::kMonitoringCommandClass;
        std::vector<qvproviderapi::MonitoringData::ProcessedNetworkAddress> entries;
        if (valid)
        {
            // A parse failure becomes an invalid payload, because an exception leaving this method
            // would skip the completion at its end.
            try
            {
                entries = qvproviderapi::MonitoringData::BCommandToProcessedNetworkAddresses(answer);
            }
            catch (const std::exception&)
            {
                valid = false;
            }
        }
        if (valid)
        {
            // The set makes the lookup for each entry cheap and folds nodes that share an address
            // into one.
            std::set<boost::asio::ip::address> ours;
            for (const auto& node : m_nodes)
            {
                ours.insert(node.GetIPAddress());
            }
            // Only the first entry for an address of the batch is logged as its outcome; a
            // repeated entry is logged the ordinary way.
            for (const auto& entry : entries)
            {
                // What became of a node of the batch is an outcome; the
                // answer may hold as many other entries as the main daemon
                // sends, and those lines keep their budget.
                const bool outcome = ours.count(entry.Address) != 0 && results.count(entry.Address) == 0;
                if (entry.Code == Commands::NetworkNodesDiscovery::PNA_Processed)
                {
                    if (outcome)
                    {
                        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Verbose, L"IP Address %1% successfully processed",
                                          AddressText(entry.Address));
                    }
                    else
                    {
                        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"IP Address %1% successfully processed",
                                  AddressText(entry.Address));
                    }
                }
                else if (outcome)
                {
                    QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"IP Address %1% processed with error %2%",
                                      AddressText(entry.Address), static_cast<std::uint32_t>(entry.Code));
                }
                else
                {
                    QV_LOG_FN(qvapplog::LogLevel::Error, L"IP Address %1% processed with error %2%",
                              AddressText(entry.Address), static_cast<std::uint32_t>(entry.Code));
                }
                // A later entry for the same address overwrites the earlier code. Addresses
                // outside the batch are stored too, so the map can hold more than the batch.
                results[entry.Address] = entry.Code;
            }
        }
        else
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Invalid payload: %1%", answer.ToString());
            results.clear();
            error = qvmonitoringlayer::make_error_code(qvmonitoringlayer::kInvalidPayload);
        }
    }
    else
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"Reporting %1% network nodes failed, Error: %2%", m_nodes.size(),
                          ErrorCodeText(error));
    }
    for (const auto& node : m_nodes)
    {
        if (results.count(node.GetIPAddress()) == 0)
        {
            QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"Reported IP Address %1% was not processed",
                              AddressText(node.GetIPAddress()));
            // Storing the code also keeps a second node with the same address from being logged
            // again.
            results[node.GetIPAddress()] = Commands::NetworkNodesDiscovery::PNA_NotProcessed;
        }
    }
    m_completion(results, error);
}

}  // namespace qvpelmoramonitoring
