#include "assettracking/qvassettracking/CachedSoftwareDataProvider.h"

#include <boost/filesystem/path.hpp>

#include "foundation/qvapplog/Log.h"

namespace qvassettracking
{

namespace
{

std::vector<std::string> Below(const std::string& root, std::initializer_list<const char*> paths)
{
    std::vector<std::string> files;
    for (const char* path : paths)
    {
        files.push_back((boost::filesystem::path(root) / path).string());
    }
    return files;
}

}  // namespace

std::vector<std::string> DebianDatabaseFiles(const std::string& root)
{
    // dpkg-query also reads the journal in updates/; the folder changes
    // whenever dpkg adds or removes an entry.
    return Below(root, {"var/lib/dpkg/status", "var/lib/dpkg/updates", "var/lib/apt/extended_states"});
}

std::vector<std::string> RpmDatabaseFiles(const std::string& root)
{
    // Not the folders: opening an SQLite database in them creates and
    // removes files there, for readers too.
    return Below(root,
                 {"var/lib/rpm/Packages", "var/lib/rpm/Packages.db", "var/lib/rpm/rpmdb.sqlite",
                  "var/lib/rpm/rpmdb.sqlite-wal", "usr/lib/sysimage/rpm/Packages", "usr/lib/sysimage/rpm/Packages.db",
                  "usr/lib/sysimage/rpm/rpmdb.sqlite", "usr/lib/sysimage/rpm/rpmdb.sqlite-wal"});
}

CachedSoftwareDataProvider::CachedSoftwareDataProvider(std::shared_ptr<ILinuxSoftwareDataProvider> tools,
                                                       std::vector<std::string> files)
    : m_tools(std::move(tools)), m_files(std::move(files))
{
}

std::optional<qvmonitoringlayer::SSoftwareProducts> CachedSoftwareDataProvider::GetSoftwareProducts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken before the tools run: a change while they run shows next time.
    auto identity = IdentifyFiles(m_files);
    if (identity && identity == m_identity)
    {
        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"package database unchanged; the last list stands");
        return m_products;
    }
    m_identity.reset();
    m_products.clear();
    auto products = m_tools ? m_tools->GetSoftwareProducts() : std::nullopt;
    if (products && identity)
    {
        m_identity = std::move(identity);
        m_products = *products;
    }
    return products;
}

}  // namespace qvassettracking
