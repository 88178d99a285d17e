// Installed package lists: the line rule, the Debian and RPM providers over
// table-answered tools (dpkg-query's answer is the real one's over the
// small database below), and the Debian provider over the real dpkg-query
// reading small package databases (one package held, one removed with its
// configuration files left; packages in every other state and with odd
// maintainer fields).

#include "assettracking/qvassettracking/PackageList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"
#include "assettracking/qvassettracking/RpmSoftwareDataProvider.h"
#include "assettracking/qvassettracking/ToolRunner.h"
#include "assettracking/tests/AssetTestSupport.h"

namespace
{

using namespace qvassettracking;

std::string PackageFixture(const std::string& name)
{
    std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const qvmonitoringlayer::SSoftwareProducts& products)
{
    std::vector<std::string> names;
    for (const auto& product : products)
    {
        names.push_back(product.Name);
    }
    return names;
}

TEST(PackageListTest, LinesSplitAtTheFirstFourTabs)
{
    struct Case
    {
        std::string line;
        std::optional<std::vector<std::string>> fields;
    };
    const Case cases[] = {
        {"bash\t5.1-6\tamd64\tMatthias Klose <doko@debian.org>\tGNU Bourne Again SHell",
         std::vector<std::string>{"bash", "5.1-6", "amd64", "Matthias Klose <doko@debian.org>",
                                  "GNU Bourne Again SHell"}},
        {"a\t1\tall\tv\tsummary\twith a tab", std::vector<std::string>{"a", "1", "all", "v", "summary\twith a tab"}},
        {"a\t\t\t\t", std::vector<std::string>{"a", "", "", "", ""}},
        {"a\t1\tall\tv", std::nullopt},
        {"dpkg-query: warning: something", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
    {
        const auto record = ParsePackageLine(c.line);
        ASSERT_EQ(record.has_value(), c.fields.has_value()) << c.line;
        if (record)
        {
            EXPECT_EQ((std::vector<std::string>{record->Name, record->Version, record->Architecture, record->Vendor,
                                                record->Summary}),
                      *c.fields)
                << c.line;
        }
    }
    const auto products = ToSoftwareProducts({*ParsePackageLine(cases[0].line)});
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0].Name, "bash");
    EXPECT_EQ(products[0].Version, "5.1-6");
    EXPECT_EQ(products[0].Vendor, "Matthias Klose <doko@debian.org>");
    EXPECT_TRUE(products[0].Id.is_nil());
    EXPECT_FALSE(products[0].Date);
    EXPECT_EQ(products[0].UpdateType, 0u);
}

TEST(PackageListTest, DebianTakesManualInstalledPackagesInDpkgOrder)
{
    const std::string dpkg = PackageFixture("dpkg-query-status.txt");
    const std::string manual = PackageFixture("apt-mark-showmanual.txt");
    auto runner = std::make_shared<assettest::TableToolRunner>();
    runner->answers["apt-mark showmanual"] = manual + "bash \n";
    runner->answers["dpkg-query"] = dpkg;
    qvassettracking::ToolSettings tools;
    DebianSoftwareDataProvider provider(runner, tools);
    auto products = provider.GetSoftwareProducts();
    ASSERT_TRUE(products);
    // procps has only its configuration files left; "bash " with a blank is
    // not bash.
    EXPECT_EQ(Names(*products), (std::vector<std::string>{"lshw", "tzdata"}));
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[1].at(2), std::string("-f=") + kDpkgQueryFormat);

    struct Case
    {
        const char* name;
        std::optional<std::string> aptMark;
        std::optional<std::string> dpkgQuery;
        std::optional<std::size_t> count;
        std::size_t calls;
    };
    const Case cases[] = {
        {"apt-mark fails", std::nullopt, dpkg, std::nullopt, 1},
        {"dpkg-query fails", manual, std::nullopt, std::nullopt, 2},
        {"nothing installed by hand", std::string(), dpkg, 0u, 1},
        {"dpkg-query prints nothing", manual, std::string(), 0u, 2},
    };
    for (const auto& c : cases)
    {
        auto table = std::make_shared<assettest::TableToolRunner>();
        table->answers["apt-mark showmanual"] = c.aptMark;
        table->answers["dpkg-query"] = c.dpkgQuery;
        const auto result = DebianSoftwareDataProvider(table, tools).GetSoftwareProducts();
        EXPECT_EQ(result ? std::optional<std::size_t>(result->size()) : std::nullopt, c.count) << c.name;
        EXPECT_EQ(table->calls.size(), c.calls) << c.name;
    }
}

