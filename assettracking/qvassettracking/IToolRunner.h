#pragma once

// How the inventory runs the system's tools (lshw, dpkg-query, apt-mark,
// rpm, lsb_release): a program by absolute path with its arguments, no
// shell, standard output only (standard error kept apart, so a warning
// never enters the parsed text), and a time-out after which the tool's
// process group is killed. A tool that cannot be started, is killed, ends
// by a signal or exits non-zero gives no output at all: the caller takes
// that as "no value this run", never as an empty value. The output is
// valid UTF-8: tools print the machine's texts in whatever encoding they
// were written (a package's Latin-1 maintainer, a DMI string), and every
// byte that is not UTF-8 becomes U+FFFD, so the inventory is the same text
// in memory, in its store and in its reports.
//
// Cancel ends a collection that must not be waited for (the service
// stops): the tools running are killed and every later run gives no output
// without starting its tool.
//
// Thread safety: implementations may be called from any thread; a call
// blocks until the tool has ended or been killed. Cancel never blocks.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvassettracking
{

class IToolRunner
{
public:
    virtual ~IToolRunner() = default;
    // `argv[0]` is the program's absolute path.
    virtual std::optional<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
    // For good; runners that start no process have nothing to end.
    virtual void Cancel() {}
};

}  // namespace qvassettracking
