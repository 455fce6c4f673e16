#pragma once

#include "engine/progress_observer.h"

#include <atomic>

namespace vexil {

class InstallEngine;

// Shared by uninstallProduct and its ticker thread for one call: counter is
// 0 while the removal runs, 1 once it is done, 2 once the ticker has ended.
struct RemovalTicker {
    ProgressObserver* observer = nullptr;
    std::atomic<int> counter{0};
};

// Reports (Removal, 0, "rc_str_uninstalling", 0.001, 0.002, ...) every 200 ms
// until counter leaves 0, then raises counter.
void removalTicker(RemovalTicker* state);

// Removes the product from this user's desktop while a ticker reports
// progress: what the installation directory holds of the product (the
// versions it lists or that hold a manifest, the launcher and its pending
// file, versions.ini, the icon, the package cache), then the directory itself
// when nothing else is left in it; the uninstall entry; the data directory;
// the URL protocol; the shortcuts. Files of the user that happen to lie in
// the installation directory are never touched. What cannot be removed stays;
// nothing is reported. Always true.
bool uninstallProduct(InstallEngine& engine);

// After an update: removes the intact versions of the installation directory
// that are neither the update's destination (and the version listed after it)
// nor in use by a running product, with the cached archives only they used,
// and forgets them in versions.ini. Directories that are not intact versions
// stay. Always true.
bool removeOldVersions(InstallEngine& engine);

}  // namespace vexil
