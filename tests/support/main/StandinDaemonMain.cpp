// The stand-in main daemon as a program, for local runs and end-to-end
// tests of the monitoring daemon: listens on 127.0.0.1, registers the
// daemon, delivers its settings and a monitoring policy once the link
// stands, acknowledges what the daemon reports through the secure network,
// and prints every check result it receives, one line each:
//
//   RESULT <count> id=<result id> check=<name> state=<name> type=<n> <measured values>
//
// with the measured values named and in their units ("total=15876 MiB
// available=9711 MiB", "free=27% of 258019 MiB on /", "load=1.7% max=3.2%";
// "values=<id:value ...>" for other data).
//
// Lines read from standard input steer it: "ack on", "ack off" (leave
// reports unanswered), "checknow" (a manager's check-now command through
// the control-center channel; prints "CHECKNOW ANSWERED result=<n>"),
// "mdv2checknow" (the same as a manager command of the second managed-device
// protocol; prints "MDV2 CHECKNOW ANSWERED result=<n>"), "newcheck" (the
// policy again, with one more memory check, whose first result the daemon
// makes and reports at once; prints "NEWCHECK <n> check=<id> at=<time>"),
// "drop" (close the link), "close on" / "close off" (close every new link
// as soon as it is accepted), "initipc off" / "initipc on" (leave every
// "Control_InitIPC" unanswered, so no link gets past its registration;
// printed "STANDIN INITIPC UNANSWERED"), "flood on" / "flood off" (with
// each "Control_InitIPC" left unanswered, send the daemon class-18 commands
// of 1 MiB, 20,000 of them, as fast as it reads them, until its link ends;
// printed "STANDIN FLOOD"), "bad" (a malformed frame), "unexpected"
// (commands nobody expects), "statsconfig" (a changed statistics
// configuration), "stall" (stop reading and send the daemon 100,000
// "Control_InitIPC", each of which it answers; "stall N" sends N of them),
// "resume" (read again), "routertime hold" (answers to clock requests are
// made at once and held, as a main daemon busy with its own start or with
// a stalled output queue answers; printed "STANDIN routertime hold", then
// "ROUTERTIME HELD count=<n>" for each), "routertime stamp" (a time made
// now, held with them, to be pushed unasked; printed "ROUTERTIME STAMPED
// count=<n> at=<time>"), "routertime release" and "routertime release
// reversed" (every held time sent, in the order made or newest first, and
// answers sent at once again; printed "ROUTERTIME RELEASED count=<n>" once
// all went), "routertime offset SECONDS" (its own time, sent and judged by,
// is its wall clock's plus SECONDS, as a main daemon whose time moved on
// its own), "routertime push" (its time pushed unasked; "ROUTERTIME PUSHED
// sent=<time>"), "routertime drop N" (the next N clock requests left
// unanswered; "ROUTERTIME DROPPED left=<n>" for each), "routertime late MS1
// MS2 twice" (odd answers sent MS1 ms late, even ones MS2 ms late, each
// twice; "routertime late MS once": every answer MS ms late, once;
// "ROUTERTIME LATE delay_ms=<n>" as an answer is held back, "ROUTERTIME
// LATE SENT pending=<n>" as it goes, n the late ones still to go; "routertime late off" ends it, the answers already
// delayed still going late), "routertime push every SECONDS" (its time
// pushed unasked every SECONDS, each printed as "routertime push" prints
// it; "routertime push off" ends it),
// "hostile KIND N" (N commands of one of the kinds
// of StandinHostileCommands.h that make the daemon write a log line each;
// printed "STANDIN HOSTILE SENT kind=KIND count=N"), "initipc-types N" (N
// "Control_InitIPC", each announcing another process type, 1 to N; printed
// "STANDIN INITIPC TYPES SENT count=N"), "empty CLASS TYPE N" (N commands of
// that class and type without parameters; printed "STANDIN EMPTY SENT"),
// "quit". Any other line is answered with "STANDIN UNKNOWN COMMAND "<line>"
// (known: ...)". SIGINT and SIGTERM end it.
//
// Besides the results it prints, one line each, the inventory reports
// ("ASSET <count> id=<entry id> kind=software packages=812", hardware and
// system summaries), every statistics event of the bulk commands, decoded
// ("STATS <count> event=PMR/MON/STRT/STAT header=... bytes=... fields=..."),
// the session the service registers with ("SESSION pid=<n> session=<id>",
// "session=none" without one), the configuration-hub registrations
// ("CONFIG feature=1 registered"; the statistics configuration follows it)
// and the external-address request, which it answers with a documentation
// address ("IPADDRESS ASKED answered=203.0.113.10"), and the daemon's report
// of that address ("IPADDRESS REPORTED address=203.0.113.10").
// A result, an inventory entry or a statistics event that arrives a second
// time is printed as "REPEAT <kind> ..."; "ack off" leaves all three
// unanswered ("REPORT UNANSWERED <kind>", with each statistics event's text). The last line counts everything:
// "STANDIN STOPPED <kind>=<n> ... repeats=<n>".
//
// With --router-time on it answers the daemon's clock requests with the
// time of its own wall clock ("ROUTERTIME kind=<n> sent=<time> boot_ms=<n>",
// boot_ms the milliseconds since boot then, by the clock /proc/uptime
// reads, which a setting of the wall clock does not move), and prints
// for each result when it was made against that clock:
// "CREATED id=<result id> check=<policy check id> created=<time>
// after_newcheck_ms=<n> before_receipt_ms=<n>", the creation time less the
// latest "newcheck"'s sending ("none" before one), and the receipt less the
// creation time; the same for each inventory entry's creation time
// ("ASSETTIME id=<entry id> created=...") and each statistics event's
// header time ("STATSTIME event=<name> created=...").
//
// With --main-conf, the main daemon's global configuration file: once the
// daemon is registered the stand-in writes its remote-management policy line
// into it, as a main daemon with a policy does. --auth-service-constant and
// --auth-client-constant (32 hex digits each) replace the constants of the
// mutual authentication. With --authority-bus-name and --authority-token it
// asks for administrator verification as a main daemon does: 142 is
// answered with that bus name, and 144 is accepted only with that token
// (which the main daemon's IPC authority object on the system bus hands
// out).
//
//   qv_standin_daemon [--port N] [--port-file PATH] [--checks-file PATH] [--main-conf PATH]
//                     [--auth-service-constant HEX] [--auth-client-constant HEX]
//                     [--authority-bus-name NAME --authority-token TOKEN] [--router-time on]

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvprocessconnector/IpcFrame.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinHostileCommands.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMDv2.h"
#include "tests/support/StandinMainDaemon.h"
#include "tests/support/StandinReports.h"
#include "tests/support/StandinResultText.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

