#pragma once

// The process object: one process named by its id, its queries, signalling
// with a safety check, waiting for its end with escalation, observation of
// its exit, and the start of a child process, optionally as another user,
// with its environment, standard streams and working folder.
//
// The object owns no process: destroying it neither signals nor waits. A
// child it starts is always watched, so it is reaped when it ends whether or
// not anyone observes it. The child runs in a process group of its own;
// Terminate and Kill of such a child reach the whole group.
//
// Signals are sent only to this process itself and to children that this
// daemon started and that still run under the same id (id plus start
// time); never on the strength of a name, a path or an environment variable,
// which any process can fake.
//
// Not thread-safe: one thread at a time uses an object.

#include <memory>
#include <string>
#include <vector>

#include "foundation/qvsystem/IProcessUnix.h"
#include "foundation/qvsystem/ProcessBase.h"
#include "foundation/qvsystem/ProcessObserver.h"

namespace qvsystem
{

// The variable set in every started child to the started command.
inline constexpr const char* kSpawnMarkerVariable = "QV_SPAWNED";

class ProcessUnix : public ProcessBase, public IProcessUnix
{
public:
    // `observer`: the exit observation to use; the process-wide one when
    // null.
    explicit ProcessUnix(int pid = 0, std::shared_ptr<ProcessObserver> observer = nullptr);
    ~ProcessUnix() override = default;
    ProcessUnix(const ProcessUnix&) = delete;
    ProcessUnix& operator=(const ProcessUnix&) = delete;

    void SetPid(int pid) override;
    qvstd::SignalConnection ExitSignal(ExitCallback callback) override;

    int GetPid() const override { return pid_; }
    // As the effective user of this process.
    int CreateProcess(const std::string& command, const std::vector<std::string>& arguments) override;
    // The command is an absolute path or is looked up in the PATH of the
    // child's environment; arguments[0] is the program's own name (the
    // command when there are no arguments). Returns the child's id, or -1
    // when it could not be started (the failure is logged); a user other
    // than the effective one without a group (no account and no gid given)
    // is refused rather than started with the daemon's. A child that
    // fails after the fork (identity switch, exec) is logged from here and
    // ends with status 1.
    int CreateProcessAsUser(const SysUser& user, const std::string& command,
                            const std::vector<std::string>& arguments) override;
    void SetEnvironment(const Environment& environment) override { environment_ = environment; }
    const Environment& GetEnvironment() const override { return environment_; }
    // Input is opened read-only, output and error write-only without
    // creating or truncating (the files must exist), as the target user.
    void SetRedirections(const Redirections& redirections) override { redirections_ = redirections; }
    const Redirections& GetRedirections() const override { return redirections_; }
    void SetWorkingDir(const std::string& folder) override { workingDir_ = folder; }
    const std::string& GetWorkingDir() const override { return workingDir_; }
    // Called once with the exit code of the next child started.
    void SetObserver(std::shared_ptr<ExitCallback> observer) override { exitObserver_ = std::move(observer); }
    const std::string& GetProgramName() const override { return programName_; }
    SysUser GetUser() const override;
    int GetVirtualTerminal() const override;
    void Terminate() override;
    void Kill() override;
    // Waits up to the graceful time, then sends SIGTERM and waits up to the
    // terminate time, then sends SIGKILL (to the group of a started child)
    // and reaps a child. Measured on the steady clock; a requested
    // interruption of the calling Boost thread cuts a wait short.
    void WaitForExit(int gracefulMilliseconds, int terminateMilliseconds) override;
    Environment GetProcessEnvironment() const override;
    std::string GetExecutablePath(int* errorNumber = nullptr) const override;
    std::vector<std::string> GetCommandLine() const override;
    bool VerifyName() const override;
    bool IsRunning() const override;
    bool HasFileOpen(const std::string& path) const override;
    bool IsZombie() const override;
    std::string GetSpawnMarker() const override;

private:
    std::shared_ptr<ProcessObserver> Observer();
    void SendSignal(int signalNumber);

    int pid_;
    Environment environment_;
    Redirections redirections_;
    std::string workingDir_;
    std::string programName_;
    std::shared_ptr<ProcessObserver::ExitSignal> exitSignal_;
    std::shared_ptr<ExitCallback> exitObserver_;
    std::shared_ptr<ProcessObserver> observer_;
};

}  // namespace qvsystem
