// The language choice, by the installer and by the launcher: the first line of
// the input is the locale (LANG), the rest is deploy.ini. No crash; where the
// launcher settles the language, it is the installer's, and it is always one
// of the built-in languages.
#include "base/localization.h"
#include "fuzz_support.h"
#include "launcher/quick_messages.h"

using namespace vexil;
using namespace vexil::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterTemporaryHome();
    qunsetenv("LC_ALL");
    qunsetenv("LC_MESSAGES");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = bytesOf(data, size);
    const int newline = bytes.indexOf('\n');
    QByteArray locale = newline < 0 ? bytes : bytes.left(newline);
    locale.truncate(locale.indexOf('\0') < 0 ? locale.size() : locale.indexOf('\0'));
    const QString dir = freshDirectory();
    if (newline >= 0)
        writeFile(dir + QStringLiteral("/deploy.ini"), bytes.mid(newline + 1));
    qputenv("LANG", locale);

    const QString installer = chooseLanguageIn(dir);
    FUZZ_REQUIRE(supportedLanguages().contains(installer), local(installer));
    std::u16string launcher;
    if (quickLanguage(local(dir), &launcher))
        FUZZ_REQUIRE(QString::fromStdU16String(launcher) == installer,
                     QString::fromStdU16String(launcher).toStdString() + " vs " + installer.toStdString());
    clearDirectories();
    return 0;
}
