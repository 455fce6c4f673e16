#pragma once

#include <QString>

namespace vexil {

// Shared-library loading. A handle is opaque; null means "not loaded".
using LibraryHandle = void*;

// Loads the library at an absolute path, resolving every symbol now. On
// failure returns null and, when error is given, the loader's message.
LibraryHandle loadLibrary(const QString& path, QString* error = nullptr);

// The address of an exported function or null.
void* findLibrarySymbol(LibraryHandle library, const QString& name);

void unloadLibrary(LibraryHandle library);

}  // namespace vexil
