#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <vector>

namespace vexil {

class ProductVersion;

// One package archive of a version. Constructing an entry creates its cache
// directory, "packages/<name>" in the data directory (a failure to create it
// shows later, when the archive cannot be written).
class PackageEntry {
public:
    // hash (and sha256, when given) are hexadecimal text; characters that are
    // not hex digits are skipped.
    PackageEntry(const QString& name, const QString& version, const QString& hash,
                 const QString& sha256 = QString());

    QString name;
    QString version;
    QByteArray digest;  // the expected MD5 of the archive (16 bytes when the hash was well formed)
    QByteArray sha256;  // the expected SHA-256 ("sha256" attribute; empty in older manifests)
    qint64 size = 0;    // the archive's bytes ("size" attribute; 0 when not given: the server is asked)
    QDir cacheDir;
};

// The manifest fields of a version: all empty until a manifest was parsed.
struct Manifest {
    QByteArray rawBytes;                // the document as received or read, stored after installation
    std::vector<PackageEntry> packages; // document order = download and installation order
    QString entryFile;                  // relative to the version directory
    QString entryFunction;
};

// True when text can stand as one component of a path: not empty, not "." or
// "..", without "/", "\" or NUL. Package names and versions must be, since
// they become cache paths and URLs.
bool isPlainPathComponent(const QString& text);

// True when the relative file stays inside its base directory: not absolute
// and not leading out with "..", nor naming the directory itself.
bool staysInsideDirectory(const QString& relativeFile);

// The "downloadPath" of deploy.ini, by default the product server base URL
// followed by "/vexil": the base of manifests and package archives.
QString downloadBaseUrl();

// "<downloadPath>/pc/manifest/<version>.xml".
QString manifestUrl(const QString& downloadPath, const QString& version);

// Reads a manifest document. It is usable when the last Entry element names
// both a file and a function, every package name and version is a plain path
// component and the entry file stays inside the version directory. Usable:
// all four manifest fields of version are replaced and the result is true.
// Unusable: the fields stay as they were and the result is false.
[[nodiscard]] bool parseManifest(ProductVersion& version, const QByteArray& bytes);

// True when the version directory holds a usable "manifest.xml" whose entry
// file exists. Parses the stored manifest into version on the way.
[[nodiscard]] bool isIntact(ProductVersion& version);

}  // namespace vexil
