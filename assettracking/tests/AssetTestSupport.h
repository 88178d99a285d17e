#pragma once

// Fakes for the asset-tracking tests: report factories that capture each
// request with its completion, a store opened on a temporary folder with a
// dispatcher the test drains, a clock the test sets, and a tool runner that
// answers from a table.
//
// Not thread-safe unless stated: tests drive everything from one thread.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assettracking/qvassettracking/AssetTrackingStorage.h"
#include "assettracking/qvassettracking/IToolRunner.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace assettest
{

// The last callback of a run comes just before the run ends, and a tick
// until then is dropped: ticks until one is not dropped, which starts
// exactly one run.
inline bool TickUntilARunStarts(const std::function<void()>& tick, const qvtesting::CapturingLogSink& log)
{
    return qvtesting::WaitUntil([&] {
        const std::size_t dropped = log.Count(L"AssetTracking::HandleTimer() Checks already in progress");
        tick();
        return log.Count(L"AssetTracking::HandleTimer() Checks already in progress") == dropped;
    });
}

// An executable shell script.
inline void WriteScript(const boost::filesystem::path& path, const std::string& body)
{
    std::ofstream(path.string()) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

inline bool HaveDpkgQuery()
{
    return ::access("/usr/bin/dpkg-query", X_OK) == 0;
}

namespace pt = boost::posix_time;

template <typename T>
class CapturingFactory final : public qvassettracking::ReportAssetTrackingFactoryBase<T>
{
public:
    struct Request
    {
        boost::uuids::uuid id;
        pt::ptime createdAt;
        T data;
        qvassettracking::AssetReportCompletion completion;
    };

    void Create(const boost::uuids::uuid& id, const pt::ptime& createdAt, const T& data,
                qvassettracking::AssetReportCompletion completion) override
    {
        requests.push_back({id, createdAt, data, std::move(completion)});
    }

    // Completes the oldest uncompleted request.
    void Complete(const boost::system::error_code& error)
    {
        auto& request = requests.at(completed++);
        request.completion(request.id, error);
    }
    std::size_t Open() const { return requests.size() - completed; }

    std::vector<Request> requests;
    std::size_t completed = 0;
};

// A store on a folder, with the three capturing factories.
struct StoreRig
{
    explicit StoreRig(const boost::filesystem::path& folder, bool registered = true,
                      pt::time_duration reported = pt::hours(24), pt::time_duration failed = pt::hours(48))
        : settings(storetest::MakeRegistrationSettings(registered))
    {
        Open(folder, reported, failed);
    }

    void Open(const boost::filesystem::path& folder, pt::time_duration reported = pt::hours(24),
              pt::time_duration failed = pt::hours(48))
    {
        systemFactory = std::make_shared<CapturingFactory<qvmonitoringlayer::SSystemInformation>>();
        hardwareFactory = std::make_shared<CapturingFactory<qvmonitoringlayer::SHardwareInformation>>();
        softwareFactory = std::make_shared<CapturingFactory<qvmonitoringlayer::SSoftwareProducts>>();
        store = std::make_shared<qvassettracking::AssetTrackingStorage>(dispatcher, settings, folder.wstring(),
                                                                        L"MonitoringServiceRegistered", timers);
        store->Initialize(systemFactory, hardwareFactory, softwareFactory, reported, failed, [this] { return now; });
        dispatcher->RunAll();
    }

    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<storetest::FakeTimerFactory> timers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<qvsettings::Settings> settings;
    pt::ptime now = pt::microsec_clock::universal_time();
    std::shared_ptr<CapturingFactory<qvmonitoringlayer::SSystemInformation>> systemFactory;
    std::shared_ptr<CapturingFactory<qvmonitoringlayer::SHardwareInformation>> hardwareFactory;
    std::shared_ptr<CapturingFactory<qvmonitoringlayer::SSoftwareProducts>> softwareFactory;
    std::shared_ptr<qvassettracking::AssetTrackingStorage> store;
};

// Answers each program (argv[0]'s file name) with a fixed outcome; records
// the command lines. Thread-safe.
class TableToolRunner final : public qvassettracking::IToolRunner
{
public:
    std::optional<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(argv);
        const std::string name = argv.at(0).substr(argv.at(0).rfind('/') + 1);
        std::string key = name;
        for (std::size_t i = 1; i < argv.size(); ++i)
        {
            key += " " + argv[i];
        }
        if (const auto exact = answers.find(key); exact != answers.end())
        {
            return exact->second;
        }
        if (const auto byName = answers.find(name); byName != answers.end())
        {
            return byName->second;
        }
        return std::nullopt;
    }

    std::mutex mutex;
    // Keyed by the program's name, or by the name and its arguments.
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::vector<std::string>> calls;
};

}  // namespace assettest
