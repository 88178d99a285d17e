/*
 * Finds the installed package manager by looking for its program file under root_, and builds the
 * arguments of a remove command for it. GetUninstallCommand first asks GetCurrentPackageManager,
 * which keeps a found manager in manager_, then checks the name by the rules of that manager's
 * package format. Nothing is run here; the caller gets the argument list.
 */
#include "foundation/qvclientbase/PackageManagerHelper.h"

#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvclientbase/FileManager.h"

namespace qvclientbase
{
namespace
{

// These two are not selectable managers; which of them is present tells the package format and so
// the search order.
constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kRpm = "/usr/bin/rpm";

struct ManagerProgram
{
    std::int32_t manager;
    const char* program;
};
// Each manager in the search orders below needs an entry here, because ProgramOf returns null for
// others and Exists would append that null to a string.
constexpr ManagerProgram kPrograms[] = {
    {PackageManagerHelper::AptGet, "/usr/bin/apt-get"},
    {PackageManagerHelper::Apt, "/usr/bin/apt"},
    {PackageManagerHelper::Yum, "/usr/bin/yum"},
    {PackageManagerHelper::Dnf, "/usr/bin/dnf"},
};

const char* ProgramOf(std::int32_t manager)
{
    for (const ManagerProgram& entry : kPrograms)
    {
        if (entry.manager == manager)
        {
            return entry.program;
        }
    }
    return nullptr;
}

// Compares ASCII ranges instead of using isalnum, so neither the locale nor bytes above 127 can
// let other letters through.
bool IsLowerOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsLetterOrDigit(char c)
{
    return IsLowerOrDigit(c) || (c >= 'A' && c <= 'Z');
}

// Longer names are no package names of either format in practice.
constexpr std::size_t kMaxNameLength = 255;

}  // namespace

PackageManagerHelper::PackageManagerHelper(std::string rootDirectory) : root_(std::move(rootDirectory)) {}

bool PackageManagerHelper::Exists(const char* program) const
{
    // Joined as plain text, and the programs begin with '/': root "/tmp/t" gives
    // "/tmp/t/usr/bin/dpkg". Only 1 counts as present, since 2 means missing.
    return FileManager().CheckFileReadable(root_ + program) == 1;
}

std::int32_t PackageManagerHelper::GetCurrentPackageManager()
{
    if (manager_ != None)
    {
        return manager_;
    }
    const bool dpkg = Exists(kDpkg);
    const bool rpm = Exists(kRpm);
    std::vector<std::int32_t> order;
    if (dpkg && !rpm)
    {
        order = {AptGet, Apt};
    }
    else if (rpm && !dpkg)
    {
        // The first program found wins, so Dnf is chosen where both are installed and Yum only
        // without it.
        order = {Dnf, Yum};
    }
    else
    {
        // Both or neither of the low-level tools are there, so the format is open and all four are
        // tried.
        order = {AptGet, Apt, Dnf, Yum};
    }
    std::int32_t found = None;
    for (const std::int32_t manager : order)
    {
        if (Exists(ProgramOf(manager)))
        {
            found = manager;
            break;
        }
    }
    manager_ = found;
    QV_LOG_FN(qvapplog::LogLevel::Info, L"Selected package manager: %1%", found);
    return found;
}

std::optional<std::vector<std::string>> PackageManagerHelper::GetUninstallCommand(const std::string& packageName)
{
    const std::int32_t manager = GetCurrentPackageManager();
    const bool debian = manager == AptGet || manager == Apt;
    // The format decides which rule applies: "Foo" is refused under Apt but accepted under Dnf,
    // because only rpm names may have capitals.
    if (manager == None || (debian ? !IsDebianPackageName(packageName) : !IsRpmPackageName(packageName)))
    {
        return std::nullopt;
    }
    // The program path is given without root_, which serves the lookup only. "-y" answers the
    // confirmation, so the command does not wait for input.
    return std::vector<std::string>{ProgramOf(manager), "-y", "remove", packageName};
}

bool PackageManagerHelper::IsDebianPackageName(std::string_view name)
{
    if (name.size() > kMaxNameLength)
    {
        return false;
    }
    const auto colon = name.find(':');
    // Without a colon the count is npos and the whole name is taken. "libc6:amd64" splits into
    // "libc6" and "amd64"; "libc6:" fails on the empty architecture, and a second colon fails in
    // the loop over it.
    const std::string_view package = name.substr(0, colon);
    if (package.size() < 2 || !IsLowerOrDigit(package.front()))
    {
        return false;
    }
    for (const char c : package)
    {
        if (!IsLowerOrDigit(c) && c != '+' && c != '-' && c != '.')
        {
            return false;
        }
    }
    if (colon == std::string_view::npos)
    {
        return true;
    }
    // Architecture names: lower case letters, digits and '-'.
    const std::string_view architecture = name.substr(colon + 1);
    if (architecture.empty() || !IsLowerOrDigit(architecture.front()))
    {
        return false;
    }
    for (const char c : architecture)
    {
        if (!IsLowerOrDigit(c) && c != '-')
        {
            return false;
        }
    }
    return true;
}

bool PackageManagerHelper::IsRpmPackageName(std::string_view name)
{
    // The empty test must precede front(), which is undefined for an empty view.
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '-' || name.front() == '.')
    {
        return false;
    }
    for (const char c : name)
    {
        if (!IsLetterOrDigit(c) && c != '-' && c != '.' && c != '_' && c != '+')
        {
            return false;
        }
    }
    return true;
}

}  // namespace qvclientbase
