// The distribution is asked of lsb_release again only when the tool or a
// release file it reads changed: the real lsb_release over a machine root's
// os-release (Debian 12's as shipped, then Debian 13's after an upgrade),
// called through a script that counts its runs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "assettracking/qvassettracking/AssetDataProviderLin.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvassettracking;
namespace fs = boost::filesystem;

// PRETTY_NAME reads "Debian GNU/Linux 12 (bookworm)", while the tests expect "Debian 12
// (bookworm)". The difference shows that the answer was put together from lsb_release and not
// copied from this line.
constexpr const char* kBookworm = R"os(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
)os";

// Names the point release 13.2 as well, yet the expected description stays "Debian 13 (trixie)".
constexpr const char* kTrixie = R"os(PRETTY_NAME="Debian GNU/Linux 13 (trixie)"
NAME="Debian GNU/Linux"
VERSION_ID="13"
VERSION="13 (trixie)"
VERSION_CODENAME=trixie
DEBIAN_VERSION_FULL=13.2
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
)os";

// Written beside and renamed over, as a package upgrade replaces a file.
void Replace(const fs::path& path, const std::string& text, fs::perms mode = fs::owner_read | fs::owner_write)
{
    // In the same folder, so the rename stays within one file system and swaps the file in a
    // single step. The unnamed stream closes at the end of its statement, so the text is complete
    // before then, and the mode is set before the new file takes the old name.
    const fs::path next = path.string() + ".new";
    std::ofstream(next.string()) << text;
    fs::permissions(next, mode);
    fs::rename(next, path);
}

// One folder plays the machine's file system and another holds the tool script with its run
// counter, so that counting a run does not touch the release files under the root.
class ReleaseMachine
{
public:
    ReleaseMachine()
    {
        fs::create_directories(m_root.Path() / "etc");
        Replace(OsRelease(), kBookworm);
        // LSB_OS_RELEASE makes the real tool read the os-release of this root instead of the
        // host's.
        WriteTool("LSB_OS_RELEASE=" + OsRelease().string() + " exec /usr/bin/lsb_release \"$@\"");
        m_settings.folders = {m_tools.Path().string()};
    }

    // The run is recorded before the body executes, so a call that fails counts too. Replacing the
    // script leaves the earlier counts in place.
    void WriteTool(const std::string& body)
    {
        Replace(m_tools.Path() / "lsb_release",
                "#!/bin/sh\necho run >> " + (m_tools.Path() / "runs").string() + "\n" + body + "\n",
                fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    }

    // Each call makes a new provider with no earlier answer, which is how the test plays a
    // restart.
    AssetDataProviderLin Provider() const
    {
        return AssetDataProviderLin(nullptr, MakeToolRunner(), m_settings, m_root.Path().string());
    }

    int Runs() const
    {
        // Before the first run the file does not exist; reading then fails at once and the count
        // is 0.
        std::ifstream in((m_tools.Path() / "runs").string());
        int count = 0;
        for (std::string line; std::getline(in, line);)
        {
            ++count;
        }
        return count;
    }

    fs::path Root() const { return m_root.Path(); }
    fs::path OsRelease() const { return m_root.Path() / "etc/os-release"; }

private:
    storetest::TempFolder m_root;
    storetest::TempFolder m_tools;
    ToolSettings m_settings;
};

bool HaveLsbRelease()
{
    return ::access("/usr/bin/lsb_release", X_OK) == 0;
}

TEST(CachedReleaseTest, LsbReleaseRunsAgainOnlyWhenItOrAReleaseFileChanged)
{
    if (!HaveLsbRelease())
    {
        GTEST_SKIP() << "no lsb_release on this machine (scripts/install-deps installs it)";
    }
    ReleaseMachine machine;
    auto provider = machine.Provider();
    EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, "Debian 12 (bookworm)");
    // One reading of the distribution calls the tool three times, so the counts in these tests
    // move in steps of three.
    EXPECT_EQ(machine.Runs(), 3);
    EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, "Debian 12 (bookworm)");
    EXPECT_EQ(machine.Runs(), 3) << "nothing changed: the tool did not run";

    struct Step
    {
        const char* name;
        std::function<void()> change;
        const char* description;
    };
    // The changes build on each other on the same machine. After the first one the answer stays
    // the same, so from then on only the run count can show that a change was noticed.
    const Step steps[] = {
        {"upgraded to the next release", [&] { Replace(machine.OsRelease(), kTrixie); }, "Debian 13 (trixie)"},
        {"debian_version written (the older lsb_release reads it)",
         [&] { Replace(machine.Root() / "etc/debian_version", "13.2\n"); }, "Debian 13 (trixie)"},
        {"lsb-release created", [&] { Replace(machine.Root() / "etc/lsb-release", "DISTRIB_ID=Debian\n"); },
         "Debian 13 (trixie)"},
        {"the tool itself replaced",
         [&] {
             // The trailing shell comment changes the script file but not what it does.
             machine.WriteTool("LSB_OS_RELEASE=" + machine.OsRelease().string() +
                               " exec /usr/bin/lsb_release \"$@\" # upgraded");
         },
         "Debian 13 (trixie)"},
    };
    int runs = 3;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, step.description);
        runs += 3;
        EXPECT_EQ(machine.Runs(), runs) << "the tool ran again";
        EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, step.description);
        EXPECT_EQ(machine.Runs(), runs) << "and not once more";
    }

    // Restarted: nothing is known of the last answer.
    EXPECT_EQ(machine.Provider().GetSystemInformation().OperatingSystem, "Debian 13 (trixie)");
    // Three runs at first and three for each of the four steps make 15; the new provider brings it
    // to 18.
    EXPECT_EQ(machine.Runs(), runs + 3);
}

// A failed answer is never reused: the tool is asked again next time, and
// meanwhile the release files give the distribution.
TEST(CachedReleaseTest, AFailedAnswerIsAskedAgain)
{
    if (!HaveLsbRelease())
    {
        GTEST_SKIP() << "no lsb_release on this machine (scripts/install-deps installs it)";
    }
    ReleaseMachine machine;
    // Worded differently from what lsb_release gives, so the result tells which of the two sources
    // was used.
    std::ofstream((machine.Root() / "etc/system-release").string()) << "Debian GNU/Linux 12\n";
    auto provider = machine.Provider();
    // Only the call with -c fails. One missing part is enough to discard the tool's whole answer
    // and fall back to the release file.
    machine.WriteTool("[ \"$2\" = -c ] && exit 1\nLSB_OS_RELEASE=" + machine.OsRelease().string() +
                      " exec /usr/bin/lsb_release \"$@\"");
    EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, "Debian GNU/Linux 12");
    EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, "Debian GNU/Linux 12");
    // Two readings of three calls each: the failed answer was not kept, although no file had
    // changed in between.
    EXPECT_EQ(machine.Runs(), 6);

    machine.WriteTool("LSB_OS_RELEASE=" + machine.OsRelease().string() + " exec /usr/bin/lsb_release \"$@\"");
    EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, "Debian 12 (bookworm)");
    EXPECT_EQ(provider.GetSystemInformation().OperatingSystem, "Debian 12 (bookworm)");
    // The working script adds three runs for the first reading and none for the second, which
    // reuses the answer.
    EXPECT_EQ(machine.Runs(), 9);
}

}  // namespace
