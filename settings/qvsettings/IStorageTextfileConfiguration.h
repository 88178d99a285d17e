#pragma once

// Where a settings text file lies and which kind it is (1 machine-wide,
// 2 per-user, 3 machine file at an explicit path, 4 user file at an explicit
// path, others a generic file).

#include <string>

namespace qvsettings
{

enum StorageKind : int
{
    StorageKindMachine = 1,
    StorageKindUser = 2,
    StorageKindMachineAtPath = 3,
    StorageKindUserAtPath = 4,
};

class IStorageTextfileConfiguration
{
public:
    virtual ~IStorageTextfileConfiguration() = default;
    virtual int GetStorageKind() const = 0;
    // UTF-8.
    virtual std::string GetFilePath() const = 0;
};

}  // namespace qvsettings
