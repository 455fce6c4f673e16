/*
 * Reads one key from the general section of a directory's deploy.ini through QSettings in INI
 * format; deploySetting reads the one beside the executable.
 */
#include "base/deploy_settings.h"

#include "platform/paths.h"

#include <QSettings>

namespace vexil {

QString deploySettingIn(const QString& directory, const QString& key, const QString& defaultValue)
{
    const QSettings settings(directory + QStringLiteral("/deploy.ini"), QSettings::IniFormat);
    return settings.value(key, defaultValue).toString();
}

QString deploySetting(const QString& key, const QString& defaultValue)
{
    return deploySettingIn(ownExecutable().absolutePath(), key, defaultValue);
}

}  // namespace vexil
