/*
 * Checks the per-user uninstall entry kept in native QSettings under organization "Microsoft",
 * application "Windows", group CurrentVersion/Uninstall/vexil. registeredUninstaller reads
 * UninstallString and gives back its quoted program only while that file exists.
 * writeUninstallEntry merges values into the entry across calls. removeUninstallEntry drops the
 * whole group. On the platform these tests run on, the native store is a .conf file under the
 * temporary config home.
 */
#include "engine/uninstall_entry.h"

#include "support/temp_home.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace vexil {
namespace {

class UninstallEntryTest : public test::TempHomeTest {
protected:
    // Writes UninstallString directly, without writeUninstallEntry, so the reader is tested on its
    // own; an empty command overwrites the previous one.
    void registerUninstall(const QString& command)
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Microsoft", "Windows");
        settings.setValue("CurrentVersion/Uninstall/vexil/UninstallString", command);
    }
};

TEST_F(UninstallEntryTest, RegisteredUninstallerNeedsAnExistingProgram)
{
    EXPECT_EQ(registeredUninstaller(), "");
    const QString program = home_.makeDir("My Apps/vexil") + "/vexil";
    registerUninstall("\"" + program + "\" uninstall");
    EXPECT_EQ(registeredUninstaller(), "");  // the file is not there yet
    // Opening for writing creates an empty file, which is enough for the existence check.
    QFile(program).open(QIODevice::WriteOnly);
    EXPECT_EQ(registeredUninstaller(), program);
    EXPECT_TRUE(QFile::exists(home_.configHome() + "/Microsoft/Windows.conf"));
    registerUninstall("");
    EXPECT_EQ(registeredUninstaller(), "");
}

TEST_F(UninstallEntryTest, WrittenValuesAreReadBackAndRemovedWhole)
{
    const QString program = home_.makeDir("apps/vexil") + "/vexil";
    QFile(program).open(QIODevice::WriteOnly);
    writeUninstallEntry({{"UninstallString", "\"" + program + "\" uninstall"}, {"NoModify", 1}});
    // A second write adds DisplayVersion and keeps UninstallString and NoModify from the first
    // call, so entries merge rather than replace.
    writeUninstallEntry({{"DisplayVersion", "1.0.1"}});
    EXPECT_EQ(registeredUninstaller(), program);
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Microsoft", "Windows");
        EXPECT_EQ(settings.value("CurrentVersion/Uninstall/vexil/NoModify").toInt(), 1);
        EXPECT_EQ(settings.value("CurrentVersion/Uninstall/vexil/DisplayVersion").toString(), "1.0.1");
    }
    removeUninstallEntry();
    EXPECT_EQ(registeredUninstaller(), "");
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Microsoft", "Windows");
    EXPECT_FALSE(settings.contains("CurrentVersion/Uninstall/vexil/DisplayVersion"));
}

}  // namespace
}  // namespace vexil
