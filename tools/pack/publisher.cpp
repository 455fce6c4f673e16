/*
 * Writes a planned version into the server tree and makes and checks the key used to sign it.
 * publish locks the tree and refuses an already published version unless overwriting is allowed.
 * It builds every archive in a staging folder inside the tree, then moves the archives into place,
 * then writes the signed manifest. Last comes the signed update-check answer, and only when it
 * would not name an older version than the current one. Writing and the existence check take their
 * paths from manifestPath, packagePath and updateAnswerPath, so both look at the same places.
 * writeKeyPair and readSigningKey produce and load the PEM key that publish signs with.
 */
#include "tools/pack/publisher.h"

#include "net/release_signature.h"
#include "tools/pack/seven_zip.h"
#include "tools/pack/version_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexil::pack {

namespace {

// Prefix of every path inside the tree.
const QString kProductFolder = QStringLiteral("vexil/pc");

// An archive built in staging, its manifest record with digests filled in, and its path relative
// to the tree.
struct BuiltPackage {
    ManifestPackage manifest;
    QString stagedFile;
    QString target;  // inside the tree
};

// Reads the file once in 1 MiB blocks, feeding both hashes from the same block.
bool fileDigests(const QString& path, ManifestPackage* package, QString* error)
{
    QFile file(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QByteArray block;
    // read returns empty both at the end and on failure, so the error is checked after the loop to
    // tell the two apart.
    while (!(block = file.read(1 << 20)).isEmpty()) {
        md5.addData(block);
        sha256.addData(block);
    }
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    package->md5 = md5.result();
    package->sha256 = sha256.result();
    package->size = file.size();
    return true;
}

bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error)
{
    // QSaveFile writes to a temporary file and renames it over `path` on commit, so a reader sees
    // either the old file or the whole new one.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// The signature goes first: a client that sees the new file finds its signature.
bool writeSigned(const QString& path, const QByteArray& bytes, const QByteArray& privateKeyPem, SignedKind kind,
                 const QString& version, QString* error)
{
    QByteArray signature;
    if (!signRelease(privateKeyPem, kind, version, bytes, &signature, error))
        return false;
    // The data file is written only after its signature has been written.
    return writeAtomically(path + QStringLiteral(".sig"), signature, error) && writeAtomically(path, bytes, error);
}

// Moves a staged file into place; rename() replaces an existing file in one step.
bool moveIntoPlace(const QString& staged, const QString& target, QString* error)
{
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(target);
        return false;
    }
    // std::rename is used because QFile::rename refuses an existing target, which an overwrite
    // needs. The staging folder lies inside the tree, so source and target normally share a file
    // system, as rename requires.
    if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0) {
        *error = QStringLiteral("cannot move the archive to %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// The version the update check names now; empty when there is none.
QString currentAnnouncement(const QString& answerFile)
{
    // A missing or unreadable answer counts as no announcement, so any version may then be
    // announced.
    QFile file(answerFile);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Malformed JSON or a missing key yields an empty string, which fails the version check.
    const QString version = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("updateInfo")).toString();
    return isWellFormedVersion(version) ? version : QString();
}

bool refuseExisting(const PackPlan& plan, QString* error)
{
    if (plan.overwrite)
        return true;
    QStringList existing;
    // Every existing path is collected, so the message names them all at once.
    if (QFileInfo::exists(plan.treeDir + QLatin1Char('/') + manifestPath(plan.version)))
        existing.append(manifestPath(plan.version));
    for (const PackagePlan& package : plan.packages) {
        const QString path = packagePath(package.name, package.version);
        if (QFileInfo::exists(plan.treeDir + QLatin1Char('/') + path))
            existing.append(path);
    }
    if (existing.isEmpty())
        return true;
    *error = QStringLiteral("version %1 is already published in %2 (%3); pass --overwrite to replace it")
                 .arg(plan.version, QDir::toNativeSeparators(plan.treeDir), existing.join(QStringLiteral(", ")));
    return false;
}

}  // namespace

bool writeKeyPair(const QString& privateKeyFile, QByteArray* publicKeyText, QString* error)
{
    PublisherKeyPair pair;
    if (!generatePublisherKey(&pair, error))
        return false;
    QFile file(privateKeyFile);
    // Never over an existing key; readable by its owner alone before a byte of it is written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error = QFileInfo::exists(privateKeyFile)
                     ? QStringLiteral("%1 exists already; a key is never replaced").arg(privateKeyFile)
                     : QStringLiteral("cannot create %1: %2").arg(privateKeyFile, file.errorString());
        return false;
    }
    if (file.write(pair.privatePem) != pair.privatePem.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(privateKeyFile, file.errorString());
        // The partial key is removed, so a retry is not blocked by NewOnly.
        file.remove();
        return false;
    }
    file.close();
    *publicKeyText = pair.publicKeyText;
    return writeAtomically(privateKeyFile + QStringLiteral(".pub"), pair.publicKeyText + '\n', error);
}

bool readSigningKey(const QString& path, QByteArray* privateKeyPem, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the signing key %1: %2").arg(path, file.errorString());
        return false;
    }
    *privateKeyPem = file.read(64 * 1024);
    QByteArray publicKey;
    QString reason;
    if (!publicKeyOf(*privateKeyPem, &publicKey, &reason)) {
        *error = QStringLiteral("%1 is not a signing key made by vexil-pack keygen (%2)").arg(path, reason);
        return false;
    }
    return true;
}

QString manifestPath(const QString& version)
{
    // Example: version "1.0.2" gives "vexil/pc/manifest/1.0.2.xml".
    return QStringLiteral("%1/manifest/%2.xml").arg(kProductFolder, version);
}

