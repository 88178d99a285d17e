#pragma once

#include <memory>

#include "foundation/qvapplog/ILoggingImpl.h"

namespace qvapplog
{

// Builds the process's logger with the system clock, the running process's
// facts, a closed log file, the edition's file names and the installation's
// log folder (also the fallback folder). Logging stays undecided (every line
// kept) until the start-up code configures it.
class LoggingFactory
{
public:
    static std::unique_ptr<ILoggingImpl> CreateLoggingInterfaceInstance();
};

}  // namespace qvapplog
