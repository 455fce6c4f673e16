/*
 * Tests version strings and the per-installation versions file. isValidVersion accepts exactly
 * three dot-separated runs of ASCII digits. normalizeVersion keeps the first three dot parts
 * whatever they hold. compareVersionNumbers orders versions part by part as numbers, even for
 * parts too long for a 64-bit integer. rememberVersion and forgetVersion rewrite the INI list most
 * recent first and keep malformed entries, while readVersions and
 * InstallEngine::loadInstalledVersions skip them. useVersion normalizes its argument and leaves
 * the engine as it was when the argument is not a version.
 */
#include "engine/install_engine.h"
#include "engine/versions.h"
#include "support/case_names.h"
#include "support/temp_home.h"

#include <QFile>
#include <QTextStream>
#include <gtest/gtest.h>

namespace vexil {
namespace {

struct VersionCase {
    const char* text;
    bool valid;
    // gtest calls this friend PrintTo to name a failing parameter, so a case such as "1.2.3\n"
    // shows in readable form.
    friend void PrintTo(const VersionCase& c, std::ostream* os)
    {
        *os << test::readable(c.text) << (c.valid ? " valid" : " invalid");
    }
};

class IsValidVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(IsValidVersionTest, MatchesThreeRunsOfDigitsExactly)
{
    EXPECT_EQ(isValidVersion(QString::fromUtf8(GetParam().text)), GetParam().valid) << GetParam().text;
}

// Leading zeros are accepted ("10.0.07", "01.2.3"), but non-ASCII digits such as the Arabic-Indic
// one or the fullwidth two are not.
INSTANTIATE_TEST_SUITE_P(Texts, IsValidVersionTest,
                         ::testing::Values(VersionCase{"1.2.3", true}, VersionCase{"10.0.07", true},
                                           VersionCase{"01.2.3", true}, VersionCase{"0.0.0", true},
                                           VersionCase{"1.2", false}, VersionCase{"1.2.3.4", false},
                                           VersionCase{"v1.2.3", false}, VersionCase{" 1.2.3", false},
                                           VersionCase{"1.2.3 ", false}, VersionCase{"1.-2.3", false},
                                           VersionCase{"1..3", false}, VersionCase{"", false},
                                           VersionCase{"1.2.3\n", false}, VersionCase{"a.b.c", false},
                                           // ASCII digits only, as the launcher reads them
                                           VersionCase{"\u0661.2.3", false}, VersionCase{"1.\uff12.3", false}));

struct NormalizeCase {
    const char* text;
    const char* expected;
    friend void PrintTo(const NormalizeCase& c, std::ostream* os)
    {
        *os << test::readable(c.text) << " to " << test::readable(c.expected);
    }
};

class NormalizeVersionTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeVersionTest, CutsToThreeParts)
{
    EXPECT_EQ(normalizeVersion(QString::fromUtf8(GetParam().text)), QString::fromUtf8(GetParam().expected));
}

// The cut is at the third dot, without checking the parts: "1..2.3" becomes "1..2", and fewer than
// four parts, as in "1.2", are left as they are.
INSTANTIATE_TEST_SUITE_P(Texts, NormalizeVersionTest,
                         ::testing::Values(NormalizeCase{"1.2.3.4", "1.2.3"}, NormalizeCase{"1.2.3.4.5", "1.2.3"},
                                           NormalizeCase{"1.0.5.1234", "1.0.5"}, NormalizeCase{"1.2.3", "1.2.3"},
                                           NormalizeCase{"1.2", "1.2"}, NormalizeCase{"", ""},
                                           NormalizeCase{"1..2.3", "1..2"}, NormalizeCase{"a.b.c.d", "a.b.c"}));

class VersionsFileTest : public test::TempHomeTest {
protected:
    QDir installDir() const { return QDir(home_.makeDir("install")); }

