#pragma once

// Which of the system's package managers is installed, and the program and
// arguments that remove a package with it.
//
// Not thread-safe: one thread at a time uses an object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvclientbase
{

class PackageManagerHelper
{
public:
    enum Manager : std::int32_t
    {
        None = 0,
        AptGet = 1,
        Apt = 2,
        Yum = 3,
        Dnf = 4,
    };

    // `rootDirectory` is prefixed to the program paths (tests hand a folder
    // of their own).
    explicit PackageManagerHelper(std::string rootDirectory = {});

    // Decided once a manager was found; while none is found every call
    // looks again.
    std::int32_t GetCurrentPackageManager();
    // argv of the remove command (absolute program path first); no value
    // when no manager is found or the name is not a package name of its
    // package format.
    std::optional<std::vector<std::string>> GetUninstallCommand(const std::string& packageName);

    // The package-name grammar of dpkg (lower case letters, digits, '+',
    // '-', '.', starting with a letter or digit, at least two characters,
    // optionally ":architecture") and of rpm (letters, digits, '-', '.',
    // '_', '+', not starting with '-' or '.'). Neither admits blanks, shell
    // characters, wildcards or a leading '-'.
    static bool IsDebianPackageName(std::string_view name);
    static bool IsRpmPackageName(std::string_view name);

private:
    bool Exists(const char* program) const;

    std::string root_;
    std::int32_t manager_ = None;
};

}  // namespace qvclientbase
