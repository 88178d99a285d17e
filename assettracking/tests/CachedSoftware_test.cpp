// The package tools run only when the package database they read may have
// changed: the real dpkg-query over a copy of a dpkg status file and an
// apt-mark script, both counting their runs, under a provider whose
// database files are that copy and an apt marks file beside it.

#include "assettracking/qvassettracking/CachedSoftwareDataProvider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/tests/AssetTestSupport.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvassettracking;
namespace fs = boost::filesystem;

// No list and an empty list both give no names here, so a failed run has to be checked on the
// optional itself.
std::vector<std::string> CachedNames(const std::optional<qvmonitoringlayer::SSoftwareProducts>& products)
{
    std::vector<std::string> names;
    // value_or returns a list by value, which the loop keeps alive until it ends.
    for (const auto& product : products.value_or(qvmonitoringlayer::SSoftwareProducts{}))
    {
        names.push_back(product.Name);
    }
    return names;
}

// A file that does not exist counts as 0 lines, so a tool that has never run needs no special
// case.
int Lines(const fs::path& file)
{
    std::ifstream in(file.string());
    int count = 0;
    for (std::string line; std::getline(in, line);)
    {
        ++count;
    }
    return count;
}

// A machine root with a dpkg database and apt's marks, and tool scripts
// that count their runs.
class DebianMachine
{
public:
    DebianMachine()
    {
        fs::create_directories(Admin() / "info");
        fs::create_directories(Admin() / "updates");
        fs::create_directories(m_root.Path() / "var/lib/apt");
        fs::copy_file(std::string(QV_TEST_DATA_DIR) + "/dpkg-status", Status());
        std::ofstream((Admin() / "available").string());
        std::ofstream(ExtendedStates().string()) << "Package: libc6\nArchitecture: amd64\nAuto-Installed: 1\n";
        // The apt-mark script only prints this file and does not look at extended_states, so a
        // test that changes the marks has to write both.
        std::ofstream(Manual().string()) << "lshw\ntzdata\n";
        // The real dpkg-query reads the copied database through --admindir, so the packages of the
        // host play no part in the results.
        assettest::WriteScript(m_tools.Path() / "dpkg-query",
                               "echo run >> " + (m_tools.Path() / "dpkg-query.runs").string() +
                                   "\nexec /usr/bin/dpkg-query --admindir=" + Admin().string() + " \"$@\"");
        WriteApt("exec cat " + Manual().string());
        m_settings.folders = {m_tools.Path().string()};
    }

    void WriteApt(const std::string& body)
    {
        // Counts the run first, then refuses any subcommand but showmanual with exit code 2. The
        // body thus decides only how showmanual itself answers.
        assettest::WriteScript(m_tools.Path() / "apt-mark", "echo run >> " +
                                                                (m_tools.Path() / "apt-mark.runs").string() +
                                                                "\n[ \"$1\" = showmanual ] || exit 2\n" + body);
    }

    // The caching provider wraps the real one and is told to watch the database files under this
    // root. Each call gives a new one that knows nothing of earlier runs.
    std::shared_ptr<CachedSoftwareDataProvider> Provider() const
    {
        return std::make_shared<CachedSoftwareDataProvider>(
            std::make_shared<DebianSoftwareDataProvider>(MakeToolRunner(), m_settings),
            DebianDatabaseFiles(m_root.Path().string()));
    }

    // Runs of apt-mark and of dpkg-query.
    std::pair<int, int> Runs() const
    {
        // apt-mark comes first: (2, 0) means two runs of apt-mark and none of dpkg-query.
        return {Lines(m_tools.Path() / "apt-mark.runs"), Lines(m_tools.Path() / "dpkg-query.runs")};
    }

    fs::path Admin() const { return m_root.Path() / "var/lib/dpkg"; }
    fs::path Status() const { return Admin() / "status"; }
    fs::path ExtendedStates() const { return m_root.Path() / "var/lib/apt/extended_states"; }
    // What the apt-mark script prints.
    fs::path Manual() const { return m_tools.Path() / "manual"; }

private:
    storetest::TempFolder m_root;
    storetest::TempFolder m_tools;
    ToolSettings m_settings;
};

