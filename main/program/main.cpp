// The monitoring daemon: "PelmoraMonitoring [-d | -f]".

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/qvapplog/LogText.h"
#include "foundation/qvapplog/OwnBuildVersion.h"
#include "foundation/qvapplog/ProductNames.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvedition/Edition.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CrashHandler.h"
#include "foundation/qvsystem/InheritedDescriptors.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "main/qvpelmoramonitoring/ServiceCallbacks.h"
#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"
#include "main/qvpelmoraservicebase/StopWatchdog.h"
#include "main/qvpelmorasetup/PelmoraLogging.h"

namespace
{

// A standard stream closed when the program started keeps its number
// taken, by the null device opened the other way round: using the stream
// still fails (EBADF, "Bad file descriptor"), and the first descriptor the
// program opens (a signal's eventfd, a socket) does not become its
// standard output or error, where the usage or a line for the starter
// would otherwise go.
void KeepClosedStandardStreamsClosed()
{
    constexpr struct
    {
        int fd;
        int flags;
    } streams[] = {{STDIN_FILENO, O_WRONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_RDONLY}};
    for (const auto& stream : streams)
    {
        if (::fcntl(stream.fd, F_GETFD) < 0 && errno == EBADF)
        {
            // The lowest free number: this one, as those below are taken.
            const int fd = ::open("/dev/null", stream.flags);
            if (fd >= 0 && fd != stream.fd)
            {
                ::dup2(fd, stream.fd);
                ::close(fd);
            }
        }
    }
}

// What the program was started with, recorded before it opens anything of
// its own; a detached run lets go of it. Constant-initialised: no
// constructor runs over the record after the first moment made it.
constinit qvsystem::InheritedDescriptors inheritedDescriptors;

// Runs before the constructors of the libraries and of this program (tenths
// of a second in the sanitizer build): a stop request from the first moment
// on is recorded and ends in a clean stop once the service has started,
// never in the signal's default action. The crash action writes its files
// only once the frame has prepared it.
void InstallSignalHandlingFirst(int, char**, char** environment)
{
    KeepClosedStandardStreamsClosed();
    // Before the signal handling opens its eventfd.
    inheritedDescriptors.Record(environment);
    qvsystem::SignalHandler::Install(&qvsystem::CrashHandler::OnFatalSignal);
}
using EarlyInitFunction = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] EarlyInitFunction installSignalHandlingFirst =
    &InstallSignalHandlingFirst;

// The answer to --help or --version, on standard output. Output that could
// not be written (a full disk, a closed stream) is said on standard error,
// and the status is 1: a script that reads the answer must not take an
// empty one for it.
int Answer(const std::string& text, const char* what)
{
    errno = 0;
    const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    if (written)
    {
        return 0;
    }
    const int error = errno;
    qvapplog::WriteStderrLine(
        std::string("PelmoraMonitoring: cannot write the ") + what + " to standard output: " +
        (error != 0 ? std::error_code(error, std::generic_category()).message() : std::string("unknown error")));
    return 1;
}

}  // namespace