    // An ASSERT in a void helper returns only from the helper, so a failed open records a failure
    // and the test goes on.
    void writeFile(const QByteArray& content) const
    {
        QFile file(versionsFilePath(installDir()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QByteArray fileContent() const
    {
        QFile file(versionsFilePath(installDir()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(VersionsFileTest, MissingFileGivesNoVersions)
{
    EXPECT_TRUE(readVersions(installDir()).isEmpty());
    EXPECT_FALSE(QFile::exists(versionsFilePath(installDir())));
}

// The list is stored as a QSettings string list, joined with ", ", newest first.
TEST_F(VersionsFileTest, InstallThenUpdateWritesTheListMostRecentFirst)
{
    rememberVersion(installDir(), "1.0.0");
    EXPECT_EQ(fileContent(), QByteArray("[General]\nversions=1.0.0\n"));
    rememberVersion(installDir(), "1.0.2");
    EXPECT_EQ(fileContent(), QByteArray("[General]\nversions=1.0.2, 1.0.0\n"));
    EXPECT_EQ(readVersions(installDir()), QStringList({"1.0.2", "1.0.0"}));
}

// "latest" is dropped on reading, but rememberVersion keeps it: moving 1.0.0 to the front gives
// "1.0.0, 1.0.2, latest".
TEST_F(VersionsFileTest, ReadersSkipMalformedEntriesWhichWritersKeep)
{
    writeFile("[General]\nversions=1.0.2, latest, 1.0.0\n");
    EXPECT_EQ(readVersions(installDir()), QStringList({"1.0.2", "1.0.0"}));

    rememberVersion(installDir(), "1.0.0");
    EXPECT_EQ(fileContent(), QByteArray("[General]\nversions=1.0.0, 1.0.2, latest\n"));
}

// Both copies of 1.0.2 collapse into one at the front.
TEST_F(VersionsFileTest, RememberMovesToFrontAndRemovesDuplicates)
{
    writeFile("[General]\nversions=1.0.2, 1.0.0, 1.0.2\n");
    rememberVersion(installDir(), "1.0.2");
    EXPECT_EQ(readVersions(installDir()), QStringList({"1.0.2", "1.0.0"}));

    rememberVersion(installDir(), "1.0.2");  // already first: unchanged
    EXPECT_EQ(readVersions(installDir()), QStringList({"1.0.2", "1.0.0"}));
}

// QSettings writes an empty list as "@Invalid()", which readVersions still reads as empty.
TEST_F(VersionsFileTest, ForgettingTheOnlyEntryWritesTheEmptyList)
{
    rememberVersion(installDir(), "1.0.0");
    forgetVersion(installDir(), "1.0.0");
    EXPECT_EQ(fileContent(), QByteArray("[General]\nversions=@Invalid()\n"));
    EXPECT_TRUE(readVersions(installDir()).isEmpty());
}

TEST_F(VersionsFileTest, ForgetKeepsOtherEntriesInOrder)
{
    // Every copy of 1.0.3 goes, while "junk" and 1.0.2 keep their relative order.
    writeFile("[General]\nversions=1.0.3, junk, 1.0.2, 1.0.3\n");
    forgetVersion(installDir(), "1.0.3");
    EXPECT_EQ(fileContent(), QByteArray("[General]\nversions=junk, 1.0.2\n"));
}

// "bad" is skipped, so two ProductVersion objects are built, each with the engine's directory and
// observer and the versionDir install/<version>. No manifest is read yet. A directory with no
// versions file gives false.
TEST_F(VersionsFileTest, EngineLoadsRecordedVersionsWithItsDirectoryAndObserver)
{
    writeFile("[General]\nversions=1.0.2, bad, 1.0.0\n");
    ProgressObserver observer;
    InstallEngine engine(installDir(), &observer);
    ASSERT_TRUE(engine.loadInstalledVersions());
    ASSERT_EQ(engine.versions.size(), 2u);
    EXPECT_EQ(engine.versions[0]->version, "1.0.2");
    EXPECT_EQ(engine.versions[0]->versionDir.absolutePath(), installDir().absoluteFilePath("1.0.2"));
    EXPECT_EQ(engine.versions[0]->installDir, installDir());
    EXPECT_EQ(engine.versions[0]->observer, &observer);
    EXPECT_EQ(engine.versions[1]->version, "1.0.0");
    EXPECT_TRUE(engine.versions[0]->manifest.entryFile.isEmpty());

    InstallEngine empty(QDir(home_.makeDir("elsewhere")), nullptr);
    EXPECT_FALSE(empty.loadInstalledVersions());
    EXPECT_TRUE(empty.versions.empty());
}

TEST_F(VersionsFileTest, UseVersionNormalizesAndRejectsNonVersions)
{
    InstallEngine engine(installDir(), nullptr);
    ASSERT_TRUE(engine.useVersion("2.0.1.77"));
    ASSERT_EQ(engine.versions.size(), 1u);
    EXPECT_EQ(engine.versions[0]->version, "2.0.1");
    EXPECT_NE(engine.versions[0]->observer, nullptr);

    // "-destVersion" as the last argument reads as its own name.
    EXPECT_FALSE(engine.useVersion("-destVersion"));
    EXPECT_FALSE(engine.useVersion(""));
    ASSERT_EQ(engine.versions.size(), 1u);  // left as it was
    EXPECT_EQ(engine.versions[0]->version, "2.0.1");
}

// A null version makes versionDir the installation directory itself, not a subdirectory of it.
TEST(ProductVersionTest, EmptyVersionStandsForTheInstallationDirectory)
{
    ProductVersion version(QDir("/opt/vexil"), QString(), nullptr);
    EXPECT_EQ(version.versionDir.absolutePath(), "/opt/vexil");
    ProductVersion named(QDir("/opt/vexil"), "1.2.3", nullptr);
    EXPECT_EQ(named.versionDir.absolutePath(), "/opt/vexil/1.2.3");
}

struct OrderCase {
    const char* a;
    const char* b;
    // Only -1, 0 and 1 are used, and each row is checked in both directions.
    int order;  // sign of compareVersionNumbers(a, b)
};

class VersionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrderTest, ComparesNumbersPartByPart)
{
    const OrderCase& row = GetParam();
    EXPECT_EQ(compareVersionNumbers(row.a, row.b), row.order) << row.a << " vs " << row.b;
    EXPECT_EQ(compareVersionNumbers(row.b, row.a), -row.order) << row.b << " vs " << row.a;
}

// The last row has parts of 21 digits, beyond any 64-bit integer, so the comparison cannot rest on
// plain integer conversion.
INSTANTIATE_TEST_SUITE_P(Versions, VersionOrderTest,
                         ::testing::Values(OrderCase{"1.10.0", "1.9.0", 1}, OrderCase{"1.0.2", "1.0.2", 0},
                                           OrderCase{"01.2.3", "1.2.3", 0}, OrderCase{"2.0.0", "1.99.99", 1},
                                           OrderCase{"1.0.10", "1.0.9", 1}, OrderCase{"0.0.0", "0.0.1", -1},
                                           OrderCase{"1.2.300000000000000000000", "1.2.299999999999999999999", 1}));

// The numeric maximum wins, 1.10.0 over 1.9.0, non-versions are ignored, and the result is "" when
// no entry is valid.
TEST(NewestVersionTest, IgnoresMalformedEntries)
{
    EXPECT_EQ(newestVersion({"1.9.0", "1.10.0", "word", "1.2.3"}), "1.10.0");
    EXPECT_EQ(newestVersion({"word"}), "");
    EXPECT_EQ(newestVersion({}), "");
}

}  // namespace
}  // namespace vexil
