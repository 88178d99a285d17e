#pragma once

// The children this daemon started, each named by its id and its start time
// (from its stat file), so that a recycled id never passes for one of them.
// The signalling check trusts exactly these.
//
// Thread safety: any thread; one mutex guards the table.

#include <sys/types.h>

#include <cstdint>

namespace qvsystem::StartedProcesses
{

void Add(pid_t pid, std::uint64_t startTime);
// Called once the child with this id was reaped. The entry stays when a
// newer child already got the id and is on record with its own start time.
void Forget(pid_t pid);
// The process with this id is the one that was started (same start time).
bool IsStartedHere(pid_t pid);

}  // namespace qvsystem::StartedProcesses
