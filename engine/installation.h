#pragma once

#include <QDir>
#include <QString>

namespace vexil {

class BackgroundExtraction;
class PackageEntry;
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
// Leftovers of a killed extraction into the version directory are removed
// first, and the extracted files are on the disk before manifest.xml is
// written, so that a power cut never leaves an intact-looking version with
// missing bytes.
//
// With an extraction, the packages are those it extracts (or extracted) in
// the background: each package's report comes as before, then its result is
// waited for.
[[nodiscard]] bool installPackages(ProductVersion& version, BackgroundExtraction* extraction = nullptr);

// Extracts one package's archive from the cache into the directory; false
// (with a line on standard output or error) when it cannot be opened or
// extracted.
[[nodiscard]] bool extractPackage(const PackageEntry& package, const QDir& versionDir);

// Places the version's launcher in the installation directory so that the
// installation never lacks one: the new copy is written under a staging name
// ("<launcher>.new") and renamed over the old launcher in one step. Only when
// that fails is it left as "<launcher>.pending" for the next start to apply.
// A version without a launcher keeps the one the installation has.
void placeLauncher(const ProductVersion& version);

// True when the installation's launcher, or its pending file, is the
// version's launcher byte for byte (or the version carries none).
bool isLauncherPlaced(const ProductVersion& version);

// "<launcher>.new": where a launcher copy is staged.
QString launcherStagingPath(const QDir& installDir);

}  // namespace vexil
