/*
 * Reads an INI-style file by hand into a BuildSettings and checks the fields the server cannot run
 * without. Each line is taken in turn: blank lines and lines beginning with ';' or '#' are
 * skipped, a line beginning with '[' names the current section, and only key=value lines inside
 * exactly "[settings]" are kept, a repeated key keeping its last value. The kept values are then
 * trimmed (all but the signing constant) and checked in order: signing constant, probe digest,
 * port.
 */
#include "tools/server/build_settings.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>

namespace vexil::server {

bool readBuildSettings(const QString& path, BuildSettings* settings, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the build settings %1: %2").arg(path, file.errorString());
        return false;
    }
    // A plain reader: an INI library would take commas and quotes in the
    // signing constant for syntax.
    QMap<QString, QString> values;
    QString section;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            section = QString::fromUtf8(line.trimmed());
            continue;
        }
        const int equals = line.indexOf('=');
        // A line with no '=' (index -1) or one beginning with '=' (index 0) is dropped.
        if (section == QLatin1String("[settings]") && equals > 0)
            values.insert(QString::fromUtf8(line.left(equals).trimmed()), QString::fromUtf8(line.mid(equals + 1)));
    }

    settings->serverBaseUrl = values.value(QStringLiteral("serverBaseUrl")).trimmed();
    settings->counterUrl = values.value(QStringLiteral("counterUrl")).trimmed();
    settings->probeImageMd5 = values.value(QStringLiteral("probeImageMd5")).trimmed().toLower();
    // Not trimmed: the line "signingConstant= a,b " gives " a,b ", spaces kept.
    settings->signingConstant = values.value(QStringLiteral("signingConstant"));
    bool portOk = false;
    settings->devPort = values.value(QStringLiteral("devPort")).trimmed().toInt(&portOk);

    static const QRegularExpression md5Pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    if (settings->signingConstant.isEmpty()) {
        *error = QStringLiteral("the build settings %1 hold no signingConstant").arg(path);
        return false;
    }
    if (!md5Pattern.match(settings->probeImageMd5).hasMatch()) {
        *error = QStringLiteral("the build settings %1 hold no valid probeImageMd5").arg(path);
        return false;
    }
    if (!portOk || settings->devPort <= 0 || settings->devPort > 65535) {
        *error = QStringLiteral("the build settings %1 hold no valid devPort").arg(path);
        return false;
    }
    return true;
}

}  // namespace vexil::server
