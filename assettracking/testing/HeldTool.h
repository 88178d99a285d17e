#pragma once

// A stand-in for one of the inventory's tools, reached through the tool
// folders of ToolSettings: a shell script that writes its pid to a file and
// then waits while the test holds it (at most `limit`, so that code which
// never lets go of a thread still lets the test end), and then runs its
// body (its answer, or "exec sleep 100000" for a tool that hangs for good).
//
// Not thread-safe: one test thread uses an object.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "assettracking/qvassettracking/ToolSettings.h"

namespace assettest
{

// lsb_release's answers to "-s -i", "-s -r" and "-s -c".
inline constexpr const char* kStandinLsbRelease =
    "case \"$2\" in -i) echo Standin ;; -r) echo 7 ;; -c) echo held ;; esac";
inline constexpr const char* kStandinDistribution = "Standin 7 (held)";

class HeldTool
{
public:
    HeldTool(boost::filesystem::path folder, const std::string& name, const std::string& body,
             std::chrono::seconds limit = std::chrono::seconds(60))
        : m_folder(std::move(folder)), m_pidFile(m_folder / (name + ".pid")), m_holdFile(m_folder / (name + ".hold"))
    {
        std::ofstream(m_holdFile.string()) << "held\n";
        const auto script = m_folder / name;
        const std::string pid = m_pidFile.string();
        std::ofstream(script.string()) << "#!/bin/sh\n"
                                       << "echo $$ > '" << pid << ".tmp' && mv '" << pid << ".tmp' '" << pid << "'\n"
                                       << "i=0\n"
                                       << "while [ -e '" << m_holdFile.string() << "' ] && [ $i -lt "
                                       << limit.count() * 20 << " ]; do sleep 0.05; i=$((i + 1)); done\n"
                                       << body << "\n";
        ::chmod(script.c_str(), 0755);
    }
    ~HeldTool() { Release(); }
    HeldTool(const HeldTool&) = delete;
    HeldTool& operator=(const HeldTool&) = delete;

    // Lets the runs waiting and every later one through.
    void Release()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove(m_holdFile, ignored);
    }

    // The pid of the last run that started, once one has; 0 when none did
    // within `timeout`.
    pid_t WaitForRun(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            pid_t pid = 0;
            if (std::ifstream(m_pidFile.string()) >> pid)
            {
                return pid;
            }
            if (std::chrono::steady_clock::now() >= until)
            {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Tool settings that find the stand-in (and nothing else) in its folder,
    // with time-outs no test waits for.
    qvassettracking::ToolSettings Settings() const
    {
        qvassettracking::ToolSettings settings;
        settings.folders = {m_folder.string()};
        settings.hardwareTimeout = settings.packageTimeout = settings.releaseTimeout = std::chrono::hours(1);
        return settings;
    }

private:
    const boost::filesystem::path m_folder;
    const boost::filesystem::path m_pidFile;
    const boost::filesystem::path m_holdFile;
};

}  // namespace assettest
