#pragma once

#include "engine/progress_observer.h"

#include <QDir>
#include <QSet>
#include <QString>
#include <atomic>
#include <memory>
#include <vector>

namespace vexil {

class InstallEngine;
class ProductVersion;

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
// progress, in an order that a run cut short at any point can finish by
// running again: first the desktop and menu entries and the URL protocol,
// then what the installation directory holds as the installation's own (the
// versions versions.ini lists, the ".cache" the installation made, the icon,
// versions.ini), the data directory with the package cache, the uninstall
// entry, and last the launcher and its pending file; then the directory
// itself when nothing else is left in it. Anything else in the directory (a
// folder of the user that happens to hold a manifest.xml, a ".cache" that
// was there before) is never touched. What cannot be removed stays; nothing
// is reported. Always true.
bool uninstallProduct(InstallEngine& engine);

// What an earlier run killed half-way left: stale lock files of the settings
// files the workflows write (their owner process is gone) and their
// half-saved copies, version directories being removed, a staged launcher or
// icon, the desktop database's temporary file.
void removeLeftovers(const QDir& installDir);

// The old versions an update would remove now, as removeOldVersions judges
// them. Owns the versions it made.
struct OldVersions {
    std::vector<ProductVersion*> removable;
    std::vector<std::unique_ptr<ProductVersion>> judged;
    QSet<QString> keptArchives;  // archives of the versions that stay
    bool unfinished = false;     // a removal cut short waits to be finished
};
OldVersions judgeOldVersions(InstallEngine& engine);

// After an update: removes the intact versions of the installation directory
// that are neither the update's destination (and the version listed after it)
// nor in use by a running product, with the cached archives only they used,
// and forgets them in versions.ini; first waits until what stays is on the
// disk. Directories that are not intact versions stay. Always true.
bool removeOldVersions(InstallEngine& engine);

}  // namespace vexil
