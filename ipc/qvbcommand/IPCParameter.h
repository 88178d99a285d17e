#pragma once

// Per-command routing data of the IPC layer. A command owns at most one and
// clones it when the command is copied; the concrete fields belong to the
// routing-blob code.

#include <memory>

namespace qvbcommand
{

class IPCParameter
{
public:
    virtual ~IPCParameter() = default;
    // A new, owned copy.
    virtual std::unique_ptr<IPCParameter> Clone() const = 0;

protected:
    IPCParameter() = default;
    IPCParameter(const IPCParameter&) = default;
    IPCParameter& operator=(const IPCParameter&) = default;
};

}  // namespace qvbcommand
