#pragma once

#include "base/run_routine.h"

namespace vexil {

class InstallEngine;
class ProductVersion;

// Loads the version's entry library (after isIntact when no manifest was read
// yet) with the version directory as current directory and returns its entry
// function; prepends the version directory to PATH ("dir:PATH") once the
// function is found. The library then stays loaded for good. None (and the
// library unloaded again) when the library or the function is missing.
RunRoutine loadEntryFunction(ProductVersion& version);

// The entry function of the first intact version of the engine's list whose
// entry library loads and has its function; a version that fails is passed
// over for the next intact one. None when no listed version gives one.
RunRoutine findRunnableEntry(InstallEngine& engine);

// False when the version's entry file is missing or mapped by any process
// (a product running from this version); true when it could be removed.
bool isEntryFileFree(const ProductVersion& version);

}  // namespace vexil
