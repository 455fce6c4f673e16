#pragma once

#include "tools/pack/pack_plan.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace vexil::pack {

// Where things live in a server tree (the directory served at the product
// server's base URL; the installer's download path is that URL + "/vexil"):
//   vexil/pc/manifest/<version>.xml          the manifest of a version
//   vexil/pc/<name>/<name>_<version>.7z      a package archive
//   vexil/pc/v.js                            the update-check answer
// and beside the manifest and the answer their signatures ("<file>.sig").
QString manifestPath(const QString& version);
QString packagePath(const QString& name, const QString& version);
QString updateAnswerPath();

// The manifest document of a version: its packages with their MD5 and
// SHA-256 digests (lower-case hexadecimal, "hash" and "sha256") and their
// archive sizes ("size", bytes), then the entry library and function.
struct ManifestPackage {
    QString name;
    QString version;
    QByteArray md5;     // 16 bytes
    QByteArray sha256;  // 32 bytes
    qint64 size = 0;    // archive bytes; not written when 0
};
QByteArray manifestDocument(const QString& version, const QList<ManifestPackage>& packages,
                            const QString& entryFile, const QString& entryFunction);

struct PublishResult {
    QStringList written;       // paths inside the tree, in the order they were published
    QString announcedVersion;  // what the update check names after the run (may be an older, newer publication)
};

// Writes the packages, the manifest and (when asked) the update-check answer
// of a planned version into the tree, the manifest and the answer each with
// its signature made with `privateKeyPem` (an Ed25519 key in PEM form). Refuses a version whose manifest or
// package archives are already there unless the plan allows overwriting.
// Archives are made in a staging folder inside the tree and moved into place
// first; the manifest follows (its signature just before it), then the
// update-check answer (likewise), so a client never sees a manifest whose
// packages are missing. After a failure nothing of the
// version has been published (except for an overwrite interrupted half-way).
// `progress` receives one line per step.
[[nodiscard]] bool publish(const PackPlan& plan, const QString& sevenZip, const QByteArray& privateKeyPem,
                           PublishResult* result, QString* error,
                           const std::function<void(const QString&)>& progress);

// Writes a new Ed25519 key pair: the private key into `privateKeyFile` (mode
// 0600; an existing file is never replaced) and its public key line, the
// build setting of the installers, into `privateKeyFile` + ".pub".
[[nodiscard]] bool writeKeyPair(const QString& privateKeyFile, QByteArray* publicKeyText, QString* error);

// Reads a private key file and checks that it signs.
[[nodiscard]] bool readSigningKey(const QString& path, QByteArray* privateKeyPem, QString* error);

}  // namespace vexil::pack
