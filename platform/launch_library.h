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

// Loads a library whose image lies in memory, normally in this executable's
// own read-only data (between `begin` and `end`), without leaving a copy on
// disk: from an anonymous memory file, or where the system forbids code there,
// from an unnamed temporary file beside the executable or in the temporary
// folder. `name` names it in the process's maps. Null on failure, with the
// memory file's reason.
void* openStoredLibrary(const unsigned char* begin, const unsigned char* end, const char* name, std::string* error);

// The same from an unnamed temporary file in `directory` only.
void* openStoredLibraryIn(const std::string& directory, const unsigned char* begin, const unsigned char* end,
                          std::string* error);

}  // namespace vexil