QString packagePath(const QString& name, const QString& version)
{
    return QStringLiteral("%1/%2/%2_%3.7z").arg(kProductFolder, name, version);
}

QString updateAnswerPath()
{
    return kProductFolder + QStringLiteral("/v.js");
}

QByteArray manifestDocument(const QString& version, const QList<ManifestPackage>& packages,
                            const QString& entryFile, const QString& entryFunction)
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("Manifest"));
    xml.writeAttribute(QStringLiteral("product"), QStringLiteral("vexil"));
    xml.writeAttribute(QStringLiteral("version"), version);
    for (const ManifestPackage& package : packages) {
        xml.writeEmptyElement(QStringLiteral("Package"));
        xml.writeAttribute(QStringLiteral("name"), package.name);
        xml.writeAttribute(QStringLiteral("version"), package.version);
        xml.writeAttribute(QStringLiteral("hash"), QString::fromLatin1(package.md5.toHex()));
        xml.writeAttribute(QStringLiteral("sha256"), QString::fromLatin1(package.sha256.toHex()));
        // A size of 0 is left out of the manifest.
        if (package.size > 0)
            xml.writeAttribute(QStringLiteral("size"), QString::number(package.size));
    }
    xml.writeEmptyElement(QStringLiteral("Entry"));
    xml.writeAttribute(QStringLiteral("file"), entryFile);
    xml.writeAttribute(QStringLiteral("function"), entryFunction);
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

bool publish(const PackPlan& plan, const QString& sevenZip, const QByteArray& privateKeyPem, PublishResult* result,
             QString* error, const std::function<void(const QString&)>& progress)
{
    if (!QDir().mkpath(plan.treeDir)) {
        *error = QStringLiteral("cannot create the server tree %1").arg(QDir::toNativeSeparators(plan.treeDir));
        return false;
    }
    // Two runs on one tree would race for the update-check answer.
    QLockFile lock(plan.treeDir + QStringLiteral("/.vexil-pack.lock"));
    // Waits up to 10 seconds. The lock is released when `lock` goes out of scope, on every return.
    if (!lock.tryLock(10000)) {
        *error = QStringLiteral("another vexil-pack is writing to %1").arg(QDir::toNativeSeparators(plan.treeDir));
        return false;
    }
    // Checked only under the lock, so two runs cannot both pass the check and then publish the
    // same version.
    if (!refuseExisting(plan, error))
        return false;

    // QTemporaryDir deletes the folder and whatever is left in it when it goes out of scope.
    QTemporaryDir staging(plan.treeDir + QStringLiteral("/.vexil-pack-XXXXXX"));
    if (!staging.isValid()) {
        *error = QStringLiteral("cannot create a staging folder in %1: %2").arg(plan.treeDir, staging.errorString());
        return false;
    }

    QList<BuiltPackage> built;
    // All archives are built before any is moved, so a failing 7zz or digest leaves the published
    // paths untouched.
    for (const PackagePlan& package : plan.packages) {
        progress(QStringLiteral("packing %1 %2 (%3 entries)").arg(package.name, package.version).arg(package.entries.size()));
        BuiltPackage item;
        item.manifest = {package.name, package.version, {}, {}};
        // Staged names do not collide: planning refused package names that differ only in letter
        // case.
        item.stagedFile = staging.filePath(QStringLiteral("%1_%2.7z").arg(package.name, package.version));
        item.target = packagePath(package.name, package.version);
        if (!createArchive(sevenZip, plan.productDir, package.entries, item.stagedFile, error)
            || !fileDigests(item.stagedFile, &item.manifest, error))
            return false;
        built.append(item);
    }

    QList<ManifestPackage> manifestPackages;
    for (const BuiltPackage& item : built) {
        if (!moveIntoPlace(item.stagedFile, plan.treeDir + QLatin1Char('/') + item.target, error))
            return false;
        result->written.append(item.target);
        manifestPackages.append(item.manifest);
        progress(QStringLiteral("published %1 (MD5 %2)").arg(item.target, QString::fromLatin1(item.manifest.md5.toHex())));
    }

    // Packages are listed in plan order, the main package first when it has one.
    const QByteArray manifest = manifestDocument(plan.version, manifestPackages, plan.entryFile, plan.entryFunction);
    if (!writeSigned(plan.treeDir + QLatin1Char('/') + manifestPath(plan.version), manifest, privateKeyPem,
                     SignedKind::Manifest, plan.version, error))
        return false;
    result->written.append(manifestPath(plan.version));
    progress(QStringLiteral("published %1").arg(manifestPath(plan.version)));

    const QString answerFile = plan.treeDir + QLatin1Char('/') + updateAnswerPath();
    // The current announcement is reported even when this run does not replace it.
    const QString current = currentAnnouncement(answerFile);
    result->announcedVersion = current;
    // Uses >= so that republishing the same version rewrites the answer, while an older version
    // never displaces a newer one. Example: with 1.2.0 announced, publishing 1.1.5 leaves the
    // answer alone and announcedVersion stays 1.2.0.
    if (plan.announce && (current.isEmpty() || compareVersionNumbers(plan.version, current) >= 0)) {
        QJsonObject answer;
        answer.insert(QStringLiteral("updateInfo"), plan.version);
        if (!writeSigned(answerFile, QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n', privateKeyPem,
                         SignedKind::UpdateAnswer, plan.version, error))
            return false;
        result->written.append(updateAnswerPath());
        result->announcedVersion = plan.version;
    }
    return true;
}

}  // namespace vexil::pack
