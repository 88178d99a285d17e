// Names removed from the shared settings file: the writer record keeps a
// removal so that an older copy of another writer cannot bring the name back,
// and forgets it once that writer showed it saw the removal; what is left is
// bounded, however many names another writer sets and removes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/StorageTextfileBackend.h"
#include "settings/tests/SettingsTestSupport.h"

// Named: the unity build puts this file beside the other settings tests.
namespace removednamestest
{

using qvsettings::StorageTextfileBackend;
using qvsettingstest::FolderEntries;
using qvsettingstest::ReadFile;
using qvsettingstest::TempDir;
using qvsettingstest::WriteFile;

constexpr const char* kHeader = "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n";

// The main daemon's table as it reads its file: each value line by name;
// comments and the layout are its own. A daemon that strips the mark drops
// the mark line, a line it does not know.
using DaemonTable = std::map<std::string, std::string>;

DaemonTable DaemonRead(const std::string& text, bool stripping)
{
    DaemonTable table;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line))
    {
        const std::size_t equals = line.find(" = ");
        if (line.rfind("[", 0) != 0 || equals == std::string::npos || equals < 9)
        {
            continue;
        }
        const std::string name = line.substr(8, equals - 8);
        if (!(stripping && name == "Monitoring\\SaveMark"))
        {
            table[name] = line;
        }
    }
    return table;
}

// The main daemon's save: its table in name order behind the header, as a
// new file renamed over the old one. No lock, no sync.
void DaemonWrite(const std::string& path, const DaemonTable& table)
{
    std::string text = kHeader;
    for (const auto& [name, line] : table)
    {
        text += line + "\n";
    }
    WriteFile(path + ".daemon", text);
    ::rename((path + ".daemon").c_str(), path.c_str());
}

std::string Line(const std::string& name, int value)
{
    return "[int32] " + name + " = " + std::to_string(value);
}

// The entry values of a settings file, by name.
std::map<std::string, std::string> Entries(const std::string& path)
{
    std::map<std::string, std::string> entries;
    for (const auto& [name, line] : DaemonRead(ReadFile(path), false))
    {
        entries[name] = line.substr(line.find(" = ") + 3);
    }
    return entries;
}

// The record of the one writer folder beside `path`.
std::string Record(const TempDir& dir)
{
    for (const std::string& name : FolderEntries(dir.Path()))
    {
        if (name.rfind("global.conf.writer.", 0) == 0)
        {
            return ReadFile(dir / name + "/record");
        }
    }
    return {};
}

// The names the record keeps a change of ("change <own> <file> <name>").
std::vector<std::string> RecordedNames(const std::string& record)
{
    std::vector<std::string> names;
    std::istringstream lines(record);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("change ", 0) == 0)
        {
            names.push_back(line.substr(line.find(' ', line.find(' ', 7) + 1) + 1));
        }
    }
    return names;
}

// How many of them start with `prefix`.
std::size_t RecordedStartingWith(const std::string& record, const std::string& prefix)
{
    const std::vector<std::string> names = RecordedNames(record);
    return static_cast<std::size_t>(
        std::count_if(names.begin(), names.end(), [&](const std::string& name) { return name.rfind(prefix, 0) == 0; }));
}

