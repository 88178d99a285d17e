/*
 * Separates users of a process object from the class that does the work: everything here is purely
 * virtual. Environment, redirections, working folder and observer are state of the object, not
 * parameters of the two create calls, which take just the command, its arguments and, in one case,
 * a user.
 */
#pragma once

// A process named by its id: queries, signalling with a safety check,
// waiting with escalation, and the start of a child process.

#include <memory>
#include <string>
#include <vector>

#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessBase.h"
#include "foundation/qvsystem/SysUser.h"

namespace qvsystem
{

// Paths for the standard streams of a started child; empty: inherited.
struct Redirections
{
    std::string input;
    std::string output;
    std::string error;
};

class IProcessUnix
{
public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~IProcessUnix() = default;

    virtual int GetPid() const = 0;
    virtual int CreateProcess(const std::string& command, const std::vector<std::string>& arguments) = 0;
    virtual int CreateProcessAsUser(const SysUser& user, const std::string& command,
                                    const std::vector<std::string>& arguments) = 0;
    virtual void SetEnvironment(const Environment& environment) = 0;
    // Hands out a reference, so it must not be used after the object is gone;
    // GetProcessEnvironment returns a value of its own.
    virtual const Environment& GetEnvironment() const = 0;
    virtual void SetRedirections(const Redirections& redirections) = 0;
    virtual const Redirections& GetRedirections() const = 0;
    virtual void SetWorkingDir(const std::string& folder) = 0;
    virtual const std::string& GetWorkingDir() const = 0;
    virtual void SetObserver(std::shared_ptr<ProcessBase::ExitCallback> observer) = 0;
    virtual const std::string& GetProgramName() const = 0;
    virtual SysUser GetUser() const = 0;
    virtual int GetVirtualTerminal() const = 0;
    virtual void Terminate() = 0;
    virtual void Kill() = 0;
    virtual void WaitForExit(int gracefulMilliseconds, int terminateMilliseconds) = 0;
    virtual Environment GetProcessEnvironment() const = 0;
    // A default argument of a virtual method comes from the static type of the call, so an
    // override has to repeat it for calls made through the derived class.
    virtual std::string GetExecutablePath(int* errorNumber = nullptr) const = 0;
    virtual std::vector<std::string> GetCommandLine() const = 0;
    virtual bool VerifyName() const = 0;
    virtual bool IsRunning() const = 0;
    virtual bool HasFileOpen(const std::string& path) const = 0;
    virtual bool IsZombie() const = 0;
    virtual std::string GetSpawnMarker() const = 0;
};

}  // namespace qvsystem
