#pragma once

#include "engine/manifest.h"

#include <QString>

namespace vexil {

// The package cache: "<data directory>/packages/<name>/<version>.7z", shared by
// every version and every run. An archive there is absent, partial (only the
// ".partial" file exists), complete (it matches its digest) or stale.
QString archivePath(const PackageEntry& package);
QString partialPath(const PackageEntry& package);

// True when the cached archive exists and its MD5 equals the package's digest
// (and its SHA-256 the package's, when the manifest gives one). The file is
// digested in small blocks, never read whole.
[[nodiscard]] bool isCachedIntact(const PackageEntry& package);

}  // namespace vexil
