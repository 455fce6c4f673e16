#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexil::fuzz {

// Points HOME, the XDG folders and TMPDIR at a temporary directory of this
// process, so that nothing a target does reaches the real home. Called once.
void enterTemporaryHome();

// A new empty directory for one input, below the temporary home.
QString freshDirectory();

// Removes the directories made for inputs so far.
void clearDirectories();

void writeFile(const QString& path, const QByteArray& bytes);

inline QByteArray bytesOf(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

inline std::string local(const QString& path)
{
    return path.toLocal8Bit().toStdString();
}

// A property that does not hold is a finding: say which and stop, so that
// libFuzzer keeps the input.
[[noreturn]] inline void propertyFailed(const char* what, const std::string& detail = std::string())
{
    std::fprintf(stderr, "property failed: %s %s\n", what, detail.c_str());
    std::abort();
}

#define FUZZ_REQUIRE(condition, detail)                 \
    do {                                                \
        if (!(condition))                               \
            ::vexil::fuzz::propertyFailed(#condition, detail); \
    } while (false)

}  // namespace vexil::fuzz
