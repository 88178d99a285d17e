// Commands a misbehaving main daemon sends on a ready link, each of a kind
// that makes the service write a line per command, against the service's
// IPC object wired as the service wires it (the control-center channel, the
// settings reception, the secure network) over a real loopback link to the
// stand-in. For every kind, hundreds of commands must not write hundreds of
// lines: every line they cause goes through the rate limit (the logger lets
// a few through per call site and interval and counts the rest), and none
// carries the peer's control bytes into the log. The peer check reads the
// real proc file system (the stand-in listens in this process, as root).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/testing/StandinServiceReady.h"
#include "tests/support/StandinControlCenter.h"
#include "tests/support/StandinHostileCommands.h"

namespace
{

using qvinterprocessbase::InterProcessBase;

// Per kind; far more than the rate limit lets through in one interval.
constexpr std::size_t kCommandsPerKind = 300;
// Lines outside the rate limit a kind may cause in all (none of them per
// command).
constexpr std::size_t kUnlimitedLines = 3;

// A character the peer must not be able to put into a line: terminal
// escapes, other C0 controls than the line structure of a hex dump, C1
// controls.
bool IsForeignControl(wchar_t c)
{
    return (c < 0x20 && c != L'\n' && c != L'\r' && c != L'\t') || (c >= 0x7f && c < 0xa0);
}

class HostileCommandsStandin : public qvtesting::StandinServiceReady
{
protected:
    void SetUp() override
    {
        StandinServiceReady::SetUp();
        if (IsSkipped() || HasFatalFailure())
        {
            return;
        }
        // The link-up's registrations of the manager commands (six types)
        // follow "Control_IPC_Connected"; they are no part of a flood.
        for (int i = 0; i < 6; ++i)
        {
            ASSERT_TRUE(m_daemon.WaitForCommand(qvstandin::IsControlCenterFunction(1)));
        }
    }

    // Sends the frame `count` times over, then waits until the service has
    // handled them all.
    bool SendAndWait(const std::vector<std::uint8_t>& frame, std::size_t count)
    {
        std::vector<std::uint8_t> block;
        for (std::size_t i = 0; i < count; ++i)
        {
            block.insert(block.end(), frame.begin(), frame.end());
        }
        return StandinServiceReady::SendAndWait(std::move(block));
    }
};

TEST_F(HostileCommandsStandin, EveryLineAFloodOfOneKindCausesGoesThroughTheRateLimit)
{
    for (const std::string& kind : qvstandin::HostileCommandKinds())
    {
        SCOPED_TRACE(kind);
        // The service's default level.
        qvtesting::CapturingLogSink log(qvapplog::LogLevel::Info);
        ASSERT_TRUE(SendAndWait(qvstandin::MakeHostileFrame(kind), kCommandsPerKind));
        // The answer of the registration that ended the batch is logged
        // through the limit as well; the link stays up.
        EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);

        std::size_t limited = 0;
        std::wstring unlimited;
        std::size_t unlimitedCount = 0;
        for (const qvtesting::CapturedLogLine& line : log.Lines())
        {
            // Outcome lines have a site but no budget.
            if (line.site && !line.site->IsOutcome())
            {
                ++limited;
            }
            else
            {
                ++unlimitedCount;
                unlimited += line.text + L"\n";
            }
            for (const wchar_t c : line.text)
            {
                EXPECT_FALSE(IsForeignControl(c)) << "a control byte of the peer in: " << qvstd::WideToUtf8(line.text);
            }
            // The peer's bytes never start a line of their own.
            EXPECT_EQ(line.text.find(L"\n2099"), std::wstring::npos) << qvstd::WideToUtf8(line.text);
            EXPECT_EQ(line.text.find(L"\r2099"), std::wstring::npos) << qvstd::WideToUtf8(line.text);
        }
        // The kind reaches a line at all (or the table tests nothing).
        EXPECT_GE(limited, kCommandsPerKind) << log.Dump();
        EXPECT_LE(unlimitedCount, kUnlimitedLines) << qvstd::WideToUtf8(unlimited);
    }
}

}  // namespace
