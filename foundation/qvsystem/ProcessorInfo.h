#pragma once

// Processor facts from sysfs and /proc/cpuinfo. Values are computed on first
// use and kept once found (a frequency or model still unknown is tried again
// at the next call).
//
// Thread safety: every operation may be called from any thread; the cached
// values are computed under one mutex.

#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvsystem/IProcessorInfo.h"

namespace qvsystem
{

class ProcessorInfo : public IProcessorInfo
{
public:
    explicit ProcessorInfo(std::string cpuDirectory = "/sys/devices/system/cpu",
                           std::string cpuInfoFile = "/proc/cpuinfo");
    ~ProcessorInfo() override = default;

    int GetArchitectureCode() override { return 2; }
    unsigned int GetPhysicalCoreCount() override;
    unsigned int GetProcessorCount() override;
    // The first numbered processor whose cpufreq/cpuinfo_max_freq can be
    // read decides (kHz / 1000); when that gives 0, "cpu MHz" of cpuinfo.
    unsigned int GetFrequencyMHz() override;
    // "model name" of cpuinfo, at most 119 characters.
    std::string GetModelName() override;
    std::uint32_t GetFamily() override { return 0; }
    std::uint32_t GetModel() override { return 0; }
    std::uint32_t GetStepping() override { return 0; }
    std::uint32_t GetFeatureBits() override { return 0; }

    // The numbered processor directories found at construction, in
    // directory order.
    std::vector<std::string> GetProcessorDirectories() const;

private:
    const std::string cpuInfoFile_;
    std::vector<std::string> processorDirectories_;

    mutable std::mutex mutex_;
    unsigned int frequencyMHz_ = 0;
    bool processorCountKnown_ = false;
    unsigned int processorCount_ = 0;
    std::string modelName_;
};

}  // namespace qvsystem
