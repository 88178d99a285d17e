#pragma once

// What other objects may ask of the monitoring controller without owning
// it: a restart of the service.

namespace qvpelmoramonitoring
{

class IMonitoringController
{
public:
    virtual ~IMonitoringController() = default;
    virtual void RequestServiceRestart() const = 0;
};

}  // namespace qvpelmoramonitoring
