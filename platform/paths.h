#pragma once

#include <QFileInfo>
#include <QString>

namespace vexil {

// The running executable (from /proc/self/exe), by the path it was started
// from even when that file has been removed since.
QFileInfo ownExecutable();

// The per-user data folder: ~/.local/share/Norlake/vexil (not created here).
QString dataDirectory();

// The user's roaming data folder (~/.local/share); the default installation
// path is this folder followed by productFolderSuffix().
QString roamingDataFolder();

// "/vexil": appended to the folder the user chooses for the installation.
QString productFolderSuffix();

QString desktopFolder();
QString applicationsFolder();

// Bytes available to an unprivileged user on the file system that holds the
// directory, or -1 when it cannot be asked.
qint64 diskFreeBytes(const QString& directory);

}  // namespace vexil
