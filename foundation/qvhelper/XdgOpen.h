#pragma once

// Starts the desktop's default application for a file or URL.
//
// Thread safety: may be called from any thread.

#include <string>

namespace qvhelper
{

// Runs `program` (xdg-open, looked up in PATH) with `target` as its only
// argument, never through a shell. With `background` returns 0 at once (the
// program runs detached and is not left behind as a zombie); otherwise waits
// and returns the program's wait status. -1 when it could not be started.
int LaunchWithXdgOpen(const std::string& target, bool background, const std::string& program = "xdg-open");

}  // namespace qvhelper
