/*
 * Builds a short system name in two stages: GetOSName tries the release files in order until one
 * gives a text, and ShortenOSName fits that text into the length limit. Each file is read through
 * ReadOSNameValue, where a missing file and an absent line both give an empty text, so the next
 * source is tried without separate error handling.
 */
#include "foundation/qvsystem/OSName.h"

#include <cstdio>
#include <utility>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/File.h"

namespace qvsystem
{
namespace
{

constexpr std::size_t kMaxLength = 20;

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to)
{
    const std::size_t pos = text.find(from);
    if (pos != std::string::npos)
    {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

std::string ReadOSNameValue(const std::string& path, const std::string& prefix)
{
    File file(path, File::ModeRead);
    if (!file.IsOpen())
    {
        return {};
    }
    std::string taken;
    char buffer[255];
    // fgets takes at most 254 bytes at a time, so a longer line comes in pieces and the value ends
    // with the first piece.
    while (std::fgets(buffer, sizeof buffer, file.GetHandle()) != nullptr)
    {
        const std::string line(buffer);
        if (prefix.empty())
        {
            taken = line;
            break;
        }
        if (StartsWith(line, prefix))
        {
            taken = line.substr(prefix.size());
            break;
        }
    }
    file.Close();

    std::string value;
    for (const char c : taken)
    {
        if (c != '\\' && c != '\n' && c != '"' && c != '(' && c != ')')
        {
            value += c;
        }
    }
    return value;
}

// "Debian GNU/Linux 12 bookworm" is 31 bytes with "Lx " in front. No abbreviation matches,
// dropping "GNU/Linux " leaves 21, and the cut gives "Lx Debian 12 bookwor".
std::wstring ShortenOSName(const std::string& name)
{
    std::string text = "Lx " + name;

    static const std::pair<const char*, const char*> kAbbreviations[] = {
        {"Red Hat Enterprise Linux", "RHEL"},
        {"SUSE Linux Enterprise Desktop", "SLED"},
        {"SUSE Linux Enterprise Server", "SLES"},
        {"SUSE Linux Enterprise", "SLE"},
        {"Enterprise ", "ep"},
        {"Desktop", "dt"},
        {"Client", "cl"},
        {"Server", "sv"},
        {"Basisclient", "bc"},
    };
    // Order matters: the longer SUSE names come before "SUSE Linux Enterprise", which would
    // otherwise turn the server edition into "SLE Server" instead of "SLES". The length is tested
    // before each step, so a name that fits keeps its remaining words.
    for (const auto& [from, to] : kAbbreviations)
    {
        if (text.size() > kMaxLength)
        {
            ReplaceFirst(text, from, to);
        }
    }

    static const char* const kFillers[] = {
        "GNU/Linux ", "Linux ", "-release", "release ", "Release ", "-version", "-Version", "version Version ",
    };
    for (const char* filler : kFillers)
    {
        if (text.size() > kMaxLength)
        {
            ReplaceFirst(text, filler, "");
        }
    }

    if (text.size() > kMaxLength)
    {
        // text[cut] is the first byte to be dropped. While it is a continuation byte (binary
        // 10xxxxxx), its character began earlier and has to go as a whole.
        std::size_t cut = kMaxLength;
        // Back to the start of a UTF-8 sequence, so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        {
            --cut;
        }
        text.resize(cut);
    }
    return qvstd::Utf8ToWide(text);
}

std::wstring GetOSName(const std::string& rootDirectory)
{
    const std::string issue = ReadOSNameValue(rootDirectory + "/etc/issue", "");

    std::string name = ReadOSNameValue(rootDirectory + "/etc/os-release", "PRETTY_NAME=");
    // For these two distributions the text of /etc/issue wins even when os-release has a name.
    if (name.empty() || StartsWith(issue, "LiMux") || StartsWith(issue, "Linux Mint"))
    {
        name = issue;
    }
    if (name.empty())
    {
        const std::string debianVersion = ReadOSNameValue(rootDirectory + "/etc/debian_version", "");
        if (!debianVersion.empty())
        {
            name = "Debian Version " + debianVersion;
        }
    }
    if (name.empty())
    {
        name = ReadOSNameValue(rootDirectory + "/etc/system-release", "");
    }
    if (name.empty())
    {
        name = ReadOSNameValue(rootDirectory + "/etc/SuSE-release", "");
    }
    if (name.empty())
    {
        // When no file gives a name, the result is "Lx i:".
        name = "i:" + issue;
    }
    return ShortenOSName(name);
}

}  // namespace qvsystem
