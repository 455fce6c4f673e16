/*
 * Checks two pieces of the installer's startup. The first is a table of argument lists run through
 * selectByModeWord: each list gets a program path put in front, and the test expects either the
 * matching run routine or nullptr when no mode word applies. The second rebuilds
 * instanceMutexName's result from the MD5 digest of the same text and compares the two strings.
 */
#include "app/installer_app.h"
#include "app/mode_selection.h"
#include "app/self_replace.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace vexil {
namespace {

// One row of the mode-word table; name labels the generated test and, through PrintTo, any failure
// message.
struct ModeCase {
    const char* name;
    QStringList arguments;  // after the program path
    RunRoutine expected;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class ModeWordTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeWordTest, Selects)
{
    const ModeCase& c = GetParam();
    // The program path is put in front because selectByModeWord takes the whole argv, so the mode
    // word must sit at index 1. The table shows these rules: "Install" is not accepted, "update"
    // needs an option after it, and "replace" needs four words where three are not enough.
    EXPECT_EQ(selectByModeWord(QStringList{"/opt/vexil/vexil"} + c.arguments), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeWordTest,
    ::testing::Values(ModeCase{"Install", {"install"}, runInstall},
                      ModeCase{"InstallWrongCase", {"Install"}, nullptr},
                      ModeCase{"Uninstall", {"uninstall", "--silent"}, runUninstall},
                      ModeCase{"UpdateAlone", {"update"}, nullptr},
                      ModeCase{"UpdateWithOption", {"update", "-destVersion", "1.0.2"}, runUpdate},
                      ModeCase{"ReplaceThreeArguments", {"replace", "a", "b", "5"}, nullptr},
                      ModeCase{"ReplaceOneGroup", {"replace", "a", "b", "5", "1"}, runReplace},
                      ModeCase{"CreateDirectoryAlone", {"createDirectory"}, nullptr},
                      ModeCase{"CreateDirectory", {"createDirectory", "/opt/x"}, runCreateDirectory},
                      ModeCase{"SwitchIsNoModeWord", {"--silent"}, nullptr},
                      ModeCase{"NoArguments", {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceMutexName, Md5ReadAsAGuid)
{
    // The digest read as a GUID structure:
    // the first three groups little-endian, the rest in order.
    const QString name = instanceMutexName("tandri_install");
    EXPECT_TRUE(name.startsWith("Global\\{"));
    // The 7 is "Global" plus one backslash. The 38 is a braced GUID: 32 hex digits, 4 dashes and 2
    // braces.
    EXPECT_EQ(name.size(), 7 + 38);
    const QByteArray md5 = QCryptographicHash::hash("tandri_install", QCryptographicHash::Md5);
    // Worked order: the digest's bytes 3,2,1,0 make the first group, bytes 5,4 the second and
    // bytes 7,6 the third. Bytes 8–9 give four hex digits and bytes 10–15 give the last twelve.
    const QString expected = QString("Global\\{%1%2%3%4-%5%6-%7%8-%9-")
                                 .arg(QString(md5.mid(3, 1).toHex()), QString(md5.mid(2, 1).toHex()),
                                      QString(md5.mid(1, 1).toHex()), QString(md5.mid(0, 1).toHex()),
                                      QString(md5.mid(5, 1).toHex()), QString(md5.mid(4, 1).toHex()),
                                      QString(md5.mid(7, 1).toHex()), QString(md5.mid(6, 1).toHex()),
                                      QString(md5.mid(8, 2).toHex())) +
                             QString(md5.mid(10, 6).toHex()) + "}";
    EXPECT_EQ(name, expected);
}

}  // namespace
}  // namespace vexil
