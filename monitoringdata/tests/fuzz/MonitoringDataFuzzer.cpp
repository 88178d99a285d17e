// libFuzzer entry for the policy parser and the monitoring-data readers.
// Built only with -DQV_FUZZ=ON (clang); run for example as
//   qv_fuzz_monitoringdata -max_total_time=60 corpus/
// The first input byte picks the reader, the rest is its input. Besides the
// sanitizers' findings it traps when a reader breaks its contract: an
// exception other than the record-list one, a parsed check that does not key
// its own map entry, or a JSON form that does not read back to itself.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"
#include "monitoringdata/qvproviderapi/NetworkNode.h"
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

namespace
{

using namespace qvproviderapi::MonitoringData;
using qvpelmoramonitoring::CheckResultStorageDataParser;

void Require(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

void FuzzPolicy(const std::string& text)
{
    for (const bool ignoreEMailAccounts : {false, true})
    {
        boost::uuids::uuid version{};
        const qvmonitoringlayer::CheckMap checks = qvmonitoringlayer::ParseChecks(text, version, ignoreEMailAccounts);
        for (const auto& [id, check] : checks)
        {
            Require(check != nullptr && check->CheckID == id && !id.is_nil());
            Require(qvmonitoringlayer::IsEqual(check, check));
            Require(!ignoreEMailAccounts || check->EMailAccounts.empty());
            Json::Value out;
            check->ToJson(out);
        }
    }
}

// The JSON form of stored additional data is a fixed point after one pass.
void RequireStableJson(const qvstd::ByteArray& bytes)
{
    const Json::Value json = CheckResultStorageDataParser::AdditionalDataToJson(bytes);
    if (json.isNull())
    {
        return;
    }
    const qvstd::ByteArray once = CheckResultStorageDataParser::JsonToAdditionalData(json);
    const qvstd::ByteArray twice =
        CheckResultStorageDataParser::JsonToAdditionalData(CheckResultStorageDataParser::AdditionalDataToJson(once));
    Require(once == twice);
}

void FuzzCommand(const qvstd::ByteArray& bytes)
{
    FromByteArray<MemoryCheckResultData>(bytes);
    FromByteArray<DiskspaceCheckResultData>(bytes);
    FromByteArray<OSUpdateCheckResultData>(bytes);
    FromByteArray<CPUCheckResultData>(bytes);
    FromByteArray<AntivirusCheckResultData>(bytes);
    FromByteArray<FirewallCheckResultData>(bytes);
    FromByteArray<DiskhealthCheckResultData>(bytes);
    FromByteArray<EventLogCheckResultData>(bytes);
    FromByteArray<NetworkTrafficCheckResultData>(bytes);
    FromByteArray<NetworkNodeStateCheckResultData>(bytes);
    FromByteArray<RouterPortStateCheckResultData>(bytes);
    FromByteArray<PrinterTonerCheckResultData>(bytes);
    FromByteArray<PrinterPaperCheckResultData>(bytes);
    FromByteArray<NASDiskSpaceCheckResultData>(bytes);
    FromByteArray<NASDiskHealthCheckResultData>(bytes);
    FromByteArray<UPSBatteryCapacityCheckResultData>(bytes);
    FromByteArray<UPSBatteryTimeCheckResultData>(bytes);
    FromByteArray<BridgePort>(bytes);

    RequireStableJson(bytes);

    // The list readers may throw the record-list exception, nothing else.
    const auto lists = [&bytes] {
        FromByteArray<std::vector<AntivirusCheckResultData>>(bytes);
        FromByteArray<std::vector<FirewallCheckResultData>>(bytes);
        FromByteArray<std::vector<DiskhealthCheckResultData>>(bytes);
        FromByteArray<std::vector<EventLogCheckResultData>>(bytes);
        FromByteArray<std::vector<NetworkTrafficCheckResultData>>(bytes);
        FromByteArray<std::vector<NetworkNodeStateCheckResultData>>(bytes);
        FromByteArray<std::vector<PrinterTonerCheckResultData>>(bytes);
        FromByteArray<std::vector<NASDiskSpaceCheckResultData>>(bytes);
        FromByteArray<std::vector<BridgePort>>(bytes);
        qvbcommand::BCommand command;
        if (command.TryDeserialize(bytes))
        {
            BCommandToProcessedNetworkAddresses(command);
        }
    };
    try
    {
        lists();
    }
    catch (const qvstd::CException&)
    {
    }
}

void FuzzJson(const std::string& text)
{
    Json::Value json;
    if (!JsonHelper::ReadFromString(text, json))
    {
        return;
    }
    const qvstd::ByteArray bytes = CheckResultStorageDataParser::JsonToAdditionalData(json);
    if (bytes.IsEmpty())
    {
        return;
    }
    qvbcommand::BCommand command;
    Require(command.TryDeserialize(bytes));
    const Json::Value written = CheckResultStorageDataParser::AdditionalDataToJson(bytes);
    Require(!written.isNull());
    Require(CheckResultStorageDataParser::JsonToAdditionalData(written) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try
    {
        switch (data[0] % 3)
        {
            case 0:
                FuzzPolicy(text);
                break;
            case 1:
                FuzzCommand(qvstd::ByteArray(data + 1, size - 1));
                break;
            default:
                FuzzJson(text);
                break;
        }
    }
    catch (const std::exception&)
    {
        // Every other exception breaks a reader's contract.
        __builtin_trap();
    }
    return 0;
}
