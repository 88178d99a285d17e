#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"

#include <json/writer.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvfileutils/FileUtils.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

std::string StoreFile::ToText(Json::Value root)
{
    // By hand, not recursively: a store is as deep as its writer made it,
    // but there is no need to rely on that.
    std::vector<Json::Value*> pending{&root};
    while (!pending.empty())
    {
        Json::Value& value = *pending.back();
        pending.pop_back();
        if (value.isString())
        {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            const std::string_view text(begin, static_cast<std::size_t>(end - begin));
            if (std::string valid = qvstd::ToValidUtf8(text); valid != text)
            {
                value = Json::Value(valid);
            }
        }
        else if (value.isArray() || value.isObject())
        {
            for (auto& member : value)
            {
                pending.push_back(&member);
            }
        }
    }
    // UTF-8 as it stands, not as \u escapes: an escaped character beyond
    // the basic plane costs 12 bytes for its 4, more than the read bound
    // allows a layout for. Every string is valid UTF-8 by now, so nothing
    // passes unescaped that a reader could not take back.
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root) + "\n";
}

StoreFile::ReadOutcome StoreFile::Read(const boost::filesystem::path& path, std::size_t maxBytes, std::string& text)
{
    text.clear();
    // A store reads its file once, when it starts: the time to clear what
    // writes killed mid-way left behind.
    for (const auto& removed : qvfileutils::AtomicFileWriter::RemoveStaleTemporaryFiles(path))
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"removed temporary file %1% left by an earlier run", removed.wstring());
    }
    // Never through a link, never waiting on a FIFO, and never more than the
    // store's bound: a store file is only ever a regular file its own
    // writer made.
    const int fd = qvfileutils::OpenBoundedFile(path.string(), maxBytes);
    int error = fd < 0 ? errno : 0;
    if (error == ENOENT)
    {
        return ReadOutcome::Missing;
    }
    if (fd >= 0)
    {
        if (!qvfileutils::ReadBounded(fd, maxBytes, text))
        {
            error = errno;
            text.clear();
        }
        ::close(fd);
    }
    if (error == 0)
    {
        return ReadOutcome::Read;
    }
    if (error == EFBIG)
    {
        boost::system::error_code sizeError;
        const auto size = boost::filesystem::file_size(path, sizeError);
        QV_LOG_FN_OUTCOME(
            qvapplog::LogLevel::Error,
            L"store file %1% is larger than any store of its kind (%2% bytes, the bound is %3%): not read",
            path.wstring(), sizeError ? 0 : size, maxBytes);
    }
    else if (error == ELOOP || error == EINVAL)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"store file %1% is not a regular file: not read", path.wstring());
    }
    else
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"store file %1% cannot be read: %2%", path.wstring(),
                          qvstd::Utf8ToWide(std::strerror(error)));
    }
    return ReadOutcome::Unreadable;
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
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"could not move %1% aside: %2%", path.wstring(),
                          qvstd::Utf8ToWide(error.message()));
        return false;
    }
    QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Warning, L"unusable store file moved to %1%", target.wstring());
    return true;
}

bool StoreFile::Write(const boost::filesystem::path& path, const std::string& text)
{
    int errorNumber = 0;
    if (!qvfileutils::AtomicFileWriter::Write(path, text, &errorNumber))
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"writing %1% failed: %2%", path.wstring(),
                          std::strerror(errorNumber));
        return false;
    }
    return true;
}

}  // namespace qvpelmoramonitoring
