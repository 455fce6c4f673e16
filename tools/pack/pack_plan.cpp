/*
 * Checks a publish request and turns it into a plan that gives every product file to exactly one
 * package, writing nothing. planPackages runs its checks in a fixed order: version, product
 * directory, entry library and function, server tree, package mappings. It stops at the first
 * failure and leaves a message in `error`. It then lists the product and gives each entry to the
 * mapping whose folder holds it, or else to the main package. The helpers work on clean relative
 * paths compared with isInside. Warnings, unlike errors, still let the plan succeed.
 */
#include "tools/pack/pack_plan.h"

#include "tools/pack/version_text.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

namespace vexil::pack {

namespace {

// The name of the launcher that every version should carry at its top level.
const QString kLauncherName = QStringLiteral("vexil");

// Makes a path given relative to the product directory clean; empty when it
// is absolute or leaves the directory.
QString cleanRelativePath(const QString& path)
{
    // Absolute paths are refused before cleaning, so "/x" can never pass as relative.
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return QString();
    const QString clean = QDir::cleanPath(path);
    // "." would name the product directory itself, and ".." or a "../" prefix leaves it. For
    // example "a/../b" cleans to "b" and is kept, while "a/../../b" cleans to "../b" and is
    // refused.
    if (clean == QLatin1String(".") || clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
        return QString();
    return clean;
}

// Compares whole path components: folder "lib" holds "lib" and "lib/x.so" but not "library/x.so",
// because the folder must be followed by a slash. Both arguments must already be in the same clean
// form.
bool isInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// The canonical form of a path that may not exist yet: its nearest existing
// ancestor made canonical, with the missing rest appended.
QString canonicalOrPlanned(const QString& path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    // Walks up one component at a time to the nearest existing ancestor. For example, with only
    // "/srv/tree" existing, "/srv/tree/new/dir" gives rest "/new/dir", appended to the canonical
    // "/srv/tree", so links in the existing part are resolved.
    while (!QFileInfo::exists(existing)) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        // When no ancestor below the root exists, it falls back to the clean absolute path without
        // resolving links.
        if (slash <= 0)
            return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        rest = existing.mid(slash) + rest;
        existing = existing.left(slash);
    }
    return QFileInfo(existing).canonicalFilePath() + rest;
}

bool checkVersion(const QString& version, QString* error)
{
    if (isWellFormedVersion(version))
        return true;
    *error = QStringLiteral("bad version text \"%1\": a version is three numbers joined by dots, such as 1.0.2").arg(version);
    if (version.count(QLatin1Char('.')) > 2)
        *error += QStringLiteral(" (installers would cut \"%1\" to its first three parts)").arg(version);
    return false;
}

bool checkEntry(const QString& productDir, const QString& entryFile, const QString& entryFunction,
                QString* cleanEntry, QString* error)
{
    // \A and \z anchor the whole text, so a trailing newline cannot slip through. The empty text
    // fails this pattern too, which is why it gets its own message below.
    static const QRegularExpression identifier(QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_]*\\z"));
    if (entryFile.isEmpty()) {
        *error = QStringLiteral("no entry library given (--entry FILE, relative to the product directory)");
        return false;
    }
    *cleanEntry = cleanRelativePath(entryFile);
    if (cleanEntry->isEmpty()) {
        *error = QStringLiteral("entry library \"%1\" must be a path inside the product directory").arg(entryFile);
        return false;
    }
    // Checked against the canonical product directory; isFile follows links, so a link to a file
    // is accepted as an entry.
    const QFileInfo info(productDir + QLatin1Char('/') + *cleanEntry);
    if (!info.isFile()) {
        *error = QStringLiteral("entry library \"%1\" is missing from the product directory %2")
                     .arg(*cleanEntry, QDir::toNativeSeparators(productDir));
        return false;
    }
    if (!identifier.match(entryFunction).hasMatch()) {
        *error = entryFunction.isEmpty()
                     ? QStringLiteral("no entry function given (--function NAME)")
                     : QStringLiteral("entry function \"%1\" is not a valid exported name").arg(entryFunction);
        return false;
    }
    return true;
}

// Checks names and folders of the packages, and that no two of them clash.
bool checkPackages(const PackRequest& request, const QString& productDir, QList<PackageMapping>* mappings,
                   QString* error)
{
    // The main package's name is seeded first, so no mapping can reuse it.
    QStringList names{request.mainPackage};
    if (!isValidPackageName(request.mainPackage)) {
        *error = QStringLiteral("bad package name \"%1\": use letters, digits, \"_\" and \"-\"").arg(request.mainPackage);
        return false;
    }
    for (const PackageMapping& mapping : request.mappings) {
        if (!isValidPackageName(mapping.name)) {
            *error = QStringLiteral("bad package name \"%1\": use letters, digits, \"_\" and \"-\"").arg(mapping.name);
            return false;
        }
        for (const QString& other : names) {
            // A case-insensitive compare catches both exact duplicates and names like "Data" and
            // "data"; the message tells the two cases apart.
            if (other.compare(mapping.name, Qt::CaseInsensitive) == 0) {
                *error = other == mapping.name
                             ? QStringLiteral("package name \"%1\" is used twice").arg(mapping.name)
                             : QStringLiteral("package names \"%1\" and \"%2\" differ only in letter case")
                                   .arg(other, mapping.name);
                return false;
            }
        }
        names.append(mapping.name);

        const QString folder = cleanRelativePath(mapping.folder);
        if (folder.isEmpty()) {
            *error = QStringLiteral("folder \"%1\" of package \"%2\" must be a folder inside the product directory")
                         .arg(mapping.folder, mapping.name);
            return false;
        }
        const QFileInfo info(productDir + QLatin1Char('/') + folder);
        // isDir follows links, so links to folders are refused explicitly.
        if (!info.isDir() || info.isSymLink()) {
            *error = QStringLiteral("folder \"%1\" of package \"%2\" is not a folder of the product directory")
                         .arg(folder, mapping.name);
            return false;
        }
        for (const PackageMapping& earlier : *mappings) {
            // Overlap is checked both ways, so "lib" and "lib/plugins" clash whichever comes
            // first; this keeps every product file in at most one mapped folder.
            if (isInside(folder, earlier.folder) || isInside(earlier.folder, folder)) {
                *error = QStringLiteral("folders \"%1\" (package \"%2\") and \"%3\" (package \"%4\") overlap")
                             .arg(earlier.folder, earlier.name, folder, mapping.name);
                return false;
            }
        }
        mappings->append({mapping.name, folder});
    }
    return true;
}

// Lists the product's files and empty folders, relative to the product
// directory, sorted. Links to files are packed as the files they name.
bool listProduct(const QString& productDir, QStringList* entries, QString* error)
{
    // Hidden and System are included so dot files and special files are seen and judged below
    // rather than silently left out.
    QDirIterator it(productDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(productDir);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        // Names with line breaks are refused because the 7zz file list separates entries by
        // newlines.
        if (relative.contains(QLatin1Char('\n')) || relative.contains(QLatin1Char('\r'))) {
            *error = QStringLiteral("file name with a line break in the product directory: \"%1\"").arg(relative);
            return false;
        }
        if (info.isSymLink()) {
            if (!info.exists()) {
                *error = QStringLiteral("broken link in the product directory: \"%1\"").arg(relative);
                return false;
            }
            // A link to a folder is refused rather than packed as a file.
            if (info.isDir()) {
                *error = QStringLiteral("link to a folder in the product directory: \"%1\"; put the folder itself there")
                             .arg(relative);
                return false;
            }
        }
        if (info.isDir()) {
            // Only empty folders become entries, since a non-empty folder is implied by its files.
            // A folder holding only hidden files counts as non-empty, because Hidden is in this
            // filter.
            if (QDir(info.filePath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                entries->append(relative);
            continue;
        }
        // Anything that is neither a folder nor a regular file (pipes, sockets, devices) stops the
        // plan.
        if (!info.isFile()) {
            *error = QStringLiteral("not a regular file in the product directory: \"%1\"").arg(relative);
            return false;
        }
        entries->append(relative);
    }
    // Sorting makes the entry order, and so each package's list, repeat from run to run.
    entries->sort();
    return true;
}

}  // namespace

bool isValidPackageName(const QString& name)
{
    // The name is 1 to 64 characters and starts with a letter or digit, so it never begins with
    // "_", "-" or a dot.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9_-]{0,63}\\z"));
    // "manifest" is the folder of the manifests on the server.
    return pattern.match(name).hasMatch() && name.compare(QLatin1String("manifest"), Qt::CaseInsensitive) != 0;
}

bool planPackages(const PackRequest& request, PackPlan* plan, QString* error)
{
    // The version is checked first, before the file system is touched.
    if (!checkVersion(request.version, error))
        return false;

    const QFileInfo productInfo(request.productDir);
    if (request.productDir.isEmpty() || !productInfo.isDir()) {
        *error = QStringLiteral("product directory %1 does not exist").arg(QDir::toNativeSeparators(request.productDir));
        return false;
    }
    // Canonical, so the containment test against the tree below compares resolved paths.
    plan->productDir = productInfo.canonicalFilePath();
    plan->version = request.version;
    plan->entryFunction = request.entryFunction;
    plan->overwrite = request.overwrite;
    plan->announce = request.announce;
    plan->packages.clear();
    plan->warnings.clear();

    if (!checkEntry(plan->productDir, request.entryFile, request.entryFunction, &plan->entryFile, error))
        return false;

    if (request.treeDir.isEmpty()) {
        *error = QStringLiteral("no server tree given");
        return false;
    }
    // The tree is stored absolute and clean but not canonical; only the containment test uses the
    // resolved form.
    plan->treeDir = QDir::cleanPath(QFileInfo(request.treeDir).absoluteFilePath());
    // A tree inside the product would be listed by listProduct and packed into the version.
    // Resolving links also catches a tree reached through one.
    if (isInside(canonicalOrPlanned(request.treeDir), plan->productDir)) {
        *error = QStringLiteral("the server tree %1 must not lie inside the product directory")
                     .arg(QDir::toNativeSeparators(plan->treeDir));
        return false;
    }

    QList<PackageMapping> mappings;
    if (!checkPackages(request, plan->productDir, &mappings, error))
        return false;

    QStringList entries;
    if (!listProduct(plan->productDir, &entries, error))
        return false;

    PackagePlan mainPackage{request.mainPackage, request.version, {}};
    QList<PackagePlan> folderPackages;
    for (const PackageMapping& mapping : mappings)
        folderPackages.append({mapping.name, request.version, {}});
    for (const QString& entry : entries) {
        // The first matching mapping wins; overlaps were refused, so at most one can match.
        int owner = -1;
        for (int i = 0; i < mappings.size() && owner < 0; ++i) {
            if (isInside(entry, mappings[i].folder))
                owner = i;
        }
        (owner < 0 ? mainPackage : folderPackages[owner]).entries.append(entry);
    }
    // Folder packages are appended unconditionally: a mapped folder always yields at least one
    // entry, the folder itself when it is empty.
    if (!mainPackage.entries.isEmpty())
        plan->packages.append(mainPackage);
    plan->packages.append(folderPackages);

    // Only a warning: the plan still succeeds without a top-level launcher.
    if (!QFileInfo(plan->productDir + QLatin1Char('/') + kLauncherName).isFile()) {
        plan->warnings.append(QStringLiteral("the product directory has no launcher \"%1\" at its top; installations "
                                             "of this version keep the launcher they have")
                                  .arg(kLauncherName));
    }
    return true;
}

}  // namespace vexil::pack
