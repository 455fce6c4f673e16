#pragma once

#include <fstream>
#include <string>

namespace vexil::test {

// The value of a "<field>: <n> kB" line of /proc/self/status (VmRSS, VmSize,
// ...) in KiB; -1 when the line is missing.
inline long ownStatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ':';
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

}  // namespace vexil::test
