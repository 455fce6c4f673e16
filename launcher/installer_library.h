#pragma once

#include "base/installer_interface.h"

namespace vexil {

// The installer library stored inside the executable. The launcher keeps the
// command line at start; the library is loaded on first need (a start the
// launcher does not claim, or the product asking for the connectivity check
// or for a text the launcher cannot answer), from a sealed anonymous memory
// file, so that the executable stays one file and no copy is left on disk.
// Loading is thread-safe and happens once; the library stays loaded.

// Kept for the library's attach call.
void keepCommandLine(int argc, char** argv);

// The loaded library's table, or null when it could not be loaded (a
// diagnostic line is printed once).
const VexilInstallerInterface* installerLibrary();

// The end of every start: when the installer library is loaded, stops its
// statistics sender; a sender still busy after its grace time ends the
// process at once with `result`. Returns `result`.
int32_t finishStart(int32_t result);

}  // namespace vexil
