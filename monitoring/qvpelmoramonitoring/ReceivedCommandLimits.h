#pragma once

// The limits of their own of the commands the main daemon sends this
// service (see qvinterprocessbase::CommandSizeLimits), each far above what
// a main daemon really sends of that kind:
//
//   the link's own messages (registration, stop, router time, access
//   denied, the restart command, a policy's removal)       64 KiB
//   "Control_SetProperty" (one setting)                    1 MiB
//   a policy's addition or update, a settings
//   synchronisation, the configuration hub's feature data  4 MiB
//
// A real policy holds a check list of some KiB, each text in it short (a
// process name is a path); its handling turns the UTF-16 of the frame into
// wide strings, a JSON document and wide strings again, about nine times
// the frame. The kinds that carry a manager's command (control-center
// packets, class-3 answers) keep the frame limit: their handling holds no
// more than twice the frame.

#include "ipc/qvinterprocessbase/CommandSizeLimits.h"

namespace qvpelmoramonitoring
{

inline constexpr std::size_t kLinkMessageLimit = 64 * 1024;
inline constexpr std::size_t kSettingLimit = 1024 * 1024;
inline constexpr std::size_t kPolicyLimit = 4 * 1024 * 1024;

qvinterprocessbase::CommandSizeLimits ReceivedCommandLimits();

}  // namespace qvpelmoramonitoring
