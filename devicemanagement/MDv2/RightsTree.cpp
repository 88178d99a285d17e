/*
 * Stores granted rights as trees of path segments and answers whether a path is covered. RightsSet
 * splits a name at its slashes, picks one of two trees by the first segment, and lets RightsTree
 * walk it. Nodes live in one vector and refer to each other by index, with index 0 doubling as the
 * leaf mark. Listing turns the trees back into names, leaving out whatever a wildcard already
 * covers.
 */
#include "devicemanagement/MDv2/RightsTree.h"

#include <algorithm>
#include <utility>

namespace MDv2
{

namespace
{
constexpr const char* kWildcard = "*";
constexpr const char* kRightsManagement = "rightsmanagement";
}  // namespace

// The root exists from the start, so m_nodes[0] is valid in every method.
RightsTree::RightsTree() : m_nodes(1) {}

void RightsTree::Insert(const Segments& segments, std::size_t from)
{
    std::size_t node = 0;
    for (std::size_t i = from;;)
    {
        // Nothing is left to add when a wildcard covers this node or the path ends at an existing
        // inner node: after "a/b/c", inserting "a/b" changes nothing.
        if (m_nodes[node].all || i >= segments.size())
        {
            return;
        }
        if (segments[i] == kWildcard)
        {
            // Later segments add nothing to "everything below".
            m_nodes[node].all = true;
            return;
        }
        const std::string& segment = segments[i++];
        const auto found = m_nodes[node].children.find(segment);
        if (found != m_nodes[node].children.end() && found->second != kLeaf)
        {
            node = found->second;
            continue;
        }
        if (i >= segments.size())
        {
            m_nodes[node].children[segment] = kLeaf;
            return;
        }
        // A new node, or a leaf that grows into one.
        const std::size_t child = m_nodes.size();
        // emplace_back may move the nodes, so m_nodes[node] is looked up again afterwards.
        // Overwriting a leaf loses no right: when "a/b" grows into "a/b/c", Test still grants
        // "a/b" as a prefix.
        m_nodes.emplace_back();
        m_nodes[node].children[segment] = child;
        node = child;
    }
}

bool RightsTree::Test(const Segments& segments, std::size_t from) const
{
    std::size_t node = 0;
    for (std::size_t i = from;;)
    {
        if (m_nodes[node].all || i >= segments.size())
        {
            return true;
        }
        const std::string& segment = segments[i++];
        // A wildcard in the tested path passes only through an all flag, which was checked above;
        // a child is never matched by it.
        if (segment == kWildcard)
        {
            return false;
        }
        const auto found = m_nodes[node].children.find(segment);
        if (found == m_nodes[node].children.end())
        {
            return false;
        }
        if (found->second == kLeaf)
        {
            // A leaf grants nothing deeper: with "a/b" stored, "a/b/c" is refused.
            return i >= segments.size();
        }
        node = found->second;
    }
}

void RightsTree::List(const std::string& prefix, std::vector<std::string>& out) const
{
    // Depth first in ascending child order, one frame per open node; the
    // name of the current node is a prefix of `name`.
    struct Frame
    {
        std::size_t node;
        std::map<std::string, std::size_t>::const_iterator next;
        std::size_t nameLength;
    };
    std::string name = prefix;
    const auto childName = [&name](std::size_t length, const std::string& text) {
        // Cutting back to the parent's length removes the previous sibling's text, so "a/b"
        // becomes "a" and then "a/c".
        name.resize(length);
        if (!name.empty())
        {
            name += '/';
        }
        name += text;
    };
    const auto open = [&](std::vector<Frame>& stack, std::size_t node) {
        if (m_nodes[node].all)
        {
            // One wildcard stands for the whole node, so children stored before the all flag was
            // set are not listed.
            out.push_back(name.empty() ? std::string(kWildcard) : name + "/" + kWildcard);
            return;
        }
        stack.push_back({node, m_nodes[node].children.begin(), name.size()});
    };

    std::vector<Frame> stack;
    open(stack, 0);
    while (!stack.empty())
    {
        Frame& frame = stack.back();
        if (frame.next == m_nodes[frame.node].children.end())
        {
            stack.pop_back();
            continue;
        }
        // The iterator is advanced and the name built before open runs, because its push_back may
        // move the frames and invalidate `frame`.
        const auto child = frame.next++;
        childName(frame.nameLength, child->first);
        if (child->second == kLeaf)
        {
            out.push_back(name);
        }
        else
        {
            open(stack, child->second);
        }
    }
}

bool RightsTree::IsEmpty() const
{
    return !m_nodes[0].all && m_nodes[0].children.empty();
}

RightsTree::Segments RightsSet::Split(const std::string& path)
{
    RightsTree::Segments segments;
    std::size_t start = 0;
    for (;;)
    {
        // Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty
        // segment. The result therefore has at least one element, which Insert relies on when it
        // calls front().
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
        {
            segments.push_back(path.substr(start));
            return segments;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::size_t RightsSet::CountSegmentsWithinBounds(const std::string& name)
{
    if (name.size() > kMaxNameLength)
    {
        return 0;
    }
    // Slashes plus one equals the number of segments Split would make; 256 is accepted and 257
    // gives 0. Insert does not check these bounds, so they have to be tested before it.
    const std::size_t segments = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 1;
    return segments > kMaxNameSegments ? 0 : segments;
}

void RightsSet::Insert(const std::string& name)
{
    const RightsTree::Segments segments = Split(name);
    if (segments.front() == kRightsManagement)
    {
        // The selecting segment is not stored: "rightsmanagement/a" is kept as "a", and
        // "rightsmanagement" alone adds nothing.
        m_management.Insert(segments, 1);
    }
    else
    {
        m_general.Insert(segments, 0);
    }
}

bool RightsSet::Test(const RightsTree::Segments& segments) const
{
    if (!segments.empty() && segments.front() == kRightsManagement)
    {
        return m_management.Test(segments, 1);
    }
    return m_general.Test(segments, 0);
}

bool RightsSet::TestManagement(const RightsTree::Segments& segments) const
{
    // Starts at 0 because the caller passes the path without the selecting segment.
    return m_management.Test(segments, 0);
}

void RightsSet::List(std::vector<std::string>& out) const
{
    if (!m_general.IsEmpty())
    {
        m_general.List({}, out);
    }
    if (!m_management.IsEmpty())
    {
        m_management.List(kRightsManagement, out);
    }
}

}  // namespace MDv2
