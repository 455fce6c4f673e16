/*
 * Tests the identity values: osNameFrom builds "Linux_" plus the os-release ID and VERSION_ID, or
 * plus the kernel release when VERSION_ID is absent. machineId must be a braced lowercase UUID,
 * made once and stored under MachineUuid in the user's settings inside the temporary home.
 * userName decodes USER as UTF-8 and yields an empty string when USER is unset.
 */
#include "platform/identity.h"
#include "support/temp_home.h"

#include <QRegularExpression>
#include <QSettings>

namespace vexil {
namespace {

TEST(OsName, FromOsRelease)
{
    EXPECT_EQ(osNameFrom("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "6.1.0"),
              "Linux_debian_12");
    // Values may be in single quotes or not quoted at all.
    EXPECT_EQ(osNameFrom("ID='ubuntu'\nVERSION_ID=24.04\n", "6.8.0"), "Linux_ubuntu_24.04");
    // ID is present but VERSION_ID is not, so the kernel release is used and the ID is dropped as
    // well.
    EXPECT_EQ(osNameFrom("ID=arch\n", "6.9.1-arch1"), "Linux_6.9.1-arch1");  // rolling: no VERSION_ID
    EXPECT_EQ(osNameFrom("", "6.1.0"), "Linux_6.1.0");
    EXPECT_TRUE(osName().startsWith("Linux_"));
}

class IdentityTest : public test::TempHomeTest {};

TEST_F(IdentityTest, MachineIdIsCreatedOnceAndKept)
{
    const QString first = machineId();
    EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$")
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    EXPECT_EQ(machineId(), first);
    // The same organisation and application names reach the stored value; on Linux the native
    // format is an INI file, checked just below.
    QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "Norlake", "vexil");
    EXPECT_EQ(stored.value("MachineUuid").toString(), first);
    EXPECT_TRUE(QFile::exists(home_.configHome() + "/Norlake/vexil.conf"));
}

TEST_F(IdentityTest, UserNameDecodesUtf8)
{
    const QByteArray saved = qgetenv("USER");
    qputenv("USER", "zhāng");
    EXPECT_EQ(userName(), QString::fromUtf8("zhāng"));
    qputenv("USER", "bad\xff");
    // The invalid byte 0xFF becomes one U+FFFD replacement character.
    EXPECT_EQ(userName(), QString("bad") + QChar(0xFFFD));
    qunsetenv("USER");
    EXPECT_EQ(userName(), "");
    qputenv("USER", saved);
    EXPECT_FALSE(computerName().isEmpty());
}

}  // namespace
}  // namespace vexil
