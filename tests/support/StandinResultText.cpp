/*
 * Renders the measured values that come with a check result as short text. DescribeAdditionalData
 * picks a wording by command type, and only when the parameters it needs have the expected sizes;
 * everything else falls through to DescribeParameters, which prints each parameter by guessing its
 * form from its size and bytes.
 */
#include "tests/support/StandinResultText.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace qvstandin
{
namespace
{

// Additional-data command types of class 18 and their parameters.
constexpr std::uint8_t kCommandClassParameter = 254;
constexpr std::uint8_t kMemoryData = 111;
constexpr std::uint8_t kDiskSpaceData = 112;
constexpr std::uint8_t kCpuData = 116;
// Values of parameter 1 of the disk data; they decide whether the sizes are looked at.
constexpr std::uint32_t kDiskMeasured = 1;
constexpr std::uint32_t kDiskNotAMountPoint = 2;

// Two digits per byte, high half first, so 0x0f gives "0f".
std::string Hex(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// One decimal: 12.34 gives "12.3%". snprintf cuts a longer text to the buffer.
std::string Percent(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f%%", value);
    return text;
}

// Brings its own leading space, so callers can append it whether or not a drive is known.
std::string OnDrive(const std::string& drive)
{
    return drive.empty() ? std::string() : " on " + drive;
}

}  // namespace

std::string DescribeParameters(const qvbcommand::BCommand& data)
{
    std::ostringstream text;
    for (const auto& [id, value] : data.GetParams())
    {
        if (id == kCommandClassParameter)
        {
            continue;
        }
        const auto [bytes, size] = data.GetParamData(id);
        text << (text.tellp() > 0 ? " " : "") << static_cast<int>(id) << ":";
        // Size alone decides here: even a four-byte text such as "eth0" is shown as a
        // little-endian number, 812151909.
        if (size == 4 || size == 8)
        {
            std::uint64_t number = 0;
            for (std::size_t i = size; i-- > 0;)
            {
                number = (number << 8) | bytes[i];
            }
            // Eight bytes are a double when they read as a plausible one.
            double real = 0;
            // Small integers make tiny doubles: the bits of 5 read as about 2.5e-323, below the
            // 1e-6 limit, so 5 is printed. The bits 0x3ff8000000000000 print as 1.5.
            std::memcpy(&real, &number, sizeof(real));
            if (size == 8 && std::isfinite(real) && std::fabs(real) >= 1e-6 && std::fabs(real) < 1e12)
            {
                text << real;
            }
            else
            {
                text << number;
            }
        }
        else
        {
            // An empty value is not printable, and its hex form is empty too, leaving just the id
            // and colon.
            bool printable = size > 0;
            for (std::size_t i = 0; i < size && printable; ++i)
            {
                printable = bytes[i] >= 0x20 && bytes[i] < 0x7f;
            }
            text << (printable ? std::string(reinterpret_cast<const char*>(bytes), size) : Hex(bytes, size));
        }
    }
    return text.str();
}

std::string DescribeAdditionalData(const qvbcommand::BCommand& data, const std::string& drive)
{
    switch (data.GetCommandType())
    {
        case kMemoryData:
        {
            const auto total = data.GetParamUInt64(1);
            const auto available = data.GetParamUInt64(2);
            // The first member is the size found. A mismatch leaves the switch and reaches the raw
            // listing at the end.
            if (total.first == 8 && available.first == 8)
            {
                return "total=" + std::to_string(total.second) + " MiB available=" + std::to_string(available.second) +
                       " MiB";
            }
            break;
        }
        case kDiskSpaceData:
        {
            const auto subType = data.GetParamUInt32(1);
            const auto capacity = data.GetParamUInt64(2);
            const auto free = data.GetParamUInt64(3);
            // Tested before the sizes, which this case does not need.
            if (subType.first == 4 && subType.second == kDiskNotAMountPoint)
            {
                return "not a mount point listed in /etc/fstab" + OnDrive(drive);
            }
            if (subType.first == 4 && subType.second == kDiskMeasured && capacity.first == 8 && free.first == 8)
            {
                // Whole percent, rounded down: 1999 of 10000 MiB gives 199900 / 10000 = 19. A
                // capacity of 0 gives 0 instead of a division by zero.
                const std::uint64_t percent = capacity.second > 0 ? free.second * 100 / capacity.second : 0;
                return "free=" + std::to_string(percent) + "% of " + std::to_string(capacity.second) + " MiB" +
                       OnDrive(drive);
            }
            break;
        }
        case kCpuData:
        {
            const auto average = data.GetParamDouble(1);
            const auto maximum = data.GetParamDouble(2);
            if (average.first == 8 && maximum.first == 8)
            {
                return "load=" + Percent(average.second) + " max=" + Percent(maximum.second);
            }
            break;
        }
        default:
            break;
    }
    return "values=" + DescribeParameters(data);
}

}  // namespace qvstandin
