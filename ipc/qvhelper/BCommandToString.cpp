/*
 * Forwards to the command's own ToString and adds nothing to it.
 */
#include "ipc/qvhelper/BCommandToString.h"

namespace qvhelper
{

std::wstring BCommandToString(const qvbcommand::BCommand& command)
{
    return command.ToString();
}

}  // namespace qvhelper
