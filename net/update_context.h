#pragma once

#include <QString>
#include <QVariantMap>

namespace vexil {

// UpdateContext: what the last update check of this process left for the
// engine's statistics reports. Empty at start; an update check answered with
// 200 stores "updateLang" (and may store "destVersion", "sourceVersion",
// "ruleId"); any other answer empties it. Engine reports are sent only while
// it is not empty. Written by the update check and read by reportEngineEvent;
// guarded by a lock so that reading it from another thread is harmless.
QVariantMap updateContext();
void setUpdateContextValue(const QString& key, const QVariant& value);
void clearUpdateContext();

}  // namespace vexil
