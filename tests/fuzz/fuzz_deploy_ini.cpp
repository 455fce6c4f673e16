// deploy.ini, read by the installer (Qt settings) and by the launcher's own
// reader: no crash, and every value the launcher finds is the installer's.
#include "base/deploy_settings.h"
#include "fuzz_support.h"
#include "launcher/simple_ini.h"

#include <QSettings>

using namespace vexil;
using namespace vexil::fuzz;

// Runs once before any input, so every run works inside the temporary home.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterTemporaryHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString dir = freshDirectory();
    const QString path = dir + QStringLiteral("/deploy.ini");
    writeFile(path, bytesOf(data, size));
    // Each key is looked up by both readers. The launcher's reader takes only characters from
    // `allowed`.
    const char* const keys[] = {"lang", "checkUrl", "downloadPath", "reportUrl"};
    const std::string allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/";
    QSettings settings(path, QSettings::IniFormat);
    for (const char* key : keys) {
        std::string value;
        const IniLookup lookup = readIniValue(local(path), key, allowed, &value);
        const QVariant qt = settings.value(QString::fromLatin1(key));
        // On Found, the launcher's value must equal both QSettings' value and deploySettingIn's.
        // On Absent, Qt must have no value either. Any other lookup result is not compared.
        if (lookup == IniLookup::Found) {
            FUZZ_REQUIRE(qt.toString().toStdString() == value, std::string(key) + "=" + value);
            FUZZ_REQUIRE(deploySettingIn(dir, QString::fromLatin1(key)).toStdString() == value, key);
        } else if (lookup == IniLookup::Absent) {
            FUZZ_REQUIRE(!qt.isValid(), std::string(key) + " absent for the launcher only");
        }
    }
    // Removes this run's directory so each input starts from an empty one.
    clearDirectories();
    return 0;
}
