#pragma once

#include <string>
#include <vector>

namespace vexil {

// The runtime a portable build packs into its executable: the shared
// libraries (and Qt plugins) the installer library needs beyond a desktop's
// base, as a zstd-compressed tar whose first member, "runtime.list", names
// every file with its size, the libraries in the order they are loaded:
//
//   lib <size> lib/libQt5Core.so.5
//   file <size> plugins/platforms/libqxcb.so
//
// It is unpacked on first need into a folder of the user's cache named by
// the archive's digest and used from there by absolute path: the libraries
// are loaded one by one, each after those it needs, so that the loader finds
// them already loaded by name and no search path or environment variable is
// set. Runs in the launcher, before any other library is loaded (C and C++
// runtimes, statically linked zstd).

struct RuntimeFile {
    bool library = false;
    unsigned long long size = 0;
    std::string name;  // relative to the runtime folder
};

// "runtime.list" read; false (with a reason) when it is not well formed.
bool parseRuntimeList(const std::string& text, std::vector<RuntimeFile>* files, std::string* error);

// The cache folder for runtimes: $XDG_CACHE_HOME (when absolute, else
// $HOME/.cache) + "/Norlake/vexil". Empty when neither is usable.
std::string runtimeCacheRoot();

// Makes sure "<cacheRoot>/runtime-<digest>" holds the archive's files, whole:
// an intact folder is used as it is; a missing one is unpacked into a
// temporary folder beside it and renamed into place, so the name never shows
// a partial runtime; a damaged one (a file missing, of another size, or not
// ours) is moved aside and unpacked again, as is any folder when `redo` is
// set. Processes that need the same runtime at once wait for each other (a
// lock file beside the folders): one unpacks, the others reuse its result.
// Answers the folder's path; false with the reason in `error`.
bool preparePackedRuntime(const unsigned char* begin, const unsigned char* end, const std::string& digest,
                          const std::string& cacheRoot, bool redo, std::string* folder, std::string* error);

// Loads the libraries of a prepared runtime folder in the listed order
// (RTLD_NOW, local symbols); they stay loaded. False at the first library that
// does not load, with the loader's message in `error`.
bool loadPackedRuntime(const std::string& folder, std::string* error);

}  // namespace vexil
