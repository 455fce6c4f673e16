#include "engine/manifest.h"

#include "base/deploy_settings.h"
#include "base/rules.h"
#include "engine/product_version.h"
#include "engine/progress_observer.h"
#include "platform/paths.h"
#include "vexil_config.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace vexil {

namespace {

// What the walk over a manifest document found.
struct ManifestContent {
    std::vector<PackageEntry> packages;
    QString entryFile;
    QString entryFunction;
    bool unsafeName = false;
};

// The "size" attribute: decimal digits only, more than 0; anything else
// counts as not given.
qint64 archiveSize(const QStringRef& text)
{
    if (text.isEmpty() || text.size() > 18)
        return 0;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    return text.toLongLong();
}

void readPackage(const QXmlStreamAttributes& attributes, ManifestContent& content)
{
    const QString name = attributes.value(QLatin1String("name")).toString();
    const QString version = attributes.value(QLatin1String("version")).toString();
    const QString hash = attributes.value(QLatin1String("hash")).toString();
    if (name.isEmpty() || version.isEmpty() || hash.isEmpty())
        return;  // incomplete elements are skipped without a message
    // Names become directories, archive files, URLs and messages: one that
    // could step into another directory makes the whole manifest unusable.
    if (!isPlainPathComponent(name) || !isPlainPathComponent(version)) {
        content.unsafeName = true;
        return;
    }
    content.packages.emplace_back(name, version, hash, attributes.value(QLatin1String("sha256")).toString());
    content.packages.back().size = archiveSize(attributes.value(QLatin1String("size")));
}

ManifestContent walkManifest(const QByteArray& bytes)
{
    ManifestContent content;
    QXmlStreamReader reader(bytes);
    // A syntax error ends the walk; what was found before it counts.
    while (!reader.atEnd() && !content.unsafeName) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        if (name == QLatin1String("Package")) {
            readPackage(reader.attributes(), content);
        } else if (name == QLatin1String("Entry")) {
            // Every Entry overwrites both values; the last one decides.
            content.entryFile = reader.attributes().value(QLatin1String("file")).toString();
            content.entryFunction = reader.attributes().value(QLatin1String("function")).toString();
        }
    }
    return content;
}

}  // namespace

PackageEntry::PackageEntry(const QString& name, const QString& version, const QString& hash, const QString& sha256)
    : name(name), version(version), digest(QByteArray::fromHex(hash.toUtf8())), sha256(QByteArray::fromHex(sha256.toUtf8()))
{
    const QString path = dataDirectory() + QStringLiteral("/packages/") + name;
    QDir().mkpath(path);
    cacheDir = QDir(path);
}

bool isPlainPathComponent(const QString& text)
{
    return isPlainPathComponent(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                    static_cast<size_t>(text.size())));
}

bool staysInsideDirectory(const QString& relativeFile)
{
    if (relativeFile.isEmpty() || relativeFile.contains(QChar(0)) || QDir::isAbsolutePath(relativeFile))
        return false;
    const QString cleaned = QDir::cleanPath(relativeFile);
    // "." is the version directory itself: it exists, yet names no entry file.
    return cleaned != QLatin1String(".") && cleaned != QLatin1String("..")
           && !cleaned.startsWith(QLatin1String("../"));
}

QString downloadBaseUrl()
{
    return deploySetting(QStringLiteral("downloadPath"),
                         QString::fromUtf8(config::kServerBaseUrl) + QStringLiteral("/vexil"));
}

QString manifestUrl(const QString& downloadPath, const QString& version)
{
    return QStringLiteral("%1/pc/manifest/%2.xml").arg(downloadPath, version);
}

bool parseManifest(ProductVersion& version, const QByteArray& bytes)
{
    ManifestContent content = walkManifest(bytes);
    if (content.unsafeName || content.entryFile.isEmpty() || content.entryFunction.isEmpty())
        return false;
    // The entry file is loaded as a library later: it must lie in the version directory.
    if (!staysInsideDirectory(content.entryFile))
        return false;
    version.manifest.rawBytes = bytes;
    version.manifest.packages = std::move(content.packages);
    version.manifest.entryFile = content.entryFile;
    version.manifest.entryFunction = content.entryFunction;
    return true;
}

bool isIntact(ProductVersion& version)
{
    if (!version.versionDir.exists())
        return false;
    QFile file(version.versionDir.filePath(QStringLiteral("manifest.xml")));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    file.close();
    if (!parseManifest(version, bytes))
        return false;
    return QFileInfo::exists(version.versionDir.filePath(version.manifest.entryFile));
}

}  // namespace vexil