bool Recorded(const std::string& record, const std::string& name)
{
    const std::vector<std::string> names = RecordedNames(record);
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::shared_ptr<StorageTextfileBackend> OpenGlobal(const std::string& path)
{
    auto backend = std::make_shared<StorageTextfileBackend>(path, 1);
    backend->Open();
    return backend;
}

// A change of ours, saved: each save looks at the path first and takes in
// what the main daemon wrote there.
bool Set(StorageTextfileBackend& backend, const std::string& name, int value)
{
    backend.SetValue(qvstd::Utf8ToWide(name), std::to_string(value), qvsettings::PropertyFlag::TypeInt32);
    return !backend.IsDirty();
}

bool Delete(StorageTextfileBackend& backend, const std::string& name)
{
    return backend.DeleteValue(qvstd::Utf8ToWide(name)) && !backend.IsDirty();
}

// What the main daemon writes once the name is removed.
enum class NextCopy
{
    // A copy of our file without the name, with a change of its own.
    OfOurFile,
    // The same with the mark stripped: it shows nothing of what it read.
    Stripped,
    // Its copy from before the removal written back, with a change of its
    // own.
    Older,
    // Nothing: only our own files are at the path.
    None,
};

struct ForgetCase
{
    const char* name;
    // The name is ours, removed by us; else the main daemon's, removed by it.
    bool ours;
    NextCopy next;
    bool forgotten;
};

void PrintTo(const ForgetCase& param, std::ostream* out)
{
    *out << param.name;
}

class RemovedNamesTest : public testing::TestWithParam<ForgetCase>
{
};

// A name is set, the main daemon keeps a copy showing it, the name is
// removed, and the main daemon writes one more copy. The record forgets the
// removal only once a copy made from a file of ours without the name was at
// the path: its writer read that file, so no copy from before the removal
// comes any more. Until then the removal is kept, and the copy from before it
// does not bring the name back.
TEST_P(RemovedNamesTest, IsForgottenOnlyOnceACopyOfTheOtherWriterSawIt)
{
    const ForgetCase& param = GetParam();
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, std::string(kHeader) + Line("Daemon_Base", 1) + "\n");
    const auto backend = OpenGlobal(path);
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", 0));

    const std::string name = param.ours ? "Monitoring\\Gone" : "Daemon_Gone";
    int round = 0;
    if (param.ours)
    {
        ASSERT_TRUE(Set(*backend, name, 5));
    }
    else
    {
        DaemonTable table = DaemonRead(ReadFile(path), false);
        table[name] = Line(name, 5);
        DaemonWrite(path, table);
        ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
    }
    // The main daemon's copy from before the removal. (One made from the
    // same file of ours as its removal would be the same table to us: a
    // later copy of it.)
    const std::string before = ReadFile(path);
    ASSERT_EQ("5", Entries(path)[name]);
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));

    if (param.ours)
    {
        ASSERT_TRUE(Delete(*backend, name));
    }
    else
    {
        DaemonTable table = DaemonRead(ReadFile(path), false);
        table.erase(name);
        DaemonWrite(path, table);
        ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
    }
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
    ASSERT_EQ(0u, Entries(path).count(name));
    ASSERT_TRUE(Recorded(Record(dir), name)) << Record(dir);

    switch (param.next)
    {
        case NextCopy::OfOurFile:
        case NextCopy::Stripped:
        {
            DaemonTable table = DaemonRead(ReadFile(path), param.next == NextCopy::Stripped);
            table["Daemon_Other"] = Line("Daemon_Other", 4);
            DaemonWrite(path, table);
            break;
        }
        case NextCopy::Older:
        {
            DaemonTable table = DaemonRead(before, false);
            table["Daemon_Other"] = Line("Daemon_Other", 4);
            DaemonWrite(path, table);
            break;
        }
        case NextCopy::None:
            break;
    }
    // The first save takes the copy in, the second writes the record anew.
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
    EXPECT_EQ(0u, Entries(path).count(name)) << ReadFile(path);
    if (param.next != NextCopy::None)
    {
        EXPECT_EQ("4", Entries(path)["Daemon_Other"]) << ReadFile(path);
    }
    EXPECT_EQ(!param.forgotten, Recorded(Record(dir), name)) << Record(dir);

    if (!param.forgotten)
    {
        // The copy from before the removal, once more: the name stays removed.
        DaemonTable table = DaemonRead(before, false);
        table["Daemon_Other"] = Line("Daemon_Other", 6);
        DaemonWrite(path, table);
        ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
        EXPECT_EQ(0u, Entries(path).count(name)) << ReadFile(path);
        EXPECT_EQ("6", Entries(path)["Daemon_Other"]) << ReadFile(path);
    }
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovedNamesTest,
                         testing::Values(ForgetCase{"TheirsSeenInACopyOfOurFile", false, NextCopy::OfOurFile, true},
                                         ForgetCase{"OursSeenInACopyOfOurFile", true, NextCopy::OfOurFile, true},
                                         ForgetCase{"TheirsAndACopyWithoutTheMark", false, NextCopy::Stripped, false},
                                         ForgetCase{"OursAndACopyWithoutTheMark", true, NextCopy::Stripped, false},
                                         ForgetCase{"TheirsAndAnOlderCopy", false, NextCopy::Older, false},
                                         ForgetCase{"OursAndAnOlderCopy", true, NextCopy::Older, false},
                                         ForgetCase{"TheirsAndOnlyOurFiles", false, NextCopy::None, false},
                                         ForgetCase{"OursAndOnlyOurFiles", true, NextCopy::None, false}),
                         [](const testing::TestParamInfo<ForgetCase>& info) { return std::string(info.param.name); });

// How the main daemon reads the file before it writes.
enum class Reading
{
    // Anew each time.
    Anew,
    // Anew each time, dropping the mark.
    Stripping,
    // Once: it writes the table of its first read with its own changes for
    // ever, so that no copy of it shows it read a later file of ours.
    Once,
};

struct ChurnCase
{
    const char* name;
    // Our names set and removed one at a time; else the main daemon's, a
    // batch at a time.
    bool ours;
    Reading reading;
    int names;
    int batch;
};

void PrintTo(const ChurnCase& param, std::ostream* out)
{
    *out << param.name;
}

class RemovedNamesChurnTest : public testing::TestWithParam<ChurnCase>
{
};

