#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

StoreFile::ReadOutcome StoreFile::Read(const boost::filesystem::path& path, std::string& text)
{
    text.clear();
    boost::system::error_code error;
    const auto status = boost::filesystem::symlink_status(path, error);
    if (status.type() == boost::filesystem::file_not_found)
    {
        return ReadOutcome::Missing;
    }
    if (error || status.type() != boost::filesystem::regular_file)
    {
        return ReadOutcome::Unreadable;
    }
    const auto size = boost::filesystem::file_size(path, error);
    if (!error && size == 0)
    {
        return ReadOutcome::Read;
    }
    if (!qvfileutils::ReadFileToString(path, text))
    {
        text.clear();
        return ReadOutcome::Unreadable;
    }
    return ReadOutcome::Read;
}

bool StoreFile::MoveAside(const boost::filesystem::path& path)
{
    const std::string stamp = boost::posix_time::to_iso_string(boost::posix_time::microsec_clock::universal_time());
    boost::filesystem::path target = path;
    target += ".corrupt." + stamp;
    boost::system::error_code error;
    boost::filesystem::rename(path, target, error);
    if (error)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"could not move %1% aside: %2%", path.wstring(),
                  qvstd::Utf8ToWide(error.message()));
        return false;
    }
    QV_LOG_FN(qvapplog::LogLevel::Warning, L"unusable store file moved to %1%", target.wstring());
    return true;
}

bool StoreFile::Write(const boost::filesystem::path& path, const std::string& text)
{
    int errorNumber = 0;
    if (!qvfileutils::AtomicFileWriter::Write(path, text, &errorNumber))
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"writing %1% failed: %2%", path.wstring(), std::strerror(errorNumber));
        return false;
    }
    return true;
}

}  // namespace qvpelmoramonitoring
