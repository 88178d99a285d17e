#pragma once

// File handling shared by the JSON stores: reading the whole file up to its
// store's bound, moving a file that is too large or cannot be read or parsed
// out of the way (so the next save never overwrites data someone may still
// want), and replacing it atomically.
//
// Thread safety: stateless; may be called from any thread.

#include <json/value.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <string>

namespace qvpelmoramonitoring
{

class StoreFile
{
public:
    enum class ReadOutcome
    {
        Missing,
        Read,
        Unreadable,
    };

    // The text of a store file: jsoncpp's styled writer with its default
    // settings (tab indentation) but UTF-8 written as it stands, and a final
    // line feed. Every string is made valid UTF-8 first (each other byte
    // U+FFFD): jsoncpp takes an invalid byte for the start of a sequence
    // and swallows the bytes after it.
    static std::string ToText(Json::Value root);

    // The file's text when it is a regular file (not a link, not a FIFO) of
    // at most `maxBytes`, the bound of its store: a file beyond it is not
    // read at all and is Unreadable (logged), as is one that cannot be read.
    // An empty file is Read with empty text. Also removes the temporary files
    // of writers of `path` that no longer run
    // (AtomicFileWriter::RemoveStaleTemporaryFiles).
    static ReadOutcome Read(const boost::filesystem::path& path, std::size_t maxBytes, std::string& text);

    // Renames the file to "<name>.corrupt.<UTC time stamp>" and logs it;
    // false (and a log line) when that fails.
    static bool MoveAside(const boost::filesystem::path& path);

    // The atomic writer with a log line on failure.
    static bool Write(const boost::filesystem::path& path, const std::string& text);
};

}  // namespace qvpelmoramonitoring