TEST(PackageListTest, RpmSortsByNameIgnoringCase)
{
    auto runner = std::make_shared<assettest::TableToolRunner>();
    runner->answers["rpm"] =
        "zlib\t1.2.13\tx86_64\tFedora Project\tThe compression library\n"
        "Bash\t5.2.26\tx86_64\tFedora Project\tThe GNU Bourne Again shell\n"
        "warning: broken line\n"
        "bash-completion\t2.11\tnoarch\tFedora Project\tProgrammable completion for Bash\n";
    // The runner answers; the program file only has to be there.
    storetest::TempFolder folder;
    assettest::WriteScript(folder.Path() / "rpm", "exit 1");
    ToolSettings tools;
    tools.folders = {folder.Path().string()};
    RpmSoftwareDataProvider provider(runner, tools);
    const auto products = provider.GetSoftwareProducts();
    ASSERT_TRUE(products);
    EXPECT_EQ(Names(*products), (std::vector<std::string>{"Bash", "bash-completion", "zlib"}));
    EXPECT_EQ(runner->calls.at(0).at(4), kRpmQueryFormat);

    runner->answers["rpm"] = std::nullopt;
    EXPECT_FALSE(provider.GetSoftwareProducts()) << "a failing rpm is no empty list";
}

// A dpkg database holding a status fixture, and the real dpkg-query and a
// stand-in apt-mark reached through the tool folder.
class DpkgMachine
{
public:
    DpkgMachine(const std::string& status, const std::string& manual)
    {
        const auto admin = m_folder.Path() / "dpkg";
        boost::filesystem::create_directories(admin / "info");
        boost::filesystem::create_directories(admin / "updates");
        boost::filesystem::copy_file(std::string(QV_TEST_DATA_DIR) + "/" + status, admin / "status");
        std::ofstream((admin / "available").string());
        std::ofstream((m_folder.Path() / "manual").string()) << manual;
        assettest::WriteScript(m_folder.Path() / "dpkg-query",
                               "exec /usr/bin/dpkg-query --admindir=" + admin.string() + " \"$@\"");
        assettest::WriteScript(m_folder.Path() / "apt-mark",
                               "[ \"$1\" = showmanual ] || exit 2\nexec cat " + (m_folder.Path() / "manual").string());
        m_tools.folders = {m_folder.Path().string()};
    }

    std::optional<qvmonitoringlayer::SSoftwareProducts> Products() const
    {
        return DebianSoftwareDataProvider(MakeToolRunner(), m_tools).GetSoftwareProducts();
    }

private:
    storetest::TempFolder m_folder;
    ToolSettings m_tools;
};

TEST(PackageListTest, RealDpkgQueryOverASmallDatabase)
{
    if (!assettest::HaveDpkgQuery())
    {
        GTEST_SKIP() << "no dpkg-query on this machine";
    }
    const DpkgMachine machine("dpkg-status", PackageFixture("apt-mark-showmanual.txt"));
    const auto products = machine.Products();
    ASSERT_TRUE(products);
    ASSERT_EQ(Names(*products), (std::vector<std::string>{"lshw", "tzdata"}));
    EXPECT_EQ((*products)[0].Version, "02.19.git.2021.06.19.996aaad9c7-2+b1");
    EXPECT_EQ((*products)[0].Vendor, "Ghe Rivero <ghe@debian.org>");
}

// Every dpkg state in which a package's files are on the machine counts,
// after a dpkg run that broke off as while one is under way; a maintainer
// continued on a second line or holding a tab is read whole and shifts no
// other field. The database: packages awaiting and pending triggers, one
// whose configuration broke off, one unpacked and not configured, one whose
// unpack broke off, one removed with its configuration files left, one
// purged, and the odd maintainers.
TEST(PackageListTest, RealDpkgQueryReadsEveryStateWithFilesAndOddFields)
{
    if (!assettest::HaveDpkgQuery())
    {
        GTEST_SKIP() << "no dpkg-query on this machine";
    }
    const DpkgMachine machine("dpkg-status-odd",
                              "less\nman-db\nmawk\nopenssh-server\nprocps\nrsync\nsudo\ntabbed-tool\ntelnet\n");
    const auto products = machine.Products();
    ASSERT_TRUE(products);
    struct Expected
    {
        std::string name, version, vendor;
    };
    const Expected expected[] = {
        {"less", "590-2.1~deb12u2", "Milan Kupcevic <milan@debian.org>"},
        {"man-db", "2.11.2-2", "Colin Watson <cjwatson@debian.org>"},
        {"mawk", "1.3.4.20200120-3.1",
         "Boyuan Yang <byang@debian.org>, Thomas E. Dickey <dickey@invisible-island.net>"},
        {"openssh-server", "1:9.2p1-2+deb12u7", "Debian OpenSSH Maintainers <debian-ssh@lists.debian.org>"},
        {"rsync", "3.2.7-1+deb12u2", "Samuel Henrique <samueloph@debian.org>"},
        {"sudo", "1.9.13p3-1+deb12u2", "Sudo Maintainers <sudo@packages.debian.org>"},
        {"tabbed-tool", "0.4-1", "Jane Doe\t<jane@example.org>"},
    };
    ASSERT_EQ(products->size(), std::size(expected)) << ::testing::PrintToString(Names(*products));
    for (std::size_t i = 0; i < products->size(); ++i)
    {
        EXPECT_EQ((*products)[i].Name, expected[i].name);
        EXPECT_EQ((*products)[i].Version, expected[i].version) << expected[i].name;
        EXPECT_EQ((*products)[i].Vendor, expected[i].vendor) << expected[i].name;
    }
}

}  // namespace