TEST(CachedSoftwareTest, ToolsRunAgainOnlyWhenADatabaseFileChanged)
{
    // The script hands over to the real dpkg-query, so without it no list could be made.
    if (!assettest::HaveDpkgQuery())
    {
        GTEST_SKIP() << "no dpkg-query on this machine";
    }
    DebianMachine machine;
    const auto provider = machine.Provider();
    // The packages that apt-mark reports as installed by hand. The list is narrowed to these:
    // further down tzdata drops out once it is marked as automatic, though its entry in the status
    // file stays.
    const std::vector<std::string> before{"lshw", "tzdata"};
    EXPECT_EQ(CachedNames(provider->GetSoftwareProducts()), before);
    EXPECT_EQ(machine.Runs(), std::make_pair(1, 1));
    EXPECT_EQ(CachedNames(provider->GetSoftwareProducts()), before) << "nothing changed";
    EXPECT_EQ(machine.Runs(), std::make_pair(1, 1)) << "nothing changed: no tool ran";

    struct Step
    {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> names;
    };
    // Each step starts from the state the previous one left and touches the database in another
    // way: a new time, new content, the marks file, a swapped file and a new journal entry. Where
    // the names stay the same, only the run counts show that the change was noticed.
    const Step steps[] = {
        {"the status file touched",
         [&] { fs::last_write_time(machine.Status(), fs::last_write_time(machine.Status()) + 10); }, before},
        {"a package installed by hand",
         [&] {
             // The leading newline puts an empty line before the new entry, since dpkg separates
             // packages that way.
             std::ofstream(machine.Status().string(), std::ios::app)
                 << "\nPackage: hello\nStatus: install ok installed\nMaintainer: Santiago Vila <sanvila@debian.org>\n"
                    "Architecture: amd64\nVersion: 2.10-3\nDescription: example package based on GNU hello\n";
             // The printed list lies in the tools folder, outside the watched root, so the new run
             // is owed to the status file and not to this write.
             std::ofstream(machine.Manual().string()) << "hello\nlshw\ntzdata\n";
         },
         {"hello", "lshw", "tzdata"}},
        {"a package marked as installed as a dependency",
         [&] {
             // The status file is left alone here, so the tools run again only if the marks of apt
             // are watched as well.
             std::ofstream(machine.ExtendedStates().string(), std::ios::app)
                 << "\nPackage: tzdata\nArchitecture: all\nAuto-Installed: 1\n";
             std::ofstream(machine.Manual().string()) << "hello\nlshw\n";
         },
         {"hello", "lshw"}},
        {"the status file replaced by a copy of the same size and time",
         [&] {
             // Copying, setting the old time and renaming gives a different file with equal size,
             // time and content. A comparison of size and modification time alone would take it
             // for unchanged.
             const fs::path copy = machine.Admin() / "status-new";
             fs::copy_file(machine.Status(), copy);
             fs::last_write_time(copy, fs::last_write_time(machine.Status()));
             fs::rename(copy, machine.Status());
         },
         {"hello", "lshw"}},
        {"an entry in dpkg's journal",
         [&] { std::ofstream((machine.Admin() / "updates/0000").string()); },
         {"hello", "lshw"}},
    };
    // Starts from the one run already made and grows by one with each step, reaching 6 after the
    // fifth.
    int runs = 1;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(CachedNames(provider->GetSoftwareProducts()), step.names);
        ++runs;
        EXPECT_EQ(machine.Runs(), std::make_pair(runs, runs)) << "the tools ran again";
        EXPECT_EQ(CachedNames(provider->GetSoftwareProducts()), step.names);
        EXPECT_EQ(machine.Runs(), std::make_pair(runs, runs)) << "and not once more";
    }

    // Restarted: nothing is known of the last run, the tools run.
    EXPECT_EQ(CachedNames(machine.Provider()->GetSoftwareProducts()), steps[4].names);
    // The new provider adds a seventh run of both tools, although the files are as the last step
    // left them.
    EXPECT_EQ(machine.Runs(), std::make_pair(runs + 1, runs + 1));
}

// A run without a list leaves nothing to reuse: the tools run again with
// the database unchanged, until one gives a list.
TEST(CachedSoftwareTest, AFailedRunIsNotReused)
{
    if (!assettest::HaveDpkgQuery())
    {
        GTEST_SKIP() << "no dpkg-query on this machine";
    }
    DebianMachine machine;
    const auto provider = machine.Provider();
    machine.WriteApt("exit 1");
    EXPECT_FALSE(provider->GetSoftwareProducts());
    EXPECT_FALSE(provider->GetSoftwareProducts());
    // Both calls asked apt-mark again, and dpkg-query did not run at all: once apt-mark has
    // failed, the run ends without it.
    EXPECT_EQ(machine.Runs(), std::make_pair(2, 0));

    machine.WriteApt("exec cat " + machine.Manual().string());
    EXPECT_EQ(CachedNames(provider->GetSoftwareProducts()), (std::vector<std::string>{"lshw", "tzdata"}));
    EXPECT_EQ(CachedNames(provider->GetSoftwareProducts()), (std::vector<std::string>{"lshw", "tzdata"}));
    // The third call is the first to give a list and runs both tools; the fourth reuses that list
    // and adds nothing.
    EXPECT_EQ(machine.Runs(), std::make_pair(3, 1));
}

// Where none of the files exists, the database is not where the provider
// looks: it never takes it for unchanged.
TEST(CachedSoftwareTest, NoDatabaseFileMeansTheToolsAlwaysRun)
{
    if (!assettest::HaveDpkgQuery())
    {
        GTEST_SKIP() << "no dpkg-query on this machine";
    }
    DebianMachine machine;
    // An empty root, so none of the watched files exists under it. The tools still come from the
    // machine's folder and read its database, which is why the lists are complete.
    storetest::TempFolder elsewhere;
    ToolSettings settings;
    settings.folders = {machine.Manual().parent_path().string()};
    CachedSoftwareDataProvider provider(std::make_shared<DebianSoftwareDataProvider>(MakeToolRunner(), settings),
                                        DebianDatabaseFiles(elsewhere.Path().string()));
    EXPECT_EQ(CachedNames(provider.GetSoftwareProducts()), (std::vector<std::string>{"lshw", "tzdata"}));
    EXPECT_EQ(CachedNames(provider.GetSoftwareProducts()), (std::vector<std::string>{"lshw", "tzdata"}));
    // Two calls and two runs of each tool: files that are missing both times do not count as
    // unchanged, even though the first call gave a good list.
    EXPECT_EQ(machine.Runs(), std::make_pair(2, 2));
}

}  // namespace
