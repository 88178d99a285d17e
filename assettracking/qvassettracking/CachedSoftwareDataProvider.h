#pragma once

// The package list of another provider, whose tools run only when their
// answer can differ: when every file the tools read (the package database)
// has the identity it had before the last list was taken (device, inode,
// size, modification and change time; a missing file is an identity too),
// that list is the answer. A run that gave no list leaves nothing to
// reuse, so the tools run again next time; so they do while no database
// file exists at all (the database is then somewhere this list does not
// name) or a file cannot be examined. The list is kept in memory only:
// after a restart the tools run.
//
// Thread safety: calls are serialised; the tools of one call run under the
// lock. Cancel may come from any thread at any time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assettracking/qvassettracking/FileIdentity.h"
#include "assettracking/qvassettracking/ILinuxSoftwareDataProvider.h"

namespace qvassettracking
{

// The files dpkg-query and apt-mark read below `root`: dpkg's status, its
// journal of changes not yet written into it, apt's marks of packages
// installed as dependencies.
std::vector<std::string> DebianDatabaseFiles(const std::string& root = "/");

// The files of rpm's database below `root`, in both of its usual places and
// of each of its formats (Berkeley DB, ndb, SQLite and its write-ahead log).
std::vector<std::string> RpmDatabaseFiles(const std::string& root = "/");

class CachedSoftwareDataProvider final : public ILinuxSoftwareDataProvider
{
public:
    CachedSoftwareDataProvider(std::shared_ptr<ILinuxSoftwareDataProvider> tools, std::vector<std::string> files);
    std::optional<qvmonitoringlayer::SSoftwareProducts> GetSoftwareProducts() override;
    // Without the lock: a call in progress holds it while its tools run.
    void Cancel() override
    {
        if (m_tools)
        {
            m_tools->Cancel();
        }
    }

private:
    using Identity = std::vector<FileIdentity>;

    const std::shared_ptr<ILinuxSoftwareDataProvider> m_tools;
    const std::vector<std::string> m_files;
    std::mutex m_mutex;
    std::optional<Identity> m_identity;  // of the files before m_products was taken
    qvmonitoringlayer::SSoftwareProducts m_products;
};

}  // namespace qvassettracking
