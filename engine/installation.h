#pragma once

#include <QString>

namespace vexil {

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

}  // namespace vexil
