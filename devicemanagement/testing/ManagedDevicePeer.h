#pragma once

// The remote side of managed-device encryption for tests: runs
// devicemanagement/tests/data/managed_device_peer.py (python3-cryptography,
// independent of the C++ code) with a time-out and reads its
// "name hex" lines.

#include <map>
#include <string>

namespace qvtesting
{

// Output lines by name, hex values decoded to bytes; empty when it failed.
std::map<std::string, std::string> RunManagedDevicePeer(const std::string& arguments);

std::string ToHexText(const std::string& bytes);
std::string FromHexText(const std::string& hex);

}  // namespace qvtesting
