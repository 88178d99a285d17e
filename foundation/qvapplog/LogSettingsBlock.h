#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvapplog
{

// The logger's settings record: file names and folders, line layout and
// the bound of the lines kept while no file takes them.
struct LogSettingsBlock
{
    std::wstring currentFileName;
    std::wstring secondFileName;
    std::wstring oldFileName;
    // The file in use; empty when none is open.
    std::wstring currentFilePath;
    std::wstring executablePath;

    int processIdWidth = 5;
    int threadIdWidth = 10;
    wchar_t processTag = L' ';
    std::wstring prefix;

    // Folder of the log files, normally ending with "/".
    std::wstring directory;
    // Taken when neither name opens in `directory`; set only while empty.
    std::wstring fallbackDirectory;

    // Lines kept before logging is decided, while paused or while a
    // rotation runs. Past either bound the oldest lines go, and the next
    // flush says how many.
    std::size_t maxBufferedLines = 10000;
    std::size_t maxBufferedBytes = 4u * 1024u * 1024u;
};

}  // namespace qvapplog
