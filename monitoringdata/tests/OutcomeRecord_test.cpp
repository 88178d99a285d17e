// The outcome record beside the check-result store: what a start takes from
// it as a kill or another hand left it, and what saves that end in any
// order drop from it.

#include "monitoringdata/qvpelmoramonitoring/OutcomeRecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace fs = boost::filesystem;

// The number goes into the last byte only, so the tests can tell loaded entries apart by data[15]
// alone.
boost::uuids::uuid RecordId(unsigned char n)
{
    boost::uuids::uuid id{};
    id.data[0] = 0xab;
    id.data[15] = n;
    return id;
}

// Spells out the line format the tests hold the record to: an id in braces (38 characters), a
// space, one digit and a newline, 41 bytes in all.
std::string Line(unsigned char n, int state)
{
    return "{" + boost::uuids::to_string(RecordId(n)) + "} " + std::to_string(state) + "\n";
}

TEST(OutcomeRecordTest, AStartTakesEveryWholeLineOfItsOwnRecord)
{
    struct Case
    {
        const char* name;
        std::string content;
        std::vector<unsigned char> taken;
        bool link;
        bool foreign;
    };
    // Line(1, 7) fails on its state. The run of 41 x is as long as a whole line but has no
    // newline, so Line(3, 1) starts at byte 82 and must be found there although no newline
    // precedes it.
    const Case cases[] = {
        {"two outcomes", Line(1, 1) + Line(2, 2), {1, 2}, false, false},
        {"a line a kill cut short", Line(1, 1) + Line(2, 1).substr(0, 20), {1}, false, false},
        {"lines that are no outcome", Line(1, 7) + std::string(41, 'x') + Line(3, 1), {3}, false, false},
        {"a link", Line(1, 1), {}, true, false},
        {"someone else's file", Line(1, 1), {}, false, true},
        {"larger than any record", std::string(OutcomeRecord::kMaxBytes + 1, '\n'), {}, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        storetest::TempFolder folder;
        const fs::path path = folder.Path() / "record";
        const fs::path target = folder.Path() / "elsewhere";
        // The stream is a temporary, so the content is flushed and the file closed at the end of
        // this statement, before Load() reads it.
        std::ofstream(c.link ? target.string() : path.string(), std::ios::binary) << c.content;
        if (c.link)
        {
            fs::create_symlink(target, path);
        }
        // Giving the file to another user needs root; without it this case ends here unchecked.
        if (c.foreign && (::geteuid() != 0 || ::chown(path.c_str(), 65534, 65534) != 0))
        {
            continue;
        }
        OutcomeRecord record(path);
        std::vector<unsigned char> taken;
        for (const auto& [id, state] : record.Load())
        {
            taken.push_back(id.data[15]);
            EXPECT_TRUE(state == CheckResultReported || state == CheckResultFailed);
        }
        EXPECT_EQ(taken, c.taken);
        if (c.link)
        {
            EXPECT_EQ(storetest::ReadText(target), c.content) << "written through the link";
        }
        // What comes next lines up after what was taken, and only a record
        // of our own is written.
        const bool appended = record.Append(RecordId(9), CheckResultReported);
        // A second object reads the file back from disk, so nothing rests on state held by the
        // first. After the cut line it must find 1 and 9: the 20 leftover bytes must not spoil the
        // appended line.
        OutcomeRecord again(path);
        std::vector<unsigned char> next;
        for (const auto& [id, state] : again.Load())
        {
            next.push_back(id.data[15]);
        }
        auto expected = c.taken;
        if (appended)
        {
            expected.push_back(9);
        }
        EXPECT_EQ(next, expected);
    }
}

TEST(OutcomeRecordTest, ASaveDropsWhatItHoldsWhateverOrderSavesEndIn)
{
    storetest::TempFolder folder;
    const fs::path path = folder.Path() / "record";
    OutcomeRecord record(path);
    record.Load();
    ASSERT_TRUE(record.Append(RecordId(1), CheckResultReported));
    const auto first = record.Size();
    ASSERT_TRUE(record.Append(RecordId(2), CheckResultReported));
    const auto second = record.Size();
    ASSERT_TRUE(record.Append(RecordId(3), CheckResultFailed));
    // The save that holds 1 and 2 ends first, then an older one: 3 stays.
    record.DropUpTo(second);
    // The older mark covers only 1, which is already gone. Taken as an offset into the shortened
    // file it would remove the line of 3, so marks must keep their meaning across drops.
    record.DropUpTo(first);
    EXPECT_EQ(storetest::ReadText(path), Line(3, 2));
    ASSERT_TRUE(record.Append(RecordId(4), CheckResultReported));
    const auto all = record.Size();
    record.DropUpTo(all);
    // file_size() throws for an absent file, so a full drop has to leave an empty one behind.
    EXPECT_EQ(fs::file_size(path), 0u);
    ASSERT_TRUE(record.Append(RecordId(5), CheckResultReported));
    EXPECT_EQ(storetest::ReadText(path), Line(5, 1));
}

}  // namespace
