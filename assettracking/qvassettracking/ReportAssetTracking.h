#pragma once

// One patch-management asset report: builds the report 93 around the
// entry's payload, sends it through the secure network to destination 87
// (with its own deadline, so every report completes) and hands the outcome
// to the completion exactly once.
//
// The outcome given to the completion: success only for an answer 94 with
// result 0; an answer 94 with another result is that value in the
// "RemoteManagement" category (a definite refusal, or 47 "already exists");
// any other answer, and every transport failure or time-out, is an error of
// another category (the entry stays unreported for a later try).
//
// Thread safety: Create may be called from any thread; the completion runs
// on the thread that completes the send. A request is not changed after
// Start.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>

#include "assettracking/qvproviderapi/PatchManagementCommands.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"

namespace qvassettracking
{

using AssetReportCompletion = std::function<void(const boost::uuids::uuid&, const boost::system::error_code&)>;
// The relay a request sends through; the default is the process-wide one.
using SecureNetworkSource = std::function<std::shared_ptr<qvsecurenetwork::ISecureNetwork>()>;

inline const boost::posix_time::time_duration kAssetReportTimeout = boost::posix_time::seconds(60);

class AssetTrackingFunction : public std::enable_shared_from_this<AssetTrackingFunction>
{
public:
    virtual ~AssetTrackingFunction() = default;
};

template <typename T>
struct AssetTypeOf;
template <>
struct AssetTypeOf<qvmonitoringlayer::SSystemInformation>
{
    static constexpr auto value = qvproviderapi::PatchManagementCommands::EnumTypes::AT_SystemInformation;
    static constexpr const wchar_t* name = L"SSystemInformation";
};
template <>
struct AssetTypeOf<qvmonitoringlayer::SHardwareInformation>
{
    static constexpr auto value = qvproviderapi::PatchManagementCommands::EnumTypes::AT_HardwareInformation;
    static constexpr const wchar_t* name = L"SHardwareInformation";
};
template <>
struct AssetTypeOf<qvmonitoringlayer::SSoftwareProducts>
{
    static constexpr auto value = qvproviderapi::PatchManagementCommands::EnumTypes::AT_SoftwareProducts;
    static constexpr const wchar_t* name = L"SSoftwareProducts";
};

// The outcome of one answer as the completion receives it (above).
boost::system::error_code AssetReportOutcome(const std::wstring& typeName, const boost::uuids::uuid& entryId,
                                             const boost::system::error_code& error,
                                             const qvbcommand::BCommand& answer);

template <typename T>
class ReportAssetTrackingPM final : public AssetTrackingFunction
{
public:
    ReportAssetTrackingPM(const boost::uuids::uuid& entryId, const boost::posix_time::ptime& createdAt, T data,
                          AssetReportCompletion completion, SecureNetworkSource network)
        : m_entryId(entryId),
          m_createdAt(createdAt),
          m_assetType(AssetTypeOf<T>::value),
          m_data(std::move(data)),
          m_completion(std::move(completion)),
          m_network(std::move(network))
    {
    }

    void Start();

    void HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand& answer)
    {
        const boost::system::error_code outcome = AssetReportOutcome(AssetTypeOf<T>::name, m_entryId, error, answer);
        if (m_completion)
        {
            m_completion(m_entryId, outcome);
        }
    }

private:
    const boost::uuids::uuid m_entryId;
    const boost::posix_time::ptime m_createdAt;
    const std::uint32_t m_assetType;
    const T m_data;
    const AssetReportCompletion m_completion;
    const SecureNetworkSource m_network;
};

// Sends `report` to destination 87 with the report deadline; completes
// `callback` with a transport error when there is no relay.
void SendAssetReport(const SecureNetworkSource& network, const qvbcommand::BCommand& report,
                     qvsecurenetwork::ISecureNetwork::Callback callback);

template <typename T>
void ReportAssetTrackingPM<T>::Start()
{
    qvstd::ByteArray payload;
    qvproviderapi::PatchManagementCommands::ToCommand(m_data, payload);
    const qvbcommand::BCommand report =
        qvproviderapi::PatchManagementCommands::MakeAssetReport(m_entryId, m_createdAt, AssetTypeOf<T>::value, payload);
    auto self = std::static_pointer_cast<ReportAssetTrackingPM<T>>(shared_from_this());
    SendAssetReport(m_network, report,
                    [self](const boost::system::error_code& error, const qvbcommand::BCommand& answer) {
                        self->HandleResponse(error, answer);
                    });
}

template <typename T>
class ReportAssetTrackingFactoryBase
{
public:
    virtual ~ReportAssetTrackingFactoryBase() = default;
    virtual void Create(const boost::uuids::uuid& entryId, const boost::posix_time::ptime& createdAt, const T& data,
                        AssetReportCompletion completion) = 0;
};

template <typename T>
class ReportAssetTrackingFactoryPM final : public ReportAssetTrackingFactoryBase<T>
{
public:
    // Empty: the process-wide secure network.
    explicit ReportAssetTrackingFactoryPM(SecureNetworkSource network = {}) : m_network(std::move(network)) {}

    void Create(const boost::uuids::uuid& entryId, const boost::posix_time::ptime& createdAt, const T& data,
                AssetReportCompletion completion) override
    {
        std::make_shared<ReportAssetTrackingPM<T>>(entryId, createdAt, data, std::move(completion), m_network)->Start();
    }

private:
    const SecureNetworkSource m_network;
};

}  // namespace qvassettracking
