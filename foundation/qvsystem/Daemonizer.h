#pragma once

// Detaches the process from its terminal and moves it into the directory it
// runs from. Failures cannot be logged (the logger may not run yet): they
// print one line "<name>: ..." on the standard error stream, made as every
// such line of the program is (qvapplog::WriteStderrLine), and end the
// process with status 1.
//
// Detaching forks twice. The process that was started waits until the
// detached one has finished its part of the start (`beforeRelease`, or
// until Release after DaemonizeAndHold) and then ends, with status 0, or
// with status 1 when the detached process ended first; so whoever started
// the program learns of a failed start, and what it reads after the
// program returned (the instance lock's process id) already names the
// detached process. A detached process that ends with status 1 has said
// why (as the failures here do); any other end (a signal, another status)
// the started process says: "<name>: the detached process ended during its
// start: killed by SIGKILL". For that it is the child subreaper of what it
// starts until it ends, so the detached process is its child once the
// intermediate one has ended; after a release it ends as before, and the
// detached process passes on to whoever adopts orphans. The stop requests (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT) are blocked from before the first fork until the
// detached process goes on; those that reach the started process meanwhile
// are passed on to the detached one, and those that reach the detached
// process wait for it: none of them ends a process half way, and none is
// lost with the process that ends, except one that reaches the started
// process after it passed on what it had, while it ends.
//
// The detached process lets go of what its caller left open besides the
// standard streams (the descriptors it is given as inherited; see
// InheritedDescriptors) when it is released: a caller's pipe or socket
// held by a daemon would keep the caller's pipeline waiting for as long as
// the daemon runs. Each still inherited one gets the null device in its
// place rather than being closed: its number stays taken, so no file the
// program opens later gets it, and a late write by whatever still uses the
// number goes nowhere. The started process and a run without detach keep
// theirs.

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/qvsystem/InheritedDescriptors.h"

namespace qvsystem
{

class Daemonizer
{
public:
    // `name`: the program's name, which begins each line said on standard
    // error. `directory`: the directory to change into (UTF-8); empty means
    // the executable's directory could not be found. `inherited`: what the
    // process was started with (InheritedDescriptors::Recorded).
    Daemonizer(std::string name, std::string directory, bool detach, std::string nullDevice = "/dev/null",
               std::vector<InheritedDescriptors::Descriptor> inherited = {});
    virtual ~Daemonizer();

    // Returns only in the process that goes on: with detach, the grandchild
    // in a new session, its standard streams on the null device (they stay
    // the starter's until `beforeRelease` has run, so its failures are seen
    // there); the intermediate child ends at once, the started process as
    // described above. `beforeRelease` runs in the process that goes on,
    // in its directory, before the started process may end (with detach) or
    // at once (without).
    void Daemonize(const std::function<void()>& beforeRelease = {});
    // As Daemonize, but with detach the started process goes on waiting,
    // the standard streams stay the starter's and the stop requests stay
    // blocked until Release: what the start says (where its log goes, why
    // it failed) reaches whoever started it. A process that ends without
    // Release ends its starter with status 1.
    // `detached` runs in the detached process first, before it touches any
    // disk (a thread of the started process does not follow the fork: the
    // detached process makes what it needs of them there).
    void DaemonizeAndHold(const std::function<void()>& beforeRelease = {}, const std::function<void()>& detached = {});
    // Ends a hold (once; nothing without one): the streams and the
    // descriptors still inherited go to the null device, the started
    // process ends with 0, the stop requests that waited are delivered.
    void Release();

private:
    // Says "<name>: <what>" and ends the process with status 1.
    [[noreturn]] void Fail(const std::string& what) const;
    // As Fail, with the reason errno gives.
    [[noreturn]] void FailWithError(const std::string& what) const;
    void EnterDirectory() const;
    // The started process: waits for the release or the end of the
    // detached process and ends.
    [[noreturn]] void AwaitRelease(pid_t intermediate, int releaseFd, bool adopts) const;
    // The standard streams and the descriptors still inherited onto the
    // null device.
    void LetGoOfTheStarter() const;

    const std::string name_;
    const std::string directory_;
    const bool detach_;
    const std::string nullDevice_;
    const std::vector<InheritedDescriptors::Descriptor> inherited_;
    // Held: the descriptor the started process waits on, and the signal
    // mask to put back.
    int releaseFd_ = -1;
    sigset_t previousMask_{};
};

}  // namespace qvsystem
