#pragma once

// Facts about the processor for the start-up information block.

#include <cstdint>
#include <string>

namespace qvsystem
{

class IProcessorInfo
{
public:
    virtual ~IProcessorInfo() = default;

    // 2 on this platform (x86-64 / Linux build).
    virtual int GetArchitectureCode() = 0;
    virtual unsigned int GetPhysicalCoreCount() = 0;
    // Online processors; 0 when the system gives no number.
    virtual unsigned int GetProcessorCount() = 0;
    // 0 when unknown.
    virtual unsigned int GetFrequencyMHz() = 0;
    // Empty when unknown.
    virtual std::string GetModelName() = 0;
    // Not available on this platform: 0.
    virtual std::uint32_t GetFamily() = 0;
    virtual std::uint32_t GetModel() = 0;
    virtual std::uint32_t GetStepping() = 0;
    virtual std::uint32_t GetFeatureBits() = 0;
};

}  // namespace qvsystem
