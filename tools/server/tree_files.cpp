/*
 * Maps a request path onto a file below a canonical root. It first refuses segments that start
 * with "." or hold a NUL or a backslash, then resolves links and refuses anything whose real path
 * lies outside the root.
 */
#include "tools/server/tree_files.h"

#include <QFileInfo>
#include <QStringList>

namespace vexil::server {

TreeLookup lookUpTreeFile(const QString& treeRoot, const QString& requestPath, QString* file)
{
    if (!requestPath.startsWith(QLatin1Char('/')))
        return TreeLookup::Refused;
    QStringList segments;
    for (const QString& segment : requestPath.mid(1).split(QLatin1Char('/'))) {
        if (segment.isEmpty())
            continue;
        if (segment.startsWith(QLatin1Char('.')) || segment.contains(QChar(0)) || segment.contains(QLatin1Char('\\')))
            return TreeLookup::Refused;
        segments.append(segment);
    }
    if (segments.isEmpty())
        return TreeLookup::NotFound;

    const QFileInfo info(treeRoot + QLatin1Char('/') + segments.join(QLatin1Char('/')));
    if (!info.exists())
        return TreeLookup::NotFound;
    const QString real = info.canonicalFilePath();
    // The trailing "/" keeps a sibling such as "<root>2" from passing as inside the root.
    if (!real.startsWith(treeRoot + QLatin1Char('/')))
        return TreeLookup::Refused;
    if (!info.isFile())
        return TreeLookup::NotFound;
    *file = real;
    return TreeLookup::Found;
}

}  // namespace vexil::server
