#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace vexil::pack {

// A folder of the product directory that forms a package of its own.
struct PackageMapping {
    QString name;    // package name
    QString folder;  // relative to the product directory
};

// What the publisher asked for, as given on the command line.
struct PackRequest {
    QString productDir;
    QString version;
    QString treeDir;
    QString entryFile;      // relative to the product directory
    QString entryFunction;
    QString mainPackage = QStringLiteral("core");
    QList<PackageMapping> mappings;
    bool overwrite = false;  // replace an already published version
    bool announce = true;    // let the update check name this version when it is the newest
};

// One package archive to write: its name, its version and the relative paths
// (files, and directories that are empty) that it holds.
struct PackagePlan {
    QString name;
    QString version;
    QStringList entries;
};

// A checked request: absolute directories, the entry, and every file of the
// product assigned to exactly one package, main package first.
struct PackPlan {
    QString productDir;  // canonical
    QString treeDir;     // absolute, clean
    QString version;
    QString entryFile;   // clean, relative
    QString entryFunction;
    QList<PackagePlan> packages;
    QStringList warnings;
    bool overwrite = false;
    bool announce = true;
};

// Checks the request and assigns the product's files to packages. Nothing is
// written. On failure answers false with a message for the publisher; `plan`
// is then unspecified.
[[nodiscard]] bool planPackages(const PackRequest& request, PackPlan* plan, QString* error);

// Package names go into URLs, into file names on the server and into the
// cache folder on every user's machine, so only plain names are accepted.
bool isValidPackageName(const QString& name);

}  // namespace vexil::pack
