#pragma once

#include "app/run_routine.h"

#include <QString>

namespace vexil {

class InstallEngine;
class ProductVersion;

// The launcher's file name, in version directories and in the installation
// directory.
extern const char kLauncherName[];  // "vexil"

// Extracts every package archive of the version (whose manifest is loaded)
// from the cache into its version directory, in manifest order, with an
// "rc_str_installStart" report per package; then writes manifest.xml, which
// makes the version intact, and places the version's launcher in the
// installation directory. False after "rc_str_installFailed" (-1) when an
// archive cannot be opened or extracted, or without a report when manifest.xml
// cannot be written; the version then stays not intact.
//
// The launcher is placed so that the installation never lacks one: the new
// copy is written under a temporary name beside the old launcher and renamed
// over it in one step. Only when that fails is it left as "<launcher>.pending"
// for the next start to apply. A version without a launcher keeps the one the
// installation has.
[[nodiscard]] bool installPackages(ProductVersion& version);

// Loads the version's entry library (after isIntact when no manifest was read
// yet) with the version directory as current directory and returns its entry
// function; prepends the version directory to PATH ("dir:PATH") once the
// function is found. The library then stays loaded for good. None (and the
// library unloaded again) when the library or the function is missing.
RunRoutine loadEntryFunction(ProductVersion& version);

// The entry function of the first intact version of the engine's list;
// later versions are never tried. None when no listed version is intact.
RunRoutine findRunnableEntry(InstallEngine& engine);

// False when the version's entry file is missing or mapped by any process
// (a product running from this version); true when it could be removed.
bool isEntryFileFree(const ProductVersion& version);

}  // namespace vexil