volatile std::sig_atomic_t g_stop = 0;

// "routertime offset": how far the stand-in's own time (the times it
// sends, and the one it judges the daemon's dates by) is from its wall
// clock, as a main daemon whose time moved on its own.
std::atomic<long long> g_mainOffsetMs{0};

boost::posix_time::ptime MainNow()
{
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(g_mainOffsetMs.load());
}

// Command 107 with the stand-in's own time now.
qvbcommand::BCommand MainTimeCommand(std::string* text)
{
    const std::string now = boost::posix_time::to_iso_extended_string(MainNow());
    qvbcommand::BCommand time(107, 1, nullptr);
    time.SetParamString(1, std::wstring(now.begin(), now.end()));
    if (text != nullptr)
    {
        *text = now;
    }
    return time;
}

// A documentation address (RFC 5737): what the stand-in says the device's
// external address is.
constexpr const char* kExternalAddress = "203.0.113.10";

void OnSignal(int)
{
    g_stop = 1;
}

// Standard output's reader is gone (a pipe whose reader ended, as with
// "scripts/run | head"): the stand-in ends of SIGPIPE, as a program that
// does not ignore it would, so whoever runs it learns of it. SIGPIPE itself
// stays ignored for the links to the daemon, whose end is no reason to go.
std::atomic<bool> g_outputGone{false};

