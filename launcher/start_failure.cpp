/*
 * Turns the dynamic loader's error message into the text shown when the installer library will not
 * load. It distinguishes three cases: a library named without a path that is missing (with a
 * package hint when the table knows it), a message naming C or C++ runtime version symbols, and
 * anything else, which gets the general advice to download again.
 */
#include "launcher/start_failure.h"

#include <cstring>

namespace vexil {

namespace {

// The Debian and Ubuntu packages of the libraries a desktop normally has and
// the portable executable therefore does not carry.
const char* basePackageOf(const std::string& library)
{
    // Exact names only; a library missing from the table gets the text without a package hint.
    static const struct {
        const char* library;
        const char* package;
    } kBase[] = {
        {"libX11.so.6", "libx11-6"},           {"libxcb.so.1", "libxcb1"},
        {"libfontconfig.so.1", "libfontconfig1"}, {"libfreetype.so.6", "libfreetype6"},
        {"libglib-2.0.so.0", "libglib2.0-0"},  {"libgthread-2.0.so.0", "libglib2.0-0"},
        {"libz.so.1", "zlib1g"},               {"libstdc++.so.6", "libstdc++6"},
        {"libgcc_s.so.1", "libgcc-s1"},        {"libXau.so.6", "libxau6"},
        {"libXdmcp.so.6", "libxdmcp6"},        {"libpng16.so.16", "libpng16-16"},
        {"libexpat.so.1", "libexpat1"},
    };
    for (const auto& entry : kBase) {
        if (library == entry.library)
            return entry.package;
    }
    return nullptr;
}

}  // namespace

std::string installerLoadFailureText(const std::string& loaderMessage)
{
    static const char kNoFile[] = ": cannot open shared object file";
    const size_t noFile = loaderMessage.find(kNoFile);
    // A library asked for by name (a path is one of the executable's own).
    if (noFile != std::string::npos && loaderMessage.find('/') > noFile) {
        const std::string library = loaderMessage.substr(0, noFile);
        std::string text = "the installer cannot start because the library " + library +
                           " is missing on this system.\nInstall it with your system's package manager";
        if (const char* package = basePackageOf(library))
            text += std::string(" (on Debian and Ubuntu: sudo apt install ") + package + ")";
        return text + " and start vexil again.";
    }
    // Matched anywhere in the message, and only after the missing-library case.
    if (loaderMessage.find("GLIBC_") != std::string::npos || loaderMessage.find("GLIBCXX_") != std::string::npos)
        return "the installer cannot start because this system's C or C++ library is older than it needs (" +
               loaderMessage + ").\nUse a newer system, or download the installer again from the product's web site.";
    return "the installer cannot start (" + loaderMessage +
           ").\nDownload the installer again from the product's web site and start it again.";
}

}  // namespace vexil
