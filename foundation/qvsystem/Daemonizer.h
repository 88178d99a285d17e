#pragma once

// Detaches the process from its terminal and moves it into the directory it
// runs from. Failures cannot be logged (the logger may not run yet): they
// print one line on the standard error stream and end the process with
// status 1.

#include <string>

namespace qvsystem
{

class Daemonizer
{
public:
    // `directory`: the directory to change into (UTF-8); empty means the
    // executable's directory could not be found.
    Daemonizer(std::string directory, bool detach, std::string nullDevice = "/dev/null");
    virtual ~Daemonizer();

    // Returns only in the process that goes on: with detach, the grandchild
    // in a new session, its standard streams on the null device; every
    // intermediate parent ends with status 0.
    void Daemonize();

private:
    [[noreturn]] static void Fail(const char* message);

    const std::string directory_;
    const bool detach_;
    const std::string nullDevice_;
};

}  // namespace qvsystem