int CommonMain(std::vector<std::wstring>& args)
{
    qvedition::InitPelmoraServiceEdition();
    // Answered before anything starts: no lock, no log, no store.
    using Frame = qvpelmoraservicebase::ServiceWrapper;
    using FrameLin = qvpelmoraservicebase::ServiceWrapperLin;
    const FrameLin::CommandLine commandLine = FrameLin::ParseCommandLine(args);
    if (commandLine.action == FrameLin::CommandLine::Action::Usage)
    {
        return Answer(FrameLin::Usage("PelmoraMonitoring"), "usage");
    }
    if (commandLine.action == FrameLin::CommandLine::Action::Version)
    {
        std::string version = qvstd::WideToUtf8(qvapplog::GetOwnBuildVersion().ToString());
        // Without an edition suffix the text ends in a blank.
        while (!version.empty() && version.back() == ' ')
        {
            version.pop_back();
        }
        return Answer("PelmoraMonitoring " + version + "\n", "version");
    }
    // Ignored as ever, but a mistyped switch must not pass unseen.
    for (const std::wstring& ignored : commandLine.ignored)
    {
        qvapplog::WriteStderrLine("PelmoraMonitoring: ignoring the argument \"" + qvstd::WideToUtf8(ignored) +
                                  "\" (known: -d, -f, -h, --help, --version)");
    }
    // The log's first writes and the instance lock's may wait on a frozen
    // disk: a stop requested meanwhile is taken and watched as any later
    // one. This watchdog watches until the frame's own exists (made first
    // thing in the detached process, which its thread does not follow);
    // that one, armed by the same request, takes over.
    if (!qvsystem::SignalHandler::IsInstalled())
    {
        qvsystem::SignalHandler::Install(&qvsystem::CrashHandler::OnFatalSignal);
    }
    auto startWatchdog = std::make_unique<qvpelmoraservicebase::StopWatchdog>(
        FrameLin::kWatchdogTime,
        [] {
            FrameLin::ReportAndEnd([] { ::kill(::getpid(), SIGKILL); }, FrameLin::kWatchdogLineLimit,
                                   &FrameLin::DefaultExit);
        },
        qvsystem::SignalHandler::StopRequestDescriptor());
    qvpelmorasetup::PelmoraLogging logging;
    const qvversion::BuildVersion version = qvapplog::GetOwnBuildVersion();
    qvpelmoramonitoring::RaiseDescriptorLimit();
    // Before the frame detaches: a refused second instance ends with an
    // exit status its starter sees, and the lock goes with the detached
    // process, which holds it until it ends and names itself in it before
    // the starter returns.
    std::unique_ptr<qvfileutils::InstanceLock> instanceLock;
    if (!qvpelmoramonitoring::LockOutOtherInstances(logging, version, instanceLock))
    {
        return 1;
    }
    auto frame =
        std::make_shared<qvpelmoraservicebase::ServiceWrapperLin>("PelmoraMonitoring", inheritedDescriptors.Recorded());
    // It watches on until the frame's own watchdog exists.
    frame->SetStartWatchdog(std::move(startWatchdog));
    frame->SetDaemonizedCallback([&instanceLock] {
        if (instanceLock)
        {
            instanceLock->NameThisProcess();
            qvpelmoramonitoring::KeepInstanceLock(*instanceLock);
        }
    });
    Frame::s_ServiceName = qvapplog::ProductNames::GetServiceName();
    Frame::s_ServiceDisplayName = qvapplog::ProductNames::GetServiceDisplayName();
    Frame::s_StatisticsAlias = 77;
    Frame::s_DaemonizeAllowed = true;
    const auto objects = std::make_shared<qvpelmoramonitoring::ServiceObjects>();
    Frame::s_StartCallback = qvpelmoramonitoring::MakeStartCallback(&logging, frame, version, objects);
    Frame::s_StopCallback = qvpelmoramonitoring::MakeStopCallback(&logging, objects);

    const int exitStatus = frame->Run(args);
    frame.reset();
    // Only the process that ran the service gets here (a detaching starter
    // ends inside Run): its id goes from the lock file with it.
    if (instanceLock)
    {
        instanceLock->UnnameThisProcess();
    }
    Frame::s_StartCallback = nullptr;
    Frame::s_StopCallback = nullptr;
    return exitStatus;
}

int main(int argc, char** argv)
{
    // Before any thread: the stop requests are taken only by the shutdown
    // watchdog's thread, which never waits on a disk.
    qvsystem::SignalHandler::BlockStopRequests();
    // glibc gives every thread that allocates an arena of its own; with a
    // dozen mostly idle threads those arenas held more memory than the
    // daemon's whole heap. Two arenas are plenty for its load.
    ::mallopt(M_ARENA_MAX, 2);
    // Blocks from 128 KiB on (a large frame, the command built from it) are
    // mapped on their own and go back to the system as they are freed. Left
    // to itself glibc raises this threshold to the largest block freed so
    // far and serves the next large frame from its heap, which it keeps.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
    {
        // Bytes that are no UTF-8 stay in the argument (as U+FFFD): dropped,
        // they would make "--hel\xffp" the switch "--help".
        args.push_back(qvstd::Utf8ToWide(qvstd::ToValidUtf8(argv[i])));
    }
    try
    {
        return CommonMain(args);
    }
    catch (const std::exception& e)
    {
        // The frame catches what the start throws; this is what comes before
        // it or after the stop. Said, not a core dump.
        qvapplog::WriteStderrLine(std::string("PelmoraMonitoring: cannot run: ") + e.what() + "; exiting");
        // No pool thread may outlive main.
        qvasyncwrapper::StopIOService();
        qvasyncwrapper::DestroyIOService();
        return 1;
    }
}
