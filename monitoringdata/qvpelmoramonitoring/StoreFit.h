#pragma once

// What every store leaves out of a write so that its next start reads the
// file whole: a store reads at most its kind's bound, and a file beyond it
// is set aside unread, every entry with it. So before the file is written,
// entries go until the text fits: reported ones first, then failed ones,
// then unreported ones (lost, never reported), each group oldest first,
// and one Error line says how many of each went.
//
// Thread safety: stateless; the functions given are called on the calling
// thread only.

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvapplog/Log.h"

namespace qvpelmoramonitoring
{

// A store kind's two bounds. Its saves grow the file with new entries up to
// the write bound, in this writer's layout; an earlier version or a peer
// wrote up to the same bound in its own, and the same entries can cost a
// third more in this layout (styled text, UUIDs in braces, six-digit
// fractions) than in a denser one (compact JSON, UUIDs bare or as 32 hex
// digits, three-digit fractions). So a start keeps up to the read bound of
// entries, measured as this writer writes them, half as much again as the
// write bound, and a save writes what the start kept whole, growing only
// within the write bound: a file read whole is never trimmed by its own
// rewrite.
inline constexpr std::size_t StoreReadBound(std::size_t writeBound)
{
    return writeBound + writeBound / 2;
}
// The most text a start parses: a file beyond its read bound is parsed one
// entry at a time, the newest that fit the read bound kept and the rest left
// out oldest first (counted in a log line); a file beyond this is set aside
// unread.
inline constexpr std::size_t StoreTextBound(std::size_t writeBound)
{
    return 2 * StoreReadBound(writeBound);
}
// The bound of a save: the write bound, or more for what the start kept
// (`kept`: its text as this writer writes it, shrinking as entries leave),
// never beyond the read bound.
inline constexpr std::size_t StoreSaveBound(std::size_t writeBound, std::size_t kept)
{
    return std::max(writeBound, std::min(kept, StoreReadBound(writeBound)));
}

// When entries are left out: as a start reads the file, or before a save.
enum class FitWhen : std::uint8_t
{
    Save,
    Load,
};

// The order in which entries go: lower first.
enum class FitGroup : std::uint8_t
{
    Reported = 0,
    Failed = 1,
    Unreported = 2,
};

// Where an entry stands in the order of leaving out: its group, then its
// age (lower is older).
struct FitRank
{
    FitGroup group = FitGroup::Unreported;
    std::uint64_t age = 0;
};

struct LeftOut
{
    std::size_t reported = 0;
    std::size_t failed = 0;
    std::size_t unreported = 0;

    std::size_t Total() const { return reported + failed + unreported; }
};

void LogLeftOut(const boost::filesystem::path& path, std::size_t maxBytes, const LeftOut& leftOut,
                FitWhen when = FitWhen::Save);

// The text of the file of `entries` (`write`), at most `maxBytes` long:
// when the whole would be longer, entries are taken out of `entries` (into
// `removed`, in the order they went) as said above, `rank` telling each
// one's place, and the Error line is written. Only the entries that go are
// measured (the text of a file of the entry alone less that of an empty
// file), and an estimate that falls short is made up for one entry at a
// time: the text returned fits, unless no entry is left and the empty file
// is still too long. A start (`when` Load) keeps the newest that fit its
// read bound this way.
template <typename Entry, typename Write, typename Rank>
std::string WriteWithinBound(const boost::filesystem::path& path, std::size_t maxBytes, std::vector<Entry>& entries,
                             const Write& write, const Rank& rank, std::vector<Entry>& removed,
                             FitWhen when = FitWhen::Save)
{
    std::string text = write(entries);
    if (text.size() <= maxBytes || entries.empty())
    {
        return text;
    }
    const std::size_t frame = write(std::vector<Entry>{}).size();
    // The separator between two elements, whatever the writer makes of it.
    constexpr std::size_t kSeparator = 2;
    std::vector<FitRank> ranks;
    ranks.reserve(entries.size());
    for (const auto& entry : entries)
    {
        ranks.push_back(rank(entry));
    }
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&ranks](std::size_t a, std::size_t b) {
        return std::make_pair(ranks[a].group, ranks[a].age) < std::make_pair(ranks[b].group, ranks[b].age);
    });
    // Only the entries that go are measured: a few, however many stay.
    const std::size_t excess = text.size() - maxBytes;
    std::size_t freed = 0;
    std::size_t leaving = 0;
    while (freed < excess && leaving < order.size())
    {
        const Entry& entry = entries[order[leaving++]];
        const std::size_t alone = write(std::vector<Entry>{entry}).size();
        freed += (alone > frame ? alone - frame : 0) + kSeparator;
    }
    // What is left when the first `count` of the order go, in file order.
    const auto without = [&](std::size_t count) {
        std::vector<bool> gone(entries.size(), false);
        for (std::size_t i = 0; i < count; ++i)
        {
            gone[order[i]] = true;
        }
        std::vector<Entry> rest;
        rest.reserve(entries.size() - count);
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            if (!gone[i])
            {
                rest.push_back(entries[i]);
            }
        }
        return rest;
    };
    std::vector<Entry> rest = without(leaving);
    text = write(rest);
    if (text.size() > maxBytes && leaving < order.size())
    {
        // An estimate fell short (by a few bytes an entry, which thousands
        // of small entries add up): the fewest more that make it fit are
        // searched for, a text shortening as entries go. Each try writes
        // the whole text, so a few tries, not one for each entry.
        std::size_t tooFew = leaving;
        std::size_t enough = leaving;
        std::size_t step = 1;
        for (;;)
        {
            enough = std::min(order.size(), tooFew + step);
            rest = without(enough);
            text = write(rest);
            if (text.size() <= maxBytes || enough == order.size())
            {
                break;
            }
            tooFew = enough;
            step *= 2;
        }
        while (enough - tooFew > 1)
        {
            const std::size_t middle = tooFew + (enough - tooFew) / 2;
            std::vector<Entry> tried = without(middle);
            std::string triedText = write(tried);
            if (triedText.size() <= maxBytes)
            {
                enough = middle;
                rest = std::move(tried);
                text = std::move(triedText);
            }
            else
            {
                tooFew = middle;
            }
        }
        leaving = enough;
    }
    LeftOut leftOut;
    for (std::size_t i = 0; i < leaving; ++i)
    {
        switch (ranks[order[i]].group)
        {
            case FitGroup::Reported:
                ++leftOut.reported;
                break;
            case FitGroup::Failed:
                ++leftOut.failed;
                break;
            case FitGroup::Unreported:
                ++leftOut.unreported;
                break;
        }
        removed.push_back(std::move(entries[order[i]]));
    }
    entries = std::move(rest);
    LogLeftOut(path, maxBytes, leftOut, when);
    return text;
}

}  // namespace qvpelmoramonitoring