bool OutputReaderGone()
{
    if (g_outputGone.load())
    {
        return true;
    }
    // A pipe without a reader polls as an error at its writing end. A
    // terminal that hung up polls so too, but it is no reader that left:
    // the hang-up is the run's to act on (SIGHUP), and the stand-in ends by
    // its "quit" then.
    struct stat status = {};
    if (::fstat(STDOUT_FILENO, &status) != 0 || (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)))
    {
        return false;
    }
    pollfd output{STDOUT_FILENO, 0, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

[[noreturn]] void EndOfSigpipe()
{
    std::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
}

struct PolicyCheck
{
    const char* id;
    const char* name;
    const char* json;
};

constexpr const char* kDiskCheckId = "11111111-2222-4333-8444-000000000002";

// One check of each kind the daemon runs on Linux.
const PolicyCheck kChecks[] = {
    {"11111111-2222-4333-8444-000000000005", "cpu",
     R"({"CheckID":"11111111-2222-4333-8444-000000000005","CheckType":5,"EMailAccount":[],"Platform":[3],)"
     R"("Configuration":{"AverageLoad":90}})"},
    {"11111111-2222-4333-8444-000000000002", "disk",
     R"({"CheckID":"11111111-2222-4333-8444-000000000002","CheckType":2,"EMailAccount":[],"Platform":[3],)"
     R"("Configuration":{"Drive":"/","Unit":"MB","Space":1}})"},
    {"11111111-2222-4333-8444-000000000009", "memory",
     R"({"CheckID":"11111111-2222-4333-8444-000000000009","CheckType":9,"EMailAccount":[],"Platform":[3],)"
     R"("Configuration":{"MinimumAvailable":1}})"},
    {"11111111-2222-4333-8444-000000000010", "process",
     R"({"CheckID":"11111111-2222-4333-8444-000000000010","CheckType":10,"EMailAccount":[],"Platform":[3],)"
     R"("Configuration":{"Process":"PelmoraMonitoring","AlertOnRunning":false}})"},
    {"11111111-2222-4333-8444-000000000011", "machine-online",
     R"({"CheckID":"11111111-2222-4333-8444-000000000011","CheckType":11,"EMailAccount":[],"Platform":[3],)"
     R"("Configuration":{"GracePeriodSeconds":300}})"},
};

// What a line on standard input may say; any other line is answered with
// this list.
constexpr const char* kCommandNames =
    "checknow, mdv2checknow, newcheck, ack on|off, drop, close on|off, initipc on|off, flood on|off, bad, "
    "unexpected, statsconfig, stall [N], resume, hostile KIND N, empty CLASS TYPE N, initipc-types N, "
    "routertime hold|stamp|release|release reversed|offset SECONDS|push|push every SECONDS|push off|drop N|"
    "late MS MS twice|late MS once|late off, quit";

// "stall N" and the other counts: a decimal of at most nine digits.
bool IsCount(const std::string& text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string DefaultChecks()
{
    std::string text = "[";
    for (const PolicyCheck& check : kChecks)
    {
        if (text.size() > 1)
        {
            text += ",";
        }
        text += check.json;
    }
    return text + "]";
}

std::u16string Widen(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

std::string Hex(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string UuidText(const std::uint8_t* data, std::size_t size)
{
    if (size != 16)
    {
        return Hex(data, size);
    }
    const std::string hex = Hex(data, size);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string CheckName(const std::string& id)
{
    for (const PolicyCheck& check : kChecks)
    {
        if (id == check.id)
        {
            return check.name;
        }
    }
    return id;
}

// The drive a disk-space check of the default policy watches.
std::string CheckDrive(const std::string& id)
{
    return id == kDiskCheckId ? "/" : std::string();
}

std::string StateName(std::uint32_t state)
{
    switch (state)
    {
        case 1:
            return "ok";
        case 2:
            return "failing";
        case 3:
            return "evaluation-failed";
        case 4:
            return "not-monitored";
        case 5:
            return "not-a-mount-point";
        default:
            return std::to_string(state);
    }
}

// "11111111-2222-4333-8444-200000000001" for the first added check, and so on.
std::string AddedCheckId(int number)
{
    const std::string digits = std::to_string(number);
    return "11111111-2222-4333-8444-2" + std::string(11 - digits.size(), '0') + digits;
}

// The checks of `checks` (a JSON array) and a memory check with that id.
std::string WithMemoryCheck(const std::string& checks, const std::string& id)
{
    const std::size_t end = checks.rfind(']');
    if (end == std::string::npos)
    {
        return checks;
    }
    const std::size_t last = checks.find_last_not_of(" \t\r\n", end == 0 ? 0 : end - 1);
    const bool empty = last == std::string::npos || checks[last] == '[';
    return checks.substr(0, end) + (empty ? "" : ",") + R"({"CheckID":")" + id +
           R"(","CheckType":9,"EMailAccount":[],"Platform":[3],"Configuration":{"MinimumAvailable":1}})" +
           checks.substr(end);
}

std::string Milliseconds(const boost::posix_time::time_duration& duration)
{
    return std::to_string(duration.total_milliseconds());
}

// The CREATED line of a result report, or empty when the result has no
// readable creation time.
std::string DescribeCreation(const qvbcommand::BCommand& report, const boost::posix_time::ptime& newCheckSentAt)
{
    const boost::posix_time::ptime received = MainNow();
    qvbcommand::BCommand result;
    if (!result.TryDeserialize(report.GetParamByteArray(1)))
    {
        return {};
    }
    const std::string createdText = result.GetParamUtf8String(3).second;
    boost::posix_time::ptime created;
    try
    {
        created = boost::posix_time::from_iso_string(createdText);
    }
    catch (const std::exception&)
    {
        return {};
    }
    const auto [idBytes, idSize] = result.GetParamData(1);
    const auto [checkBytes, checkSize] = result.GetParamData(4);
    return "CREATED id=" + (idBytes ? UuidText(idBytes, idSize) : std::string("?")) +
           " check=" + (checkBytes ? UuidText(checkBytes, checkSize) : std::string("?")) + " created=" + createdText +
           " after_newcheck_ms=" +
           (newCheckSentAt.is_not_a_date_time() ? std::string("none") : Milliseconds(created - newCheckSentAt)) +
           " before_receipt_ms=" + Milliseconds(received - created);
}

// "<name> created=<time> after_newcheck_ms=<n> before_receipt_ms=<n>" for
// a time made by the daemon's clock, or empty when there is none.
std::string DescribeTime(const std::string& name, const boost::posix_time::ptime& created,
                         const boost::posix_time::ptime& newCheckSentAt)
{
    if (created.is_special())
    {
        return {};
    }
    const boost::posix_time::ptime received = MainNow();
    return name + " created=" + boost::posix_time::to_iso_string(created) + " after_newcheck_ms=" +
           (newCheckSentAt.is_not_a_date_time() ? std::string("none") : Milliseconds(created - newCheckSentAt)) +
           " before_receipt_ms=" + Milliseconds(received - created);
}

// The creation time of an inventory entry's report (parameter 2, ISO
// basic text).
boost::posix_time::ptime AssetCreatedAt(const qvbcommand::BCommand& report)
{
    try
    {
        return boost::posix_time::from_iso_string(report.GetParamUtf8String(2).second);
    }
    catch (const std::exception&)
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
}

// The header time "T" of a statistics event's text ("... header=P:M,T:<ISO
// extended> ..."), not-a-date-time without one.
boost::posix_time::ptime StatisticsHeaderTime(const std::string& text)
{
    std::size_t at = text.find(",T:");
    if (at == std::string::npos)
    {
        at = text.find("header=T:");
        at = at == std::string::npos ? at : at + 6;
    }
    if (at == std::string::npos)
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    const std::size_t begin = at + 3;
    const std::size_t end = text.find_first_of(", ", begin);
    std::string value = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const std::size_t separator = value.find('T');
    if (separator == std::string::npos)
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    value[separator] = ' ';
    try
    {
        return boost::posix_time::time_from_string(value);
    }
    catch (const std::exception&)
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
}

class Printer
{
public:
    void Line(const std::string& line)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        errno = 0;
        std::cout << line << std::endl;
        if (!std::cout && errno == EPIPE)
        {
            // Ended by the main loop, which owns the stop.
            g_outputGone = true;
        }
        std::cout.clear();
    }

private:
    std::mutex m_mutex;
};

std::string DescribeReport(const qvbcommand::BCommand& report, int count)
{
    qvbcommand::BCommand result;
    const qvstd::ByteArray inner = report.GetParamByteArray(1);
    if (!result.TryDeserialize(inner))
    {
        return "RESULT " + std::to_string(count) + " unreadable";
    }
    // The result's command: 1 id, 2 state, 3 created, 4 policy check id,
    // 7 additional data.
    const auto [idBytes, idSize] = result.GetParamData(4);
    const std::string checkId = idBytes ? UuidText(idBytes, idSize) : std::string("?");
    qvbcommand::BCommand data;
    std::string values;
    if (result.HasParam(7) && data.TryDeserialize(result.GetParamByteArray(7)))
    {
        values = "type=" + std::to_string(data.GetCommandType()) + " " +
                 qvstandin::DescribeAdditionalData(data, CheckDrive(checkId));
    }
    const auto [resultBytes, resultSize] = result.GetParamData(1);
    const std::string resultId = resultBytes ? UuidText(resultBytes, resultSize) : std::string("?");
    return "RESULT " + std::to_string(count) + " id=" + resultId + " check=" + CheckName(checkId) +
           " state=" + StateName(result.GetParamUInt32(2).second) + (values.empty() ? "" : " " + values);
}

// Sends the frames `count` times over in blocks, as fast as the daemon
// reads them.
bool SendFramesInBlocks(qvstandin::StandinMainDaemon& daemon, std::size_t count,
                        const std::function<std::vector<std::uint8_t>(std::size_t)>& frameOf)
{
    constexpr std::size_t kFramesPerBlock = 10000;
    for (std::size_t first = 0; first < count; first += kFramesPerBlock)
    {
        std::vector<std::uint8_t> block;
        for (std::size_t i = first; i < std::min(count, first + kFramesPerBlock); ++i)
        {
            const std::vector<std::uint8_t> frame = frameOf(i);
            block.insert(block.end(), frame.begin(), frame.end());
        }
        if (!daemon.SendRaw(std::move(block)))
        {
            return false;
        }
    }
    return true;
}

std::vector<qvbcommand::BCommand> BadInput()
{
    std::vector<qvbcommand::BCommand> commands;
    // An unknown command class and an unhandled class-3 command.
    commands.emplace_back(1, 250, nullptr);
    commands.emplace_back(200, 3, nullptr);
    // A settings command whose payload is no container.
    qvbcommand::BCommand settings(82, 1, nullptr);
    settings.SetParamByteArray(1, qvstd::ByteArray(reinterpret_cast<const unsigned char*>("garbage"), 7));
    commands.push_back(settings);
    // A policy with invalid checks only.
    qvstandin::SettingsContainer policy;
    policy.id = qvstandin::Uuid{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    policy.priority = 2;
    policy.name = "Broken";
    policy.versionId = qvstandin::Uuid{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    policy.entries = {
        {u"Checks", qvstandin::Utf16Bytes(u"[{\"CheckType\":\"x\"},7,{\"CheckID\":5}]"), qvstandin::kFlagString, true}};
    commands.push_back(qvstandin::MakeSettingsCommand(82, qvstandin::SerializeContainer(policy)));
    // A manager command of a type nobody knows and a restart request that is
    // not one.
    qvbcommand::BCommand control(99, 1, nullptr);
    control.SetParamInt32(1, 8);
    commands.push_back(control);
    return commands;
}

// A manager's check-now command (class 18, type 5) relayed as a
// control-center packet to the daemon's latest registration for it; the
// acknowledgement is awaited on a thread of its own.
std::thread SendCheckNow(qvstandin::StandinMainDaemon& daemon, Printer& printer, std::uint32_t count)
{
    std::optional<boost::uuids::uuid> callbackId;
    for (const qvbcommand::BCommand& command : daemon.GetReceivedCommands())
    {
        if (command.GetCommandClass() == 1 && command.GetCommandType() == 71 &&
            qvstandin::ControlCenterFunctionOf(command) == 1 && command.GetParamUInt32(2).second == 18 &&
            command.GetParamUInt8(3).second == 5)
        {
            callbackId = command.GetParamUuid(4).second;
        }
    }
    if (!callbackId)
    {
        printer.Line("CHECKNOW NOT REGISTERED");
        return {};
    }
    const std::uint32_t ackId = 7000 + count;
    const qvstandin::PacketRecord record = qvstandin::MakeManagerCommandRecord(qvbcommand::BCommand(5, 18, nullptr));
    daemon.Send(qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), ackId, *callbackId));
    printer.Line("CHECKNOW SENT");
    return std::thread([&daemon, &printer, ackId] {
        const auto answer = daemon.WaitForCommand(
            [ackId](const qvbcommand::BCommand& command) {
                return command.GetCommandClass() == 1 && command.GetCommandType() == 71 &&
                       qvstandin::ControlCenterFunctionOf(command) == 5 && command.GetParamUInt32(2).second == ackId;
            },
            qvstandin::StandinMainDaemon::kDefaultWait);
        if (!answer)
        {
            printer.Line("CHECKNOW UNANSWERED");
            return;
        }
        qvbcommand::BCommand ack;
        const bool parsed = answer->HasParam(5) && ack.TryDeserialize(answer->GetParamByteArray(5));
        printer.Line("CHECKNOW ANSWERED result=" +
                     (parsed ? std::to_string(ack.GetParamInt32(1).second) : std::string("?")));
    });
}

// A manager's check-now command relayed as an MDv2 manager command to the
// daemon's latest registration for it; the answer (function 16) is awaited
// on a thread of its own.
std::thread SendMDv2CheckNow(qvstandin::StandinMainDaemon& daemon, Printer& printer, std::uint32_t count)
{
    const auto registration = qvstandin::FindMDv2Registration(daemon, 18, 5);
    if (!registration)
    {
        printer.Line("MDV2 CHECKNOW NOT REGISTERED");
        return {};
    }
    qvstandin::MDv2ManagerCommand managerCommand;
    managerCommand.commandId.data[0] = 0x4D;
    managerCommand.commandId.data[12] = static_cast<std::uint8_t>(count >> 24);
    managerCommand.commandId.data[13] = static_cast<std::uint8_t>(count >> 16);
    managerCommand.commandId.data[14] = static_cast<std::uint8_t>(count >> 8);
    managerCommand.commandId.data[15] = static_cast<std::uint8_t>(count);
    managerCommand.registrationId = *registration;
    managerCommand.command = qvbcommand::BCommand(5, 18, nullptr);
    managerCommand.managerId.data[0] = 0x6D;
    daemon.Send(qvstandin::MakeMDv2ManagerCommand(managerCommand));
    printer.Line("MDV2 CHECKNOW SENT");
    const boost::uuids::uuid commandId = managerCommand.commandId;
    return std::thread([&daemon, &printer, commandId] {
        const auto answer = daemon.WaitForCommand(
            [commandId](const qvbcommand::BCommand& command) {
                return qvstandin::IsMDv2Request(16)(command) && command.GetParamUuid(100).second == commandId;
            },
            std::chrono::seconds(10));
        if (!answer)
        {
            printer.Line("MDV2 CHECKNOW UNANSWERED");
            return;
        }
        const auto read = qvstandin::ReadMDv2Answer(*answer);
        printer.Line("MDV2 CHECKNOW ANSWERED result=" +
                     (read && read->answer ? std::to_string(read->answer->GetParamInt32(1).second) : std::string("?")));
    });
}

// Adds "Remote_Settings_RemoteManagement_Policy" to the main daemon's
// global configuration unless it is there: under the file's lock, a new
// file renamed over the old one. A missing file gets the header first.
bool WriteRemoteManagementPolicy(const std::string& path)
{
    static const std::string kName = "Remote_Settings_RemoteManagement_Policy";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    ::flock(fd, LOCK_EX);
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    bool written = true;
    if (text.find("] " + kName + " ") == std::string::npos)
    {
        if (text.empty())
        {
            text = "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n";
        }
        if (text.back() != '\n')
        {
            text += '\n';
        }
        text += "[strng] " + kName + " = \"{d3c5a1f0-7b2e-4c19-9a4e-0f6b8e2d1c57}\"\n";
        const std::string temporary = path + ".standin";
        std::ofstream(temporary, std::ios::trunc) << text;
        ::chmod(temporary.c_str(), 0600);
        written = std::rename(temporary.c_str(), path.c_str()) == 0;
    }
    ::close(fd);
    return written;
}

// 32 hex digits as the 16 bytes of a constant; throws on anything else.
qvstd::SecretByteArray ParseConstant(const std::string& hex)
{
    if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    {
        throw std::invalid_argument("a constant is 32 hex digits");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return qvstd::SecretByteArray(qvstd::ByteArray(bytes));
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint16_t port = 0;
    std::string portFile;
    std::string checks = DefaultChecks();
    std::string mainConf;
    qvstandin::StandinOptions options;
    qvstandin::AdminVerificationScript verification;
    bool routerTime = false;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--port")
        {
            port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
        }
        else if (option == "--port-file")
        {
            portFile = argv[i + 1];
        }
        else if (option == "--checks-file")
        {
            std::ifstream in(argv[i + 1]);
            std::ostringstream content;
            content << in.rdbuf();
            checks = content.str();
        }
        else if (option == "--main-conf")
        {
            mainConf = argv[i + 1];
        }
        else if (option == "--auth-service-constant")
        {
            options.auth.serviceAnswerConstant = ParseConstant(argv[i + 1]);
        }
        else if (option == "--auth-client-constant")
        {
            options.auth.clientAnswerConstant = ParseConstant(argv[i + 1]);
        }
        else if (option == "--authority-bus-name")
        {
            verification.busName = argv[i + 1];
        }
        else if (option == "--authority-token")
        {
            verification.expectedToken = argv[i + 1];
        }
        else if (option == "--router-time" && std::string(argv[i + 1]) == "on")
        {
            routerTime = true;
        }
        else
        {
            std::cerr << "usage: qv_standin_daemon [--port N] [--port-file PATH] [--checks-file PATH] "
                         "[--main-conf PATH] [--auth-service-constant HEX] [--auth-client-constant HEX] "
                         "[--authority-bus-name NAME --authority-token TOKEN] [--router-time on]\n";
            return 2;
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    Printer printer;
    std::atomic<bool> acknowledge{true};
    std::atomic<bool> answerRegistration{true};
    std::atomic<bool> flood{false};
    std::atomic<int> results{0};
    std::atomic<int> connections{0};
    qvstandin::ArrivalCounter arrivals;
    std::atomic<int> statisticsConfigurations{0};
    std::uint32_t checkNowCount = 0;
    std::vector<std::thread> waiters;
    std::mutex waitersMutex;

    // The usage-statistics configuration: everything but an event this
    // service never sends is allowed. Each "statsconfig" changes the block
    // list, which the service takes as a new configuration; a registration,
    // first or renewed, is answered with the one in force, as the main
    // daemon does (the daemon renews its registrations whenever the link
    // becomes ready, so one link may carry two).
    const auto statisticsConfiguration = [&statisticsConfigurations] {
        std::vector<qvstandin::StatisticsEventName> blocked{{"PMR", "BKP", "RST", "STAT"}};
        if (statisticsConfigurations.load() % 2 == 1)
        {
            blocked.push_back({"PMR", "BKP", "BKP", "STAT"});
        }
        return qvstandin::MakeStatisticsConfiguration(blocked);
    };
    // The monitoring policy; "newcheck" adds a check and a new version.
    std::mutex policyMutex;
    std::string policyChecks = checks;
    std::uint8_t policyVersion = 0xaa;
    int addedChecks = 0;
    boost::posix_time::ptime newCheckSentAt(boost::posix_time::not_a_date_time);
    const auto policyCommand = [&]() {
        // Under the policy mutex.
        qvstandin::SettingsContainer policy;
        policy.id = qvstandin::Uuid{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        policy.priority = 1;
        policy.name = "Monitoring";
        qvstandin::Uuid version;
        version.fill(policyVersion);
        policy.versionId = version;
        policy.entries = {{u"Checks", qvstandin::Utf16Bytes(Widen(policyChecks)), qvstandin::kFlagString, true}};
        return qvstandin::MakeSettingsCommand(82, qvstandin::SerializeContainer(policy));
    };

    // The clock answers held back and the times made to be pushed, in the
    // order they were made.
    std::mutex heldTimesMutex;
    bool holdTimes = false;
    // "routertime drop N": requests left unanswered; "routertime late":
    // the two delays of answers sent twice (0: answered at once).
    long long dropAnswers = 0;
    long long lateMs[2] = {0, 0};
    bool lateTwice = true;
    unsigned long long lateAnswers = 0;
    std::atomic<long long> lateInFlight{0};
    // "routertime push every": the pusher's period, 0 once it is to end.
    std::atomic<long long> pushEverySeconds{0};
    bool pusherRuns = false;
    std::deque<qvbcommand::BCommand> heldTimes;
    options.port = port;
    qvstandin::StandinMainDaemon daemon(options);
    // The registration answer of a main daemon of version 15.2.7.
    daemon.SetAnswer(1, 1, [&printer, &answerRegistration, &flood, &daemon](const qvbcommand::BCommand& request) {
        if (!answerRegistration.load())
        {
            printer.Line("STANDIN INITIPC UNANSWERED");
            if (flood.load())
            {
                // One frame in memory however much of it the daemon takes.
                qvbcommand::BCommand bulk(61, 18, nullptr);
                bulk.SetParamByteArray(1, qvstd::ByteArray(std::size_t{1} << 20, qvstd::ByteArray::ZeroFilled));
                daemon.SendRepeated(bulk, 20000);
                printer.Line("STANDIN FLOOD");
            }
            return std::vector<qvbcommand::BCommand>{};
        }
        // 17: the OS session the service runs in, all ones without one.
        const auto [sessionSize, session] = request.GetParamUInt32(17);
        printer.Line("STANDIN INITIPC session=" + std::to_string(session));
        printer.Line("SESSION pid=" + std::to_string(request.GetParamInt32(1).second) + " session=" +
                     (sessionSize == 0 || session == 0xFFFFFFFFu ? std::string("none") : std::to_string(session)));
        qvbcommand::BCommand response(2, 1, nullptr);
        response.SetParamUInt32(1, 1);
        response.SetParamUInt32(3, 0x8001);
        response.SetParamInt32(4, static_cast<std::int32_t>(::getpid()));
        response.SetParamBool(5, ::geteuid() == 0);
        response.SetParamBool(7, false);
        response.SetParamString(8, L"15");
        response.SetParamString(9, L"2");
        response.SetParamString(10, L"7");
        response.SetParamBool(13, false);
        return std::vector<qvbcommand::BCommand>{response};
    });
    qvstandin::ScriptDisconnectClosesLink(daemon);
    if (routerTime)
    {
        qvstandin::ScriptRouterTime(
            daemon,
            [&printer](std::uint32_t kind, const std::string& sent) {
                timespec boot{};
                ::clock_gettime(CLOCK_BOOTTIME, &boot);
                const long long bootMs = static_cast<long long>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
                printer.Line("ROUTERTIME kind=" + std::to_string(kind) + " sent=" + sent +
                             " boot_ms=" + std::to_string(bootMs));
            },
            [&](const qvbcommand::BCommand&) {
                // The answer is made here, by the stand-in's own time.
                const qvbcommand::BCommand answer = MainTimeCommand(nullptr);
                const std::lock_guard<std::mutex> lock(heldTimesMutex);
                if (dropAnswers > 0)
                {
                    --dropAnswers;
                    printer.Line("ROUTERTIME DROPPED left=" + std::to_string(dropAnswers));
                    return true;
                }
                if (holdTimes)
                {
                    heldTimes.push_back(answer);
                    printer.Line("ROUTERTIME HELD count=" + std::to_string(heldTimes.size()));
                    return true;
                }
                if (lateMs[0] > 0)
                {
                    // Odd answers the first delay late, even ones the second,
                    // each sent twice (or once).
                    const long long delay = lateMs[(lateAnswers++) % 2];
                    const bool twice = lateTwice;
                    ++lateInFlight;
                    printer.Line("ROUTERTIME LATE delay_ms=" + std::to_string(delay));
                    const std::lock_guard<std::mutex> waitersLock(waitersMutex);
                    waiters.emplace_back([&daemon, &printer, &lateInFlight, answer, delay, twice] {
                        for (long long waited = 0; waited < delay && g_stop == 0; waited += 50)
                        {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                        daemon.Send(answer);
                        if (twice)
                        {
                            daemon.Send(answer);
                        }
                        printer.Line("ROUTERTIME LATE SENT pending=" + std::to_string(--lateInFlight));
                    });
                    return true;
                }
                daemon.Send(answer);
                return true;
            });
    }
    qvstandin::ScriptControlCenter(daemon);
    if (!verification.busName.empty())
    {
        qvstandin::ScriptAdminVerification(daemon, verification);
    }
    qvstandin::ScriptConfigurationHub(
        daemon,
        [&statisticsConfiguration](std::uint32_t feature) {
            return feature == 1 ? std::vector<qvbcommand::BCommand>{statisticsConfiguration()}
                                : std::vector<qvbcommand::BCommand>{};
        },
        [&printer](const std::string& line) { printer.Line(line); });

    // Once the daemon is registered: logged in, reports through the secure
    // network, and the policy.
    daemon.SetAnswer(1, 60, [&](const qvbcommand::BCommand&) {
        printer.Line("STANDIN CONNECTED " + std::to_string(++connections));
        if (!mainConf.empty() && WriteRemoteManagementPolicy(mainConf))
        {
            printer.Line("STANDIN POLICY LINE WRITTEN");
        }
        qvstandin::SettingsContainer sync;
        sync.entries = {
            {u"Is_Logged_In", qvstandin::BoolBytes(true), qvstandin::kFlagBool, std::nullopt},
            {u"MonitoringInstallationType", qvstandin::Int32Bytes(2), qvstandin::kFlagInt32, std::nullopt},
            {u"MonitoringServiceRegistered", qvstandin::BoolBytes(true), qvstandin::kFlagBool, std::nullopt},
            // The account's client id: statistics and opt-out need one.
            {u"ClientID", qvstandin::Int32Bytes(734512), qvstandin::kFlagInt32, std::nullopt},
            {u"ClientIdOfSession", qvstandin::Int32Bytes(734512), qvstandin::kFlagInt32, std::nullopt},
        };
        const std::lock_guard<std::mutex> lock(policyMutex);
        return std::vector<qvbcommand::BCommand>{
            qvstandin::MakeSettingsCommand(96, qvstandin::SerializeContainer(sync)),
            policyCommand(),
        };
    });
    // Online and machine-online registrations: accepted.
    daemon.SetAnswer(1, 72, [&](const qvbcommand::BCommand& request) {
        printer.Line("REGISTRATION function=" + std::to_string(request.GetParamInt32(1).second) +
                     " kind=" + std::to_string(request.GetParamInt32(2).second));
        qvbcommand::BCommand answer(73, 1, std::make_shared<qvbcommand::BCommand>(request));
        answer.SetParamInt32(1, 1);
        return std::vector<qvbcommand::BCommand>{answer};
    });
    qvstandin::ScriptSecureNetwork(daemon, [&](const qvbcommand::BCommand& send) {
        const qvbcommand::BCommand payload = qvstandin::PayloadOf(send);
        const auto unanswered = [&printer](const std::string& kind) {
            printer.Line("REPORT UNANSWERED " + kind);
            qvstandin::SecureNetworkReply none;
            none.answer = false;
            return none;
        };
        if (payload.GetCommandClass() == 18 && payload.GetCommandType() == 61)
        {
            if (!acknowledge.load())
            {
                return unanswered("result");
            }
            if (routerTime)
            {
                boost::posix_time::ptime sentAt;
                {
                    const std::lock_guard<std::mutex> lock(policyMutex);
                    sentAt = newCheckSentAt;
                }
                const std::string creation = DescribeCreation(payload, sentAt);
                if (!creation.empty())
                {
                    printer.Line(creation);
                }
            }
            const std::string line = DescribeReport(payload, ++results);
            const std::size_t id = line.find(" id=");
            const std::string key = id == std::string::npos ? line : line.substr(id, line.find(' ', id + 1) - id);
            printer.Line(arrivals.Add("results", key) ? line : "REPEAT result" + line.substr(line.find(' ')));
        }
        else if (payload.GetCommandClass() == 97 && payload.GetCommandType() == 93)
        {
            if (!acknowledge.load())
            {
                return unanswered("asset");
            }
            const std::string id = qvstandin::AssetEntryId(payload);
            const std::string text = "id=" + id + " " + qvstandin::DescribeAssetReport(payload);
            if (routerTime)
            {
                const std::lock_guard<std::mutex> lock(policyMutex);
                const std::string line = DescribeTime("ASSETTIME id=" + id, AssetCreatedAt(payload), newCheckSentAt);
                if (!line.empty())
                {
                    printer.Line(line);
                }
            }
            printer.Line(arrivals.Add("assets", id) ? "ASSET " + std::to_string(arrivals.Count("assets")) + " " + text
                                                    : "REPEAT asset " + text);
            return qvstandin::AnswerAssetReport(0);
        }
        else if (payload.GetCommandClass() == 35 && payload.GetCommandType() == 1)
        {
            if (!acknowledge.load())
            {
                for (const qvstandin::StatisticsEventText& event : qvstandin::DescribeStatisticsBulk(payload))
                {
                    printer.Line("REPORT UNANSWERED statistics " + event.text);
                }
                qvstandin::SecureNetworkReply none;
                none.answer = false;
                return none;
            }
            for (const qvstandin::StatisticsEventText& event : qvstandin::DescribeStatisticsBulk(payload))
            {
                if (routerTime)
                {
                    const std::lock_guard<std::mutex> lock(policyMutex);
                    const std::string line = DescribeTime("STATSTIME " + event.text.substr(0, event.text.find(' ')),
                                                          StatisticsHeaderTime(event.text), newCheckSentAt);
                    if (!line.empty())
                    {
                        printer.Line(line);
                    }
                }
                printer.Line(arrivals.Add("statistics", event.key)
                                 ? "STATS " + std::to_string(arrivals.Count("statistics")) + " " + event.text
                                 : "REPEAT statistics " + event.text);
            }
        }
        else if (payload.GetCommandClass() == 54 && payload.GetCommandType() == 1)
        {
            // The device's external address, as the main daemon learns it
            // from its servers: status 1 (found) and the address as text.
            qvbcommand::BCommand answer(2, 54, nullptr);
            answer.SetParamUInt32(2, 1);
            answer.SetParamUtf8String(1, kExternalAddress);
            printer.Line(std::string("IPADDRESS ASKED answered=") + kExternalAddress);
            qvstandin::SecureNetworkReply reply;
            reply.answerCommand = answer;
            return reply;
        }
        else if (payload.GetCommandClass() == 18 && payload.GetCommandType() == 119)
        {
            printer.Line("IPADDRESS REPORTED address=" + payload.GetParamUtf8String(1).second);
        }
        else
        {
            printer.Line("SEND class=" + std::to_string(payload.GetCommandClass()) +
                         " type=" + std::to_string(payload.GetCommandType()));
        }
        return qvstandin::AcknowledgeWithPayloadEcho(send);
    });
    daemon.SetDefaultAnswer([](const qvbcommand::BCommand&) { return std::vector<qvbcommand::BCommand>{}; });

    printer.Line("STANDIN PORT " + std::to_string(daemon.Port()));
    if (!portFile.empty())
    {
        std::ofstream(portFile + ".tmp") << daemon.Port() << "\n";
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }

    bool inputOpen = true;
    std::string pending;
    while (g_stop == 0)
    {
        if (OutputReaderGone())
        {
            EndOfSigpipe();
        }
        if (!inputOpen)
        {
            ::usleep(200 * 1000);
            continue;
        }
        pollfd descriptor{STDIN_FILENO, POLLIN, 0};
        if (::poll(&descriptor, 1, 200) <= 0)
        {
            continue;
        }
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (count <= 0)
        {
            inputOpen = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // "echo" from a terminal that sends CR LF, or a stray blank.
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            {
                line.pop_back();
            }
            if (line == "ack on" || line == "ack off")
            {
                acknowledge = line == "ack on";
                printer.Line("STANDIN " + line);
            }
            else if (line == "initipc on" || line == "initipc off")
            {
                answerRegistration = line == "initipc on";
                printer.Line("STANDIN " + line);
            }
            else if (line == "flood on" || line == "flood off")
            {
                flood = line == "flood on";
                printer.Line("STANDIN " + line);
            }
            else if (line == "close on" || line == "close off")
            {
                daemon.CloseNewConnections(line == "close on");
                printer.Line("STANDIN " + line);
            }
            else if (line == "drop")
            {
                daemon.DropConnection();
                printer.Line("STANDIN dropped");
            }
            else if (line == "bad")
            {
                // A frame that is no frame, then commands nobody expects.
                daemon.SendRaw({0xde, 0xad, 0xbe, 0xef, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3});
                printer.Line("STANDIN bad input sent");
            }
            else if (line == "unexpected")
            {
                for (const qvbcommand::BCommand& command : BadInput())
                {
                    daemon.Send(command);
                }
                printer.Line("STANDIN unexpected commands sent");
            }
            else if (line == "checknow")
            {
                const std::lock_guard<std::mutex> waitersLock(waitersMutex);
                waiters.push_back(SendCheckNow(daemon, printer, ++checkNowCount));
            }
            else if (line == "mdv2checknow")
            {
                const std::lock_guard<std::mutex> waitersLock(waitersMutex);
                waiters.push_back(SendMDv2CheckNow(daemon, printer, ++checkNowCount));
            }
            else if (line == "newcheck")
            {
                qvbcommand::BCommand policy;
                std::string text;
                {
                    const std::lock_guard<std::mutex> lock(policyMutex);
                    const std::string id = AddedCheckId(++addedChecks);
                    policyChecks = WithMemoryCheck(policyChecks, id);
                    ++policyVersion;
                    policy = policyCommand();
                    newCheckSentAt = MainNow();
                    text = "NEWCHECK " + std::to_string(addedChecks) + " check=" + id +
                           " at=" + boost::posix_time::to_iso_string(newCheckSentAt);
                }
                // Printed first: the result it brings may be printed before
                // Send returns.
                printer.Line(text);
                daemon.Send(policy);
            }
            else if (line == "stall" || (line.rfind("stall ", 0) == 0 && IsCount(line.substr(6))))
            {
                const std::size_t count = line == "stall" ? 100000 : std::stoul(line.substr(6));
                daemon.PauseReading();
                namespace control = qvinterprocessbase::ipc_control;
                qvbcommand::BCommand init(control::ToByte(control::ControlType::kInitIpc), control::kCommandClass,
                                          nullptr);
                init.SetParamInt32(control::init_ipc::kPid, static_cast<std::int32_t>(::getpid()));
                init.SetParamUInt32(control::init_ipc::kProcessType, 1);
                daemon.SendRepeated(init, count);
                printer.Line("STANDIN stalled");
            }
            else if (line.rfind("hostile ", 0) == 0)
            {
                std::istringstream words(line.substr(8));
                std::string kind;
                std::size_t count = 0;
                words >> kind >> count;
                const std::vector<std::uint8_t> frame = qvstandin::MakeHostileFrame(kind);
                if (frame.empty() || !SendFramesInBlocks(daemon, count, [&frame](std::size_t) { return frame; }))
                {
                    printer.Line("STANDIN HOSTILE NOT SENT kind=" + kind);
                }
                else
                {
                    printer.Line("STANDIN HOSTILE SENT kind=" + kind + " count=" + std::to_string(count));
                }
            }
            else if (line.rfind("empty ", 0) == 0)
            {
                std::istringstream words(line.substr(6));
                unsigned commandClass = 0;
                unsigned type = 0;
                std::size_t count = 0;
                words >> commandClass >> type >> count;
                const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(qvbcommand::BCommand(
                    static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(commandClass), nullptr));
                const std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
                SendFramesInBlocks(daemon, count, [&bytes](std::size_t) { return bytes; });
                printer.Line("STANDIN EMPTY SENT class=" + std::to_string(commandClass) +
                             " type=" + std::to_string(type));
            }
            else if (line.rfind("initipc-types ", 0) == 0 && IsCount(line.substr(14)))
            {
                const std::size_t count = std::stoul(line.substr(14));
                const auto pid = static_cast<std::int32_t>(::getpid());
                const bool sent = SendFramesInBlocks(daemon, count, [pid](std::size_t i) {
                    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(
                        qvstandin::MakeInitIpcOfType(static_cast<std::uint32_t>(i + 1), pid));
                    return std::vector<std::uint8_t>(frame.begin(), frame.end());
                });
                printer.Line(sent ? "STANDIN INITIPC TYPES SENT count=" + std::to_string(count)
                                  : std::string("STANDIN INITIPC TYPES NOT SENT"));
            }
            else if (line == "resume")
            {
                daemon.ResumeReading();
                printer.Line("STANDIN reading again");
            }
            else if (line == "statsconfig")
            {
                ++statisticsConfigurations;
                daemon.Send(statisticsConfiguration());
                printer.Line("STANDIN statistics configuration sent");
            }
            else if (line == "routertime hold")
            {
                const std::lock_guard<std::mutex> lock(heldTimesMutex);
                holdTimes = true;
                printer.Line("STANDIN " + line);
            }
            else if (line == "routertime stamp")
            {
                std::string at;
                qvbcommand::BCommand time = MainTimeCommand(&at);
                const std::lock_guard<std::mutex> lock(heldTimesMutex);
                heldTimes.push_back(std::move(time));
                printer.Line("ROUTERTIME STAMPED count=" + std::to_string(heldTimes.size()) + " at=" + at);
            }
            else if (line == "routertime release" || line == "routertime release reversed")
            {
                std::deque<qvbcommand::BCommand> times;
                {
                    const std::lock_guard<std::mutex> lock(heldTimesMutex);
                    holdTimes = false;
                    times.swap(heldTimes);
                }
                if (line == "routertime release reversed")
                {
                    std::reverse(times.begin(), times.end());
                }
                for (const qvbcommand::BCommand& time : times)
                {
                    daemon.Send(time);
                }
                printer.Line("ROUTERTIME RELEASED count=" + std::to_string(times.size()));
            }
            else if (line.rfind("routertime offset ", 0) == 0 &&
                     (IsCount(line.substr(18)) || (line[18] == '-' && IsCount(line.substr(19)))))
            {
                g_mainOffsetMs = std::stoll(line.substr(18)) * 1000;
                printer.Line("STANDIN " + line);
            }
            else if (line == "routertime push")
            {
                std::string at;
                daemon.Send(MainTimeCommand(&at));
                printer.Line("ROUTERTIME PUSHED sent=" + at);
            }
            else if (line.rfind("routertime push every ", 0) == 0 && IsCount(line.substr(22)) &&
                     std::stoll(line.substr(22)) > 0)
            {
                pushEverySeconds = std::stoll(line.substr(22));
                if (!pusherRuns)
                {
                    pusherRuns = true;
                    const std::lock_guard<std::mutex> waitersLock(waitersMutex);
                    waiters.emplace_back([&daemon, &printer, &pushEverySeconds] {
                        // Due by the monotonic clock, which a setting of the
                        // wall clock does not move, each period from the
                        // last due time, so a slow machine does not stretch
                        // the pace. Idle while off.
                        using Clock = std::chrono::steady_clock;
                        Clock::time_point due{};
                        bool scheduled = false;
                        while (g_stop == 0)
                        {
                            const long long period = pushEverySeconds.load();
                            if (period == 0)
                            {
                                scheduled = false;
                            }
                            else if (!scheduled)
                            {
                                due = Clock::now() + std::chrono::seconds(period);
                                scheduled = true;
                            }
                            else if (Clock::now() >= due)
                            {
                                std::string at;
                                daemon.Send(MainTimeCommand(&at));
                                printer.Line("ROUTERTIME PUSHED sent=" + at);
                                due += std::chrono::seconds(period);
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                    });
                }
                printer.Line("STANDIN " + line);
            }
            else if (line == "routertime push off")
            {
                pushEverySeconds = 0;
                printer.Line("STANDIN " + line);
            }
            else if (line.rfind("routertime drop ", 0) == 0 && IsCount(line.substr(16)))
            {
                const std::lock_guard<std::mutex> lock(heldTimesMutex);
                dropAnswers = std::stoll(line.substr(16));
                printer.Line("STANDIN " + line);
            }
            else if (line == "routertime late off")
            {
                const std::lock_guard<std::mutex> lock(heldTimesMutex);
                lateMs[0] = lateMs[1] = 0;
                printer.Line("STANDIN " + line);
            }
            else if (line.rfind("routertime late ", 0) == 0 && line.size() > 21 &&
                     line.compare(line.size() - 5, 5, " once") == 0 && IsCount(line.substr(16, line.size() - 21)) &&
                     std::stoll(line.substr(16, line.size() - 21)) > 0)
            {
                const std::lock_guard<std::mutex> lock(heldTimesMutex);
                lateMs[0] = lateMs[1] = std::stoll(line.substr(16, line.size() - 21));
                lateTwice = false;
                printer.Line("STANDIN " + line);
            }
            else if (line.rfind("routertime late ", 0) == 0 && line.size() > 22 &&
                     line.compare(line.size() - 6, 6, " twice") == 0)
            {
                std::istringstream words(line.substr(16, line.size() - 22));
                std::string first;
                std::string second;
                words >> first >> second;
                if (IsCount(first) && IsCount(second) && std::stoll(first) > 0)
                {
                    const std::lock_guard<std::mutex> lock(heldTimesMutex);
                    lateMs[0] = std::stoll(first);
                    lateMs[1] = std::stoll(second);
                    lateTwice = true;
                    printer.Line("STANDIN " + line);
                }
                else
                {
                    printer.Line("STANDIN UNKNOWN COMMAND \"" + line + "\" (known: " + kCommandNames + ")");
                }
            }
            else if (line == "quit")
            {
                g_stop = 1;
            }
            else if (!line.empty())
            {
                printer.Line("STANDIN UNKNOWN COMMAND \"" + line + "\" (known: " + kCommandNames + ")");
            }
        }
    }
    // Late answers may still start a sender as the link ends.
    while (true)
    {
        std::vector<std::thread> batch;
        {
            const std::lock_guard<std::mutex> waitersLock(waitersMutex);
            batch.swap(waiters);
        }
        if (batch.empty())
        {
            break;
        }
        for (std::thread& waiter : batch)
        {
            if (waiter.joinable())
            {
                waiter.join();
            }
        }
    }
    printer.Line("STANDIN STOPPED " + arrivals.Summary());
    return 0;
}
