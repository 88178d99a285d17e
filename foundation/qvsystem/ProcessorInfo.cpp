/*
 * Collects the machine's processor directories, physical core count, online processor count, clock
 * rate and model name. The constructor scans the processor folder once, and the frequency query
 * later walks that stored list before it falls back to the cpu info text file. Count, frequency
 * and model name are read on first request and cached under one mutex; a frequency of 0 or an
 * empty name counts as not yet known, so the next call reads again.
 */
#include "foundation/qvsystem/ProcessorInfo.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace qvsystem
{
namespace
{

bool ReadFirstLine(const std::string& path, std::string& line)
{
    std::ifstream stream(path);
    return stream.is_open() && static_cast<bool>(std::getline(stream, line));
}

// "cpu" followed by a decimal number and nothing else.
bool IsProcessorDirectoryName(const std::string& name)
{
    // The size test rejects a bare "cpu"; "cpu12" passes, while "cpufreq" and "cpuidle" fail at
    // their first letter after the prefix.
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0)
    {
        return false;
    }
    for (std::size_t i = 3; i < name.size(); ++i)
    {
        if (name[i] < '0' || name[i] > '9')
        {
            return false;
        }
    }
    return true;
}

}  // namespace

ProcessorInfo::ProcessorInfo(std::string cpuDirectory, std::string cpuInfoFile) : cpuInfoFile_(std::move(cpuInfoFile))
{
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(cpuDirectory, error))
    {
        return;
    }
    // The error_code overloads keep a failed open or step from throwing; the loop then ends with
    // the entries found so far.
    for (boost::filesystem::directory_iterator it(cpuDirectory, error), end; !error && it != end; it.increment(error))
    {
        if (IsProcessorDirectoryName(it->path().filename().string()))
        {
            processorDirectories_.push_back(it->path().string());
        }
    }
}

std::vector<std::string> ProcessorInfo::GetProcessorDirectories() const
{
    return processorDirectories_;
}

unsigned int ProcessorInfo::GetPhysicalCoreCount()
{
    return boost::thread::physical_concurrency();
}

unsigned int ProcessorInfo::GetProcessorCount()
{
    std::lock_guard lock(mutex_);
    if (!processorCountKnown_)
    {
        const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
        processorCount_ = count > 0 ? static_cast<unsigned int>(count) : 0;
        // Set even when sysconf fails, so a count of 0 is kept and not asked for again.
        processorCountKnown_ = true;
    }
    return processorCount_;
}

unsigned int ProcessorInfo::GetFrequencyMHz()
{
    std::lock_guard lock(mutex_);
    if (frequencyMHz_ != 0)
    {
        return frequencyMHz_;
    }
    for (const std::string& directory : processorDirectories_)
    {
        std::string line;
        if (ReadFirstLine(directory + "/cpufreq/cpuinfo_max_freq", line))
        {
            unsigned int kiloHertz = 0;
            if (std::sscanf(line.c_str(), "%u", &kiloHertz) == 1)
            {
                // The file holds kHz: 3600000 gives 3600. A value below 1000 gives 0 and leads to
                // the fallback.
                frequencyMHz_ = kiloHertz / 1000;
            }
            // The first readable file decides, even if its text does not parse.
            break;
        }
    }
    if (frequencyMHz_ == 0)
    {
        std::ifstream stream(cpuInfoFile_);
        std::string line;
        while (std::getline(stream, line))
        {
            float megaHertz = 0;
            // A blank in the format matches any run of white space, tabs included, so "cpu
            // MHz\t\t: 2400.5" yields 2400.
            if (std::sscanf(line.c_str(), "cpu MHz : %f", &megaHertz) == 1)
            {
                frequencyMHz_ = megaHertz > 0 ? static_cast<unsigned int>(megaHertz) : 0;
                break;
            }
        }
    }
    return frequencyMHz_;
}

std::string ProcessorInfo::GetModelName()
{
    std::lock_guard lock(mutex_);
    if (!modelName_.empty())
    {
        return modelName_;
    }
    std::ifstream stream(cpuInfoFile_);
    std::string line;
    while (std::getline(stream, line))
    {
        // %119c stores no terminator; the zeroed 120th byte ends the text. Unlike %s, it keeps the
        // blanks within the name.
        char name[120] = {};
        if (std::sscanf(line.c_str(), "model name : %119c", name) == 1)
        {
            modelName_ = name;
            const auto end = modelName_.find_first_of("\r\n");
            if (end != std::string::npos)
            {
                modelName_.erase(end);
            }
            break;
        }
    }
    return modelName_;
}

}  // namespace qvsystem
