#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"

#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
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
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, root) + "\n";
}

StoreFile::ReadOutcome StoreFile::Read(const boost::filesystem::path& path, std::string& text)
{
    text.clear();
    // A store reads its file once, when it starts: the time to clear what
    // writes killed mid-way left behind.
    for (const auto& removed : qvfileutils::AtomicFileWriter::RemoveStaleTemporaryFiles(path))
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"removed temporary file %1% left by an earlier run", removed.wstring());
    }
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
