#pragma once

// One tree of rights paths: segment texts down from the root, a leaf
// granting its exact path and whatever is a prefix of it, a node's all flag
// granting everything below it.
//
// The paths come from managers outside the machine, so no operation
// recurses: a path of any length costs memory for its nodes, never stack.
//
// Thread safety: none; a tree is built before it is shared and only read
// afterwards.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace MDv2
{

class RightsTree
{
public:
    using Segments = std::vector<std::string>;

    RightsTree();

    // Adds the path of segments [from, end of the list).
    void Insert(const Segments& segments, std::size_t from);
    // Whether the path of segments [from, end of the list) is granted.
    bool Test(const Segments& segments, std::size_t from) const;
    // Appends the rights in their normal form, each name below `prefix`.
    void List(const std::string& prefix, std::vector<std::string>& out) const;
    // Neither an all flag at the root nor any right.
    bool IsEmpty() const;

private:
    static constexpr std::size_t kLeaf = 0;  // node 0 is the root, never a child

    struct Node
    {
        bool all = false;
        // Child text to its node, or kLeaf.
        std::map<std::string, std::size_t> children;
    };

    std::vector<Node> m_nodes;
};

// The general tree and the tree of rights-management rights, which the
// first segment "rightsmanagement" selects.
class RightsSet
{
public:
    // The most a right received from a manager may be. Real rights are a
    // few short segments ("property/policy/*", under 40 bytes); every
    // segment may become a node of its own, so a right beyond these (far
    // above anything real) only serves to fill memory.
    static constexpr std::size_t kMaxNameLength = 4096;
    static constexpr std::size_t kMaxNameSegments = 256;

    static RightsTree::Segments Split(const std::string& path);
    // The segments Split makes of the name without making them; 0 when the
    // name is longer than kMaxNameLength or has more than kMaxNameSegments.
    static std::size_t CountSegmentsWithinBounds(const std::string& name);

    void Insert(const std::string& name);
    // Tests a path against the tree its first segment selects.
    bool Test(const RightsTree::Segments& segments) const;
    // Tests every segment against the rights-management tree.
    bool TestManagement(const RightsTree::Segments& segments) const;
    void List(std::vector<std::string>& out) const;

private:
    RightsTree m_general;
    RightsTree m_management;
};

}  // namespace MDv2
