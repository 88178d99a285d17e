#pragma once

// The mark every save of a settings file carries, so that a copy another
// writer makes of the file tells which of our saves it started from. The
// main daemon, like every writer of this format, keeps each value line it
// read and writes its text back unchanged (it drops comments), so the mark
// is a value line of its own:
//
//   [strng] Monitoring\SaveMark = "<writer>:<save> <writer>:<save> ..."
//
// <writer> is 16 hexadecimal digits that one backend draws at random when it
// is made, <save> counts that backend's saves in decimal. The first stamp is
// the writer's own; the others are the latest saves of other writers whose
// files it took in (what its file is based on). A copy that holds our stamp
// with save N was made from our file N or a later one of another writer
// that took it in: our changes up to save N were in what its writer read.
//
// The line is not a value of any storage: backends take it out of what they
// read and put it into what they write.
//
// Thread safety: stateless functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvsettings
{

class TextfileSaveMark
{
public:
    struct Stamp
    {
        std::uint64_t writer = 0;
        std::uint64_t save = 0;

        bool operator==(const Stamp& other) const = default;
    };

    static constexpr const wchar_t* kName = L"Monitoring\\SaveMark";
    // Ours and the latest of three other writers.
    static constexpr std::size_t kStampsKept = 4;

    // The stamps of a mark's text, the first kStampsKept that are well
    // formed; anything else in it is skipped.
    static std::vector<Stamp> Parse(std::string_view text);
    // The text of a mark (a quoted string value).
    static std::string Format(const std::vector<Stamp>& stamps);
    // A writer number for a new backend: random, never 0.
    static std::uint64_t NewWriter();
};

}  // namespace qvsettings
