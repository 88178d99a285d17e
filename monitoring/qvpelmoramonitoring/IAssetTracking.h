#pragma once

// The controller's view of asset tracking (the periodic inventory
// collection and its store) and of the monitoring start statistics. Neither
// subsystem is part of this build: the null versions do nothing and log
// nothing, so no line pretends that an inventory was taken or a statistic
// sent.

#include <string>

namespace qvpelmoramonitoring
{

class IAssetTracking
{
public:
    virtual ~IAssetTracking() = default;
    virtual void Start(const std::string& storageDirectory) = 0;
    virtual void Shutdown() = 0;
};

class NullAssetTracking final : public IAssetTracking
{
public:
    void Start(const std::string&) override {}
    void Shutdown() override {}
};

class IStartStatistics
{
public:
    virtual ~IStartStatistics() = default;
    virtual void Start() = 0;
    virtual void Shutdown() = 0;
};

class NullStartStatistics final : public IStartStatistics
{
public:
    void Start() override {}
    void Shutdown() override {}
};

}  // namespace qvpelmoramonitoring
