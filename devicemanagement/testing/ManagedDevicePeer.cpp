/*
 * Runs a Python helper script through a pipe and turns its output of name and hex pairs into a map
 * from name to raw bytes. Output is gathered completely before parsing, so a line longer than the
 * read buffer is joined again.
 */
#include "devicemanagement/testing/ManagedDevicePeer.h"

#include <array>
#include <cstdio>
#include <sstream>

namespace qvtesting
{

std::map<std::string, std::string> RunManagedDevicePeer(const std::string& arguments)
{
    // Bounded: a hanging interpreter ends after a minute.
    const std::string commandLine = "timeout 60 /usr/bin/python3 " QV_MANAGED_DEVICE_PEER " " + arguments;
    std::map<std::string, std::string> values;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr)
    {
        return values;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr)
    {
        output += buffer.data();
    }
    ::pclose(pipe);
    std::istringstream lines(output);
    std::string name;
    std::string value;
    while (lines >> name >> value)
    {
        values[name] = FromHexText(value);
    }
    return values;
}

std::string ToHexText(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes)
    {
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}

std::string FromHexText(const std::string& hex)
{
    std::string bytes;
    // Takes two digits per byte, so a single digit left at the end is dropped: "4a6" gives the one
    // byte 0x4A. Digits that are not hex make std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace qvtesting
