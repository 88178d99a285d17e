// Trimming a store's text to its bound with the stores' own writer layout:
// many small entries over the bound at once, as a discovery that finds
// thousands of nodes in one go leaves a node store near its bound.

#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"

namespace
{

using namespace qvpelmoramonitoring;

struct Node
{
    std::uint64_t revision = 0;
    bool reported = false;
};

std::string Text(const std::vector<Node>& nodes)
{
    Json::Value root(Json::objectValue);
    Json::Value& array = root["NetworkNodes"] = Json::Value(Json::arrayValue);
    for (const auto& node : nodes)
    {
        Json::Value element(Json::objectValue);
        element["IPAddress"] =
            "10.1." + std::to_string(node.revision / 256) + "." + std::to_string(node.revision % 256);
        element["ReportState"] = node.reported ? 1 : 0;
        array.append(std::move(element));
    }
    return StoreFile::ToText(std::move(root));
}

// Each write of the whole text costs as much as the store is large: the
// fewest entries that make it fit are found in a few writes, not one write
// for each entry an estimate missed, and no more entries go than must.
TEST(StoreFitTest, ManyEntriesOverTheBoundCostAFewWritesAndNoMoreEntriesThanMust)
{
    for (const std::size_t over : {1u, 10u, 1000u, 15000u})
    {
        SCOPED_TRACE(over);
        std::vector<Node> nodes;
        for (std::uint64_t n = 0; n < 30000; ++n)
        {
            nodes.push_back(Node{n, n % 3 == 0});
        }
        std::vector<Node> fewer(nodes.begin(), nodes.end() - static_cast<std::ptrdiff_t>(over));
        const std::size_t bound = Text(fewer).size();
        std::size_t writes = 0;
        std::vector<Node> removed;
        const std::string text = WriteWithinBound(
            "NetworkNodesStorage.json", bound, nodes,
            [&writes](const std::vector<Node>& some) {
                // A text of one entry measures it; only whole texts count.
                writes += some.size() > 1 ? 1 : 0;
                return Text(some);
            },
            [](const Node& node) {
                return FitRank{node.reported ? FitGroup::Reported : FitGroup::Unreported, node.revision};
            },
            removed);
        EXPECT_LE(text.size(), bound);
        EXPECT_EQ(text, Text(nodes));
        // One entry fewer would not fit.
        ASSERT_FALSE(removed.empty());
        std::vector<Node> oneMore = nodes;
        oneMore.push_back(removed.back());
        EXPECT_GT(Text(oneMore).size(), bound);
        EXPECT_LE(writes, 40u) << "whole texts written";
    }
}

}  // namespace
