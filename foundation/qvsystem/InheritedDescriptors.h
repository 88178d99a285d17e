#pragma once

// The descriptors above standard error that the process got from whoever
// started it, recorded at its first moment (before the program opens one
// of its own), so that a daemon that detaches can let go of exactly those:
// a caller's pipe, socket or lock file kept open by the daemon keeps the
// caller's pipeline waiting for as long as the daemon runs.
//
// A descriptor is taken for inherited when it is open without
// close-on-exec at that moment (exec closes those with it, so one that has
// it was opened in this process, by the loader or a runtime), and is not
// the dynamic loader's own trace file (LD_DEBUG_OUTPUT), which the loader
// writes to for as long as the process runs. Each is known by its file
// (device and inode): a number the program closed and took again for a
// file of its own is no longer the inherited one.
//
// Thread safety: Record runs before any other thread exists; after it,
// the object is only read.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <vector>

namespace qvsystem
{

class InheritedDescriptors
{
public:
    // Without member initialisers: the record of a static object stays in
    // zeroed memory rather than in the binary's data.
    struct Descriptor
    {
        int fd;
        dev_t device;
        ino_t inode;
    };
    // More than that many from a caller is no real start; those above it
    // stay as they are.
    static constexpr std::size_t kCapacity = 4096;

    // Nothing recorded. Constant-initialised, so a static one holds its
    // record made before the program's constructors run.
    constexpr InheritedDescriptors() = default;

    // Records what is open above standard error now. `environment` is the
    // process's, as its first moment gets it (the C library may not have
    // set up its own yet): it names the loader's trace file. Allocates
    // nothing and touches no state of the C or C++ library, for the
    // program's first moment.
    void Record(const char* const* environment) noexcept;

    std::vector<Descriptor> Recorded() const;

    // The numbers of those of `recorded` that are still the same open file
    // the process was started with.
    static std::vector<int> StillOpen(const std::vector<Descriptor>& recorded);

private:
    std::array<Descriptor, kCapacity> descriptors_{};
    std::size_t count_ = 0;
};

}  // namespace qvsystem
