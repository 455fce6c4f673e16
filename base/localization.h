#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace vexil {

// The built-in languages, in order: "zh-CN", "en-US".
const QStringList& supportedLanguages();

// The language of this process: "lang" of deploy.ini when it is a supported
// language (exact case), else the system locale (LC_ALL, LC_MESSAGES, LANG)
// when it is one, else "en-US". Chosen anew on every call.
QString chooseLanguage();
QString chooseLanguageIn(const QString& deployDirectory);

// The text of an "rc_str_" key in the language chosen at the first call; the
// key itself when the table lacks it. The table is built once, thread-safely,
// and read without locks afterwards.
QString tr(const QString& key);

// The key/text map of one stored language table; empty when the table is
// missing, not JSON or not a JSON object.
QHash<QString, QString> loadLanguageMap(const QString& language);
QHash<QString, QString> parseLanguageMap(const QByteArray& json);

// The stored table's name, "res/<lang>.json".
QString languageResourceName(const QString& language);

// Back ends of the exported getNativeMessageLen / getNativeMessage.
int nativeMessageLength(const char16_t* key);
int copyNativeMessage(const char16_t* key, char16_t* buffer, int capacity);

}  // namespace vexil
