#pragma once

#include <QString>

namespace vexil {

// "deploy.ini" beside the executable: the publisher's per-download settings
// ("lang", "checkUrl", "downloadPath", "reportUrl"), all in the general
// section. The program only reads it; a missing file or key gives the default.
QString deploySetting(const QString& key, const QString& defaultValue = QString());

// The same, from the deploy.ini of the given directory.
QString deploySettingIn(const QString& directory, const QString& key,
                        const QString& defaultValue = QString());

}  // namespace vexil
