#pragma once

// A check result's additional data as a user reads it: the measured values
// named and with their units, for the stand-in's RESULT lines.
//
// Thread safety: stateless.

#include <string>

#include "ipc/qvbcommand/BCommand.h"

namespace qvstandin
{

// Memory (type 111): "total=<n> MiB available=<n> MiB"; disk space (112):
// "free=<p>% of <n> MiB on <drive>", or that the drive is no listed mount
// point; CPU (116): "load=<avg>% max=<max>%". Any other type, or a record
// that lacks a value, gives its parameters as "<id>:<value>" pairs.
// `drive` is the checked drive as the policy names it, empty when unknown.
std::string DescribeAdditionalData(const qvbcommand::BCommand& data, const std::string& drive);

// The parameters but the command class as "<id>:<value>" pairs: numbers where 4 or 8 bytes look
// like one, texts where printable, hex otherwise.
std::string DescribeParameters(const qvbcommand::BCommand& data);

}  // namespace qvstandin
