/*
 * Chooses the process language from deploy.ini, then the system locale, then "en-US", and on the
 * first tr call loads that language's stored JSON key/text table. tr falls back to the key itself,
 * and the native-message back ends answer a translation's length and copy it into a caller's
 * buffer.
 */
#include "base/localization.h"

#include "base/deploy_settings.h"
#include "platform/paths.h"
#include "res/resource.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <algorithm>
#include <mutex>

namespace vexil {

namespace {

// The system locale's language and country, "zh-CN" from LANG=zh_CN.UTF-8.
QString systemLocaleCode()
{
    // The first nonempty variable of LC_ALL, LC_MESSAGES and LANG wins, so LC_ALL overrides the
    // other two.
    QByteArray name;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        name = qgetenv(variable);
        if (!name.isEmpty())
            break;
    }
    // The encoding and modifier are cut off: "zh_CN.UTF-8" becomes "zh_CN" and "de_DE@euro"
    // becomes "de_DE".
    for (char separator : {'.', '@'}) {
        const int cut = name.indexOf(separator);
        if (cut >= 0)
            name.truncate(cut);
    }
    const QLocale locale(QString::fromLatin1(name));
    // An empty or unrecognized name maps to the C locale and answers empty, which matches no
    // supported language.
    if (name.isEmpty() || locale.language() == QLocale::C)
        return QString();
    // QLocale names use an underscore, and the dash form is what supportedLanguages lists.
    return locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
}

QString pickLanguage(const QString& deployed)
{
    if (!deployed.isEmpty() && supportedLanguages().contains(deployed))
        return deployed;
    const QString system = systemLocaleCode();
    if (supportedLanguages().contains(system))
        return system;
    return QStringLiteral("en-US");
}

std::once_flag tableOnce;
const QHash<QString, QString>* languageTable = nullptr;

const QHash<QString, QString>& table()
{
    // Only the first caller builds the table. It is never freed, so later reads need no lock and
    // the reference stays valid.
    std::call_once(tableOnce, [] { languageTable = new QHash<QString, QString>(loadLanguageMap(chooseLanguage())); });
    return *languageTable;
}

}  // namespace

QString languageResourceName(const QString& language)
{
    return QStringLiteral("res/%1.json").arg(language);
}

const QStringList& supportedLanguages()
{
    static const QStringList languages{QStringLiteral("zh-CN"), QStringLiteral("en-US")};
    return languages;
}

QString chooseLanguageIn(const QString& deployDirectory)
{
    return pickLanguage(deploySettingIn(deployDirectory, QStringLiteral("lang")));
}

QString chooseLanguage()
{
    return pickLanguage(deploySetting(QStringLiteral("lang")));
}

QHash<QString, QString> parseLanguageMap(const QByteArray& json)
{
    QHash<QString, QString> map;
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return map;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), it.value().toString());
    return map;
}

QHash<QString, QString> loadLanguageMap(const QString& language)
{
    const ResourceData resource = loadFileResource(languageResourceName(language));
    if (!resource.found())
        return {};
    // fromRawData wraps the resource bytes without copying them, and the parsed map holds strings
    // of its own.
    return parseLanguageMap(QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data),
                                                    static_cast<int>(resource.size)));
}

QString tr(const QString& key)
{
    return table().value(key, key);
}

int nativeMessageLength(const char16_t* key)
{
    if (!key)
        return 0;
    return tr(QString::fromUtf16(key)).size();
}

int copyNativeMessage(const char16_t* key, char16_t* buffer, int capacity)
{
    if (!key)
        return 0;
    const QString text = tr(QString::fromUtf16(key));
    const int length = text.size();
    // A buffer too small for the text and its NUL gets nothing written.
    if (buffer && capacity >= length + 1) {
        std::copy_n(reinterpret_cast<const char16_t*>(text.utf16()), length, buffer);
        buffer[length] = u'\0';
    }
    // The length is answered even when nothing was copied, so a caller can size its buffer: "abc"
    // with capacity 3 writes nothing and answers 3.
    return length;
}

}  // namespace vexil
