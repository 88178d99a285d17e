#pragma once

// Detaches the process from its terminal and moves it into the directory it
// runs from. Failures cannot be logged (the logger may not run yet): they
// print one line on the standard error stream and end the process with
// status 1.
//
// Detaching forks twice. The process that was started waits until the
// detached one has finished its part of the start (`beforeRelease`, or
// until Release after DaemonizeAndHold) and then ends, with status 0, or with status 1 when the detached process ended
// first; so whoever started the program learns of a failed start, and what
// it reads after the program returned (the instance lock's process id)
// already names the detached process. The stop requests (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT) are blocked from before the first fork until the
// detached process goes on; those that reach the started process meanwhile
// are passed on to the detached one, and those that reach the detached
// process wait for it: none of them ends a process half way, and none is
// lost with the process that ends, except one that reaches the started
// process after it passed on what it had, while it ends.

#include <signal.h>

#include <functional>
#include <string>

namespace qvsystem
{

class Daemonizer
{
public:
    // `directory`: the directory to change into (UTF-8); empty means the
    // executable's directory could not be found.
    Daemonizer(std::string directory, bool detach, std::string nullDevice = "/dev/null");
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
    void DaemonizeAndHold(const std::function<void()>& beforeRelease = {});
    // Ends a hold (once; nothing without one): the streams go to the null
    // device, the started process ends with 0, the stop requests that
    // waited are delivered.
    void Release();

private:
    [[noreturn]] static void Fail(const char* message);
    void EnterDirectory() const;

    const std::string directory_;
    const bool detach_;
    const std::string nullDevice_;
    // Held: the descriptor the started process waits on, and the signal
    // mask to put back.
    int releaseFd_ = -1;
    sigset_t previousMask_{};
};

}  // namespace qvsystem
