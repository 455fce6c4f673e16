#pragma once

#include <string>

namespace vexil {

// Shared libraries as the launcher loads them, without Qt: the product's
// entry library, and the installer library stored inside the executable.
// Handles are opaque; a library stays loaded unless closed.

// Loads a library file with every symbol bound at load time. Null on
// failure, with the loader's message in `error` when given.
void* openLaunchLibrary(const std::string& path, std::string* error);
void* launchLibrarySymbol(void* library, const std::string& name);
void closeLaunchLibrary(void* library);

// Loads a library whose image lies in this executable's own read-only data
// (between `begin` and `end`), without writing it anywhere on disk. `name`
// names it in the process's maps. Null on failure, with a message.
void* openStoredLibrary(const unsigned char* begin, const unsigned char* end, const char* name, std::string* error);

}  // namespace vexil
