#pragma once

#include <string>

#include "foundation/qvapplog/IApplicationLogPaths.h"

namespace qvapplog
{

// The names the service's start-up code gives the logger in place of the
// edition's names below.
inline constexpr const wchar_t* kServiceLogFileName = L"PelmoraMonitoring_Logfile.log";
inline constexpr const wchar_t* kServiceSecondLogFileName = L"PelmoraMonitoring_Logfile2.log";
inline constexpr const wchar_t* kServiceOldLogFileName = L"PelmoraMonitoring_Logfile_old.log";

// The edition's log file names and the installation's log folder.
// Stateless apart from the facts given at construction; thread-safe.
class ApplicationLogPathsUnix : public IApplicationLogPaths
{
public:
    // The running executable's folder and user.
    ApplicationLogPathsUnix();
    // `executableDirectory` ends with "/"; `tempDirectory` is used when the
    // log folder is missing.
    ApplicationLogPathsUnix(std::wstring executableDirectory, bool isRoot, std::wstring tempDirectory = L"/tmp/");

    std::wstring GetOldLogFileName() override { return L"Pelmora_Logfile_OLD.log"; }
    std::wstring GetSecondLogFileName() override { return L"Pelmora_Logfile2.log"; }
    std::wstring GetCurrentLogFileName() override { return L"Pelmora_Logfile.log"; }
    // "<executable folder>logfiles/" (root and others alike), or the temp
    // folder when that folder is missing; each ending in a single "/".
    std::wstring GetLogDirectory() override;
    // Where the log goes when no file opens in that folder: the folder
    // itself when this process may add files to it, else the temp folder
    // (a user other than root beside root's "logfiles/" still gets a log).
    std::wstring GetFallbackLogDirectory();
    std::wstring GetFixedLogDirectory() override { return {}; }

private:
    const std::wstring executableDirectory_;
    const bool isRoot_;
    const std::wstring tempDirectory_;
};

}  // namespace qvapplog
