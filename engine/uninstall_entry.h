#pragma once

#include <QString>
#include <QVariantMap>

namespace vexil {

// The product's entry in the user's list of installed programs: the group
// CurrentVersion/Uninstall/vexil of the settings "Microsoft"/"Windows".

// The program of the entry: the first token of its UninstallString, and only
// when that file exists; empty otherwise.
QString registeredUninstaller();

// The "DisplayVersion" of the entry; empty when there is none.
QString registeredDisplayVersion();

// Sets the given values of the entry; the entry's other values stay.
void writeUninstallEntry(const QVariantMap& values);

// Removes the whole entry.
void removeUninstallEntry();

}  // namespace vexil
