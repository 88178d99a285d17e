#pragma once

#include <string>

#include "ipc/qvbcommand/BCommand.h"

namespace qvhelper
{

// "CC=<class> CT=<type>", the short form of a command in log lines.
std::wstring BCommandToString(const qvbcommand::BCommand& command);

}  // namespace qvhelper
