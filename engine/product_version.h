#pragma once

#include "engine/manifest.h"

#include <QDir>
#include <QString>

namespace vexil {

class ProgressObserver;

// One product version inside an installation directory. Owned by whoever
// created it (the engine's version list, the launcher); the observer is not
// owned and must outlive the object. Used by one thread at a time.
class ProductVersion {
public:
    // An empty version text makes the installation directory itself the
    // version directory (a manifest beside the executable).
    ProductVersion(const QDir& installDir, const QString& version, ProgressObserver* observer);

    ProductVersion(const ProductVersion&) = delete;
    ProductVersion& operator=(const ProductVersion&) = delete;

    QDir installDir;
    QDir versionDir;
    ProgressObserver* observer;  // never null
    QString version;
    Manifest manifest;
};

}  // namespace vexil
