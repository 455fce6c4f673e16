// Identity on Linux: /etc/os-release, the host name, $USER, and the machine id
// kept in the program's settings.
#include "platform/identity.h"

#include <QFile>
#include <QSettings>
#include <QSysInfo>
#include <QUuid>

#include <mutex>

namespace vexil {

// Builds "Linux_<ID>_<VERSION_ID>" from the os-release text, e.g. ID=ubuntu and VERSION_ID="22.04"
// give "Linux_ubuntu_22.04"; when either key is missing or empty the result is "Linux_" plus the
// kernel release.
QString osNameFrom(const QByteArray& osRelease, const QString& kernelRelease)
{
    QString id;
    QString versionId;
    for (const QByteArray& rawLine : osRelease.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        const int equals = line.indexOf(QLatin1Char('='));
        // Lines without '=' or with nothing before it have no key and are skipped.
        if (equals <= 0)
            continue;
        QString value = line.mid(equals + 1).trimmed();
        // One pair of matching quotes, double or single, is stripped, so "\"22.04\"" becomes
        // "22.04"; a lone quote character stays as it is.
        if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))
            && value.endsWith(value.front()))
            value = value.mid(1, value.size() - 2);
        const QString key = line.left(equals);
        // A key given twice keeps its last value.
        if (key == QLatin1String("ID"))
            id = value;
        else if (key == QLatin1String("VERSION_ID"))
            versionId = value;
    }
    if (id.isEmpty() || versionId.isEmpty())
        return QStringLiteral("Linux_") + kernelRelease;
    return QStringLiteral("Linux_%1_%2").arg(id, versionId);
}

QString osName()
{
    static std::once_flag once;
    static QString name;
    // Concurrent first callers wait for the single read; an unreadable file gives empty content
    // and so the kernel-release form.
    std::call_once(once, [] {
        QFile file(QStringLiteral("/etc/os-release"));
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        name = osNameFrom(content, QSysInfo::kernelVersion());
    });
    return name;
}

QString computerName()
{
    return QSysInfo::machineHostName();
}

QString userName()
{
    return QString::fromUtf8(qgetenv("USER"));
}

QString machineId()
{
    const QString key = QStringLiteral("MachineUuid");
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Norlake"),
                       QStringLiteral("vexil"));
    // The id is written only when the key is absent, and synced at once so that later calls and
    // processes read the same value.
    if (!settings.childKeys().contains(key)) {
        settings.setValue(key, QUuid::createUuid().toString().toLower());
        settings.sync();
    }
    return settings.value(key).toString();
}

}  // namespace vexil
