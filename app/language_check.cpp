/*
 * Loads every supported language's table and shows a message box naming the resource of each one
 * that loads empty.
 */
#include "app/language_check.h"

#include "base/localization.h"
#include "ui/message_box.h"

namespace vexil {

void checkLanguageResources()
{
    for (const QString& language : supportedLanguages()) {
        if (loadLanguageMap(language).isEmpty())
            showMessageBox(QStringLiteral("%1 Fails").arg(languageResourceName(language)));
    }
}

}  // namespace vexil