// Thousands of names set and removed, batch after batch, while the main
// daemon rewrites the file between our saves and writes back its copy from
// before each removal: no removed name comes back. Where its copies show it
// read our file without a name, the removal is forgotten. Where they do not
// (it strips the mark, or never reads the file again), the record keeps the
// newest removals within its bound and says once that the oldest are
// forgotten.
TEST_P(RemovedNamesChurnTest, KeepsTheRecordBoundedAndNoRecentRemovalComesBack)
{
    const ChurnCase& param = GetParam();
    qvtesting::CapturingLogSink sink;
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, std::string(kHeader) + Line("Daemon_Base", 1) + "\n");
    const auto backend = OpenGlobal(path);
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", 0));
    const std::string prefix = param.ours ? "Monitoring\\Churn_" : "Churn_";
    auto nameOf = [&](int i) { return prefix + std::to_string(i); };
    DaemonTable memory = DaemonRead(ReadFile(path), false);
    auto daemonTable = [&] {
        return param.reading == Reading::Once ? memory
                                              : DaemonRead(ReadFile(path), param.reading == Reading::Stripping);
    };
    auto daemonWrite = [&](const DaemonTable& table) {
        memory = table;
        DaemonWrite(path, table);
    };
    auto daemonChange = [&](int round) {
        DaemonTable table = daemonTable();
        table["Daemon_Round"] = Line("Daemon_Round", round);
        daemonWrite(table);
    };

    int round = 0;
    std::vector<std::string> back;
    for (int first = 0; first < param.names; first += param.batch)
    {
        const int last = std::min(first + param.batch, param.names);
        if (param.ours)
        {
            for (int i = first; i < last; ++i)
            {
                ASSERT_TRUE(Set(*backend, nameOf(i), i));
            }
        }
        else
        {
            DaemonTable table = daemonTable();
            for (int i = first; i < last; ++i)
            {
                table[nameOf(i)] = Line(nameOf(i), i);
            }
            daemonWrite(table);
            ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
        }
        // The main daemon's copy from before the removal, made from an
        // earlier file of ours than the removal.
        const std::string before = ReadFile(path);
        ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
        if (param.ours)
        {
            for (int i = first; i < last; ++i)
            {
                ASSERT_TRUE(Delete(*backend, nameOf(i)));
            }
        }
        else
        {
            DaemonTable table = daemonTable();
            for (int i = first; i < last; ++i)
            {
                table.erase(nameOf(i));
            }
            daemonWrite(table);
            ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
        }
        if (param.reading != Reading::Once)
        {
            // That copy written back: none of the batch comes back.
            DaemonTable older = DaemonRead(before, param.reading == Reading::Stripping);
            older["Daemon_Round"] = Line("Daemon_Round", ++round);
            DaemonWrite(path, older);
            ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
            EXPECT_EQ(std::to_string(round - 1), Entries(path)["Daemon_Round"]);
        }
        for (const auto& [name, value] : Entries(path))
        {
            if (name.rfind(prefix, 0) == 0)
            {
                back.push_back(name);
            }
        }
        if (param.ours)
        {
            // The main daemon's next change (where the names are its own,
            // its next batch is one).
            daemonChange(++round);
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, back);
    // The main daemon's last change taken in, and the record written anew.
    daemonChange(++round);
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));
    ASSERT_TRUE(Set(*backend, "Monitoring\\Round", ++round));

    const std::string record = Record(dir);
    const std::size_t recorded = RecordedStartingWith(record, prefix);
    EXPECT_LE(recorded, StorageTextfileBackend::kRemovedNamesKept);
    if (param.reading == Reading::Anew)
    {
        // Every removal was seen.
        EXPECT_EQ(0u, recorded);
        EXPECT_EQ(0u, sink.Count(L"can bring it back")) << sink.Dump();
    }
    else
    {
        EXPECT_EQ(1u, sink.Count(L"an older copy that still holds one of them can bring it back")) << sink.Dump();
        // The oldest go first.
        EXPECT_FALSE(Recorded(record, nameOf(0)));
        EXPECT_TRUE(Recorded(record, nameOf(param.names - 1)));
    }
    // Beyond the table and the file, which are small here: a few hundred
    // removals of a few hundred bytes each at most.
    EXPECT_LT(record.size(), 128u * 1024) << recorded << " removed names recorded";
}

// A daemon that strips the mark keeps every name of its own that we took in
// (its copy's removal is no decision), so only our own removals are a churn.
INSTANTIATE_TEST_SUITE_P(Removals, RemovedNamesChurnTest,
                         testing::Values(ChurnCase{"TheirsReadAnew", false, Reading::Anew, 3000, 100},
                                         ChurnCase{"TheirsReadOnce", false, Reading::Once, 3000, 100},
                                         ChurnCase{"OursReadAnew", true, Reading::Anew, 270, 30},
                                         ChurnCase{"OursMarkStripped", true, Reading::Stripping, 270, 30}),
                         [](const testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

}  // namespace removednamestest
