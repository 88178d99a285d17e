#pragma once

// The outcomes of check-result reports as they come, one fixed-width line
// each ("{uuid} N\n"), appended to a file beside the store file. The store
// writes its file in batches during a drain; a line is in the page cache the
// moment its write(2) returns, so a kill -9 (not a power loss) keeps every
// outcome recorded before it, and the next start applies them to what the
// store file holds: at most the report in flight is sent again. A save that
// holds the outcomes of the first N bytes drops them from the record.
//
// Thread safety: its own mutex guards the descriptor and the size; no file
// operation runs under the store lock. Never throws.

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/ThreadAnnotations.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"

namespace qvpelmoramonitoring
{

class OutcomeRecord
{
public:
    // A record longer than this is not read: its outcomes are sent again
    // and answered "already exists". 400,000 outcomes.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kLineBytes = 41;

    explicit OutcomeRecord(boost::filesystem::path path);
    ~OutcomeRecord();
    OutcomeRecord(const OutcomeRecord&) = delete;
    OutcomeRecord& operator=(const OutcomeRecord&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }

    // The outcomes the file holds, oldest first (a line a kill cut short, or
    // one that is no outcome, is passed over); continues after them.
    std::vector<std::pair<boost::uuids::uuid, CheckResultReportState>> Load();
    // Appends one line; false when it could not (logged once until a line
    // goes in again).
    bool Append(const boost::uuids::uuid& checkResultID, CheckResultReportState state);
    // Where the record ends, counted from its start at the load (bytes
    // dropped since count too): a snapshot taken now holds the outcomes of
    // everything before it.
    std::uint64_t Size() const;
    // Everything before `bytes` (as Size counts) is in the store file: it
    // goes. A write that ends after a later one changes nothing.
    void DropUpTo(std::uint64_t bytes);
    // At the stop, after the final save: an empty record goes (a clean
    // stop leaves only the store file); one that holds outcomes stays.
    void Close();

private:
    bool OpenLocked() QV_REQUIRES(m_mutex);
    // Puts `text` in place of the record (through "<record>.new").
    bool Replace(const std::string& text, int& error) const;
    boost::filesystem::path NextPath() const;

    const boost::filesystem::path m_path;
    mutable qvstd::Mutex m_mutex;
    int m_fd QV_GUARDED_BY(m_mutex) = -1;
    // Bytes in the file, and bytes dropped from its start since the load.
    std::uint64_t m_size QV_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_dropped QV_GUARDED_BY(m_mutex) = 0;
    bool m_failing QV_GUARDED_BY(m_mutex) = false;
};

}  // namespace qvpelmoramonitoring
