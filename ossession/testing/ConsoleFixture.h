#pragma once

// A console of files in a temporary folder: the active-VT file as the
// kernel writes it ("tty<n>\n"), a framebuffer device holding the screen
// information record that FBIOGET_VSCREENINFO would return, an empty
// /proc and an empty X socket folder. It points the session sources at them
// while it lives. Like the kernel's, its changes show whole to a reader:
// each is written aside and renamed into place.
//
// A session manager lives on for a moment after its last user let go (its
// worker holds it while it works off its queue), and until it is gone
// every start gets that one, with the sources of the console it was made
// with. So a console is set up only once whatever ran on the one before it
// is gone, however long a busy machine keeps the worker from letting go.

#include <linux/fb.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "foundation/qvdbus/SystemBus.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/testing/WaitFor.h"

namespace qvossessiontest
{

class ConsoleFixture
{
public:
    ConsoleFixture()
        : m_dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-console-%%%%-%%%%"))
    {
        if (!WaitFor([] { return LastInUse().expired(); }))
        {
            throw std::runtime_error("what ran on an earlier console (a session manager) is still there");
        }
        LastInUse() = m_inUse;
        boost::filesystem::create_directories(m_dir / "proc");
        boost::filesystem::create_directories(m_dir / "x11-unix");
        SetActiveVT("tty1\n");
        SetDepth(32);
        qvossession::SessionSourceOptions options;
        options.activeTtyFile = Path("active");
        options.consoleDevice = Path("console");
        options.ttyDevicePrefix = Path("tty");
        options.framebufferDevice = Path("fb0");
        Apply(options);
    }
    ~ConsoleFixture()
    {
        qvossession::SetSessionSourceOptions({});
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_dir, ignored);
    }
    ConsoleFixture(const ConsoleFixture&) = delete;
    ConsoleFixture& operator=(const ConsoleFixture&) = delete;

    // Further options on top of the console files.
    void Apply(qvossession::SessionSourceOptions options)
    {
        options.activeTtyFile = Path("active");
        options.consoleDevice = Path("console");
        options.ttyDevicePrefix = Path("tty");
        options.framebufferDevice = Path("fb0");
        // Whatever reads the device holds the console's mark.
        options.framebufferDepth = [inUse = m_inUse](const std::string& path) { return ReadDepthRecord(path); };
        options.procRoot = Path("proc");
        // Never the machine's folder: X servers of other tests come and go.
        options.xSocketFolder = Path("x11-unix");
        if (!options.systemBus)
        {
            // No bus at all unless the test brings one: never the machine's.
            options.systemBus = []() { return std::shared_ptr<qvdbus::SystemBus>(); };
        }
        qvossession::SetSessionSourceOptions(std::move(options));
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    void SetActiveVT(const std::string& content)
    {
        std::ofstream(Path("active.new"), std::ios::trunc) << content;
        boost::filesystem::rename(Path("active.new"), Path("active"));
    }
    void RemoveActiveVT() { boost::filesystem::remove(Path("active")); }

    // The device as it appears, or with its mode changed.
    void SetDepth(int bitsPerPixel)
    {
        {
            std::ofstream file(Path("fb0.new"), std::ios::binary | std::ios::trunc);
            WriteRecord(file, bitsPerPixel);
        }
        boost::filesystem::rename(Path("fb0.new"), Path("fb0"));
    }
    // The mode changed by a program that had the device open for writing:
    // the same file, the record overwritten in place (not truncated first,
    // so a reader never sees it empty).
    void OverwriteDepth(int bitsPerPixel)
    {
        std::fstream file(Path("fb0"), std::ios::binary | std::ios::in | std::ios::out);
        WriteRecord(file, bitsPerPixel);
    }
    void RemoveFramebuffer() { boost::filesystem::remove(Path("fb0")); }

    // A process of the fake /proc with this environment.
    void AddProcess(int pid, const std::string& environ)
    {
        const auto dir = boost::filesystem::path(Path("proc")) / std::to_string(pid);
        boost::filesystem::create_directories(dir);
        std::ofstream(dir / "environ", std::ios::binary | std::ios::trunc) << environ;
        // A running process's ids as the kernel shows them.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status", std::ios::binary);
        if (status)
        {
            std::ofstream(dir / "status", std::ios::binary | std::ios::trunc) << status.rdbuf();
        }
    }

private:
    static void WriteRecord(std::ostream& file, int bitsPerPixel)
    {
        fb_var_screeninfo info{};
        info.xres = info.xres_virtual = 1024;
        info.yres = info.yres_virtual = 768;
        info.bits_per_pixel = static_cast<std::uint32_t>(bitsPerPixel);
        file.write(reinterpret_cast<const char*>(&info), sizeof info);
    }

    static std::optional<int> ReadDepthRecord(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        fb_var_screeninfo info{};
        if (!file.read(reinterpret_cast<char*>(&info), sizeof info))
        {
            return std::nullopt;
        }
        return static_cast<int>(info.bits_per_pixel);
    }

    static std::weak_ptr<const int>& LastInUse()
    {
        static std::weak_ptr<const int> last;
        return last;
    }

    boost::filesystem::path m_dir;
    // Held by what runs on this console's options (the session manager's
    // framebuffer observer among them) for as long as it runs.
    const std::shared_ptr<const int> m_inUse = std::make_shared<const int>(0);
};

}  // namespace qvossessiontest
