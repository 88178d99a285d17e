#pragma once

// A seam for tests of what a process leaves on disk when it ends at a given
// moment. The settings tests' executable defines the calls that change what
// the disk holds (fsync, rename, renameat2, link, unlink, mkdir) itself:
// each is made as the C library would make it, and counted, so that a test
// can act between two of them (another program writes, the process is
// killed). A power cut is emulated by what the calls to fsync made durable:
// each fsync of a folder records its entries and the bytes of its files, and
// a restore puts the folder back as last recorded, dropping all that was not
// synced.

#include <functional>
#include <string>

namespace qvsettingstest::steps
{

// Runs `action` once the `at`-th counted call from now is done (1: the next
// one). Several may be set; they run in the order of their steps.
void AtStep(int at, std::function<void()> action);
// Counted calls so far in this process.
int StepsSoFar();

// While one lives, calls of this thread are neither counted nor recorded:
// what a test does on behalf of another program.
class Uncounted
{
public:
    Uncounted();
    ~Uncounted();
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;
};

// From now on, each fsync of a folder records it under `root`.
void RecordDurableState(const std::string& root);
// Records `folder` (and the folders in it) as it is now: what a disk holds
// before the test starts.
void RecordFolderNow(const std::string& root, const std::string& folder);
// Puts `folder` and the folders in it back as last recorded under `root`.
void RestoreDurableState(const std::string& root, const std::string& folder);

}  // namespace qvsettingstest::steps
