/*
 * Builds the function that produces the default header for each message. Get reads the settings
 * once to choose the layers: a base with alias and time, then optionally the debug fields, then
 * the test automation field, each wrapping the function before it. The time and the debug name are
 * still read afresh on every call.
 */
#include "statistics/qvclientstatistics/DefaultHeader.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>

#include "foundation/qvstd/StringConversion.h"

namespace qvclientstatistics
{

bool DefaultHeader::IsDebugSetUp(qvsettings::ISettings& settings)
{
    return !settings.GetString(L"ClientStatisticsDebug").empty() && settings.GetBool(L"UseTestMasterKeys");
}

std::function<qvprotobufstatistics::Header()> DefaultHeader::Get(char alias,
                                                                 std::weak_ptr<qvsettings::ISettings> settings,
                                                                 const qvversion::BuildVersion& version,
                                                                 std::shared_ptr<qvtimeutils::IBaseClock> clock)
{
    using Header = qvprotobufstatistics::Header;
    std::function<Header()> base = [alias, clock] {
        Header header{{"P", std::string(1, alias)}};
        if (clock)
        {
            const boost::posix_time::ptime now = clock->Now();
            // Without a clock or a valid time the "T" field is left out rather than filled with a
            // placeholder.
            if (!now.is_not_a_date_time())
            {
                header.emplace("T", boost::posix_time::to_iso_extended_string(now));
            }
        }
        return header;
    };

    std::function<Header()> result = base;
    const auto locked = settings.lock();
    if (!locked)
    {
        return result;
    }
    if (IsDebugSetUp(*locked))
    {
        // Converted now, because version is only a reference and the returned function may outlive
        // it.
        const std::string versionText = qvstd::WideToUtf8(version.ToString());
        result = [base, settings, versionText] {
            Header header = base();
            // The settings are held weakly and may be gone by the time of a call; then the debug
            // name and the client id are missing, but the two fields below are still added.
            if (const auto current = settings.lock())
            {
                header.emplace("__DEBUG", qvstd::WideToUtf8(current->GetString(L"ClientStatisticsDebug")));
                std::uint32_t clientId = current->GetClientID();
                // A client id of 0 counts as unset, so with a session value of 1234 the field
                // becomes "1234".
                if (clientId == 0)
                {
                    clientId = static_cast<std::uint32_t>(current->GetInt(L"ClientIdOfSession"));
                }
                header.emplace("__BRUMLETID", std::to_string(clientId));
            }
            header.emplace("__OS", "LIN");
            header.emplace("__M", versionText);
            return header;
        };
    }
    if (locked->GetBool(L"EnableTestAutomation"))
    {
        // Copies the function built so far; capturing result by reference would leave a dangling
        // reference after the return.
        result = [previous = result] {
            Header header = previous();
            header.emplace("__D", "QA");
            return header;
        };
    }
    return result;
}

}  // namespace qvclientstatistics
