/*
 * Builds the package list from two tool runs: apt-mark gives the names, dpkg-query the details,
 * and ReadInstalledDebianPackages joins both texts. The names come first because they decide
 * whether dpkg-query runs at all. A tool that is missing or fails ends the call with nullopt, so a
 * partial list is never returned.
 */
#include "assettracking/qvassettracking/DebianSoftwareDataProvider.h"

#include "assettracking/qvassettracking/PackageList.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvassettracking
{

namespace
{

std::optional<std::string> RunTool(IToolRunner& runner, const ToolSettings& tools, const char* name,
                                   std::vector<std::string> arguments)
{
    const std::string program = tools.Find(name);
    if (program.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"DebianSoftwareDataProvider::GetSoftwareProducts(): %1% not found; software inventory "
               L"unavailable "
               L"this run",
               qvstd::Utf8ToWide(name));
        return std::nullopt;
    }
    // The runner expects the program's path as argv[0]; callers pass only what follows it.
    arguments.insert(arguments.begin(), program);
    auto output = runner.Run(arguments, tools.packageTimeout);
    if (!output)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"DebianSoftwareDataProvider::GetSoftwareProducts(): %1% failed; software inventory "
               L"unavailable this "
               L"run",
               qvstd::Utf8ToWide(name));
    }
    return output;
}

}  // namespace

DebianSoftwareDataProvider::DebianSoftwareDataProvider(std::shared_ptr<IToolRunner> runner, ToolSettings tools)
    : m_runner(std::move(runner)), m_tools(std::move(tools))
{
}

std::optional<qvmonitoringlayer::SSoftwareProducts> DebianSoftwareDataProvider::GetSoftwareProducts()
{
    if (!m_runner)
    {
        return std::nullopt;
    }
    const auto manual = RunTool(*m_runner, m_tools, "apt-mark", {"showmanual"});
    if (!manual)
    {
        return std::nullopt;
    }
    std::set<std::string> names;
    std::string_view text = *manual;
    // The last line counts even without a line feed: "vim\ncurl" gives "vim", then find returns
    // npos and the rest, "curl", is taken before the loop breaks.
    while (!text.empty())
    {
        const auto end = text.find('\n');
        names.emplace(text.substr(0, end));
        if (end == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(end + 1);
    }
    // An empty list, not nullopt: apt-mark succeeded and printed nothing.
    if (names.empty())
    {
        return qvmonitoringlayer::SSoftwareProducts();
    }
    // No package pattern is passed, so dpkg-query lists every package it knows and the names
    // filter them afterwards.
    const auto list = RunTool(*m_runner, m_tools, "dpkg-query", {"-W", std::string("-f=") + kDpkgQueryFormat});
    if (!list)
    {
        return std::nullopt;
    }
    return ToSoftwareProducts(ReadInstalledDebianPackages(*list, names));
}

}  // namespace qvassettracking
