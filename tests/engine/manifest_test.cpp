/*
 * Runs parseManifest, isPlainPathComponent and isIntact against hand-written XML and against files
 * under a temporary home. Each table case parses one document into a fresh ProductVersion. It then
 * compares the packages, entry file and entry function that result, or checks that a refused
 * document left them empty. The fixture tests cover how a digest is decoded, the optional size
 * attribute, the cache directories that parsing creates under dataDirectory(), and that a failed
 * parse keeps the earlier manifest. isIntact is checked on version directories built on disk,
 * which it reads manifest.xml from by itself.
 */
#include "engine/manifest.h"
#include "engine/product_version.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace vexil {
namespace {

// Put in place of every HASH token in the table documents before parsing: 32 hex digits, which
// decode to 16 bytes.
const char kHash[] = "0123456789abcdef0123456789abcdef";

// One row of the parse table. It holds the document, whether parseManifest accepts it, and for
// accepted rows the package names in manifest order with the entry file and function. Refused rows
// leave those three empty.
struct ManifestCase {
    const char* label;
    const char* xml;
    bool usable;
    const char* packages;  // names joined by ","
    const char* entryFile;
    const char* entryFunction;
    // Makes GoogleTest print only the label of a failing case instead of the raw bytes of the
    // struct.
    friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.label; }
};

class ParseManifestTest : public test::TempHomeTest, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ParseManifestTest, ReadsPackagesAndEntry)
{
    const ManifestCase& c = GetParam();
    ProductVersion version(QDir(home_.makeDir("install")), "1.0.0", nullptr);
    // QByteArray::replace works in place on this copy of c.xml, so xml holds the text with every
    // HASH turned into kHash.
    const QByteArray xml = QByteArray(c.xml).replace("HASH", kHash);
    // ASSERT ends the test on a wrong verdict, so the field checks below only run when the outcome
    // is the expected one.
    ASSERT_EQ(parseManifest(version, xml), c.usable);
    // The version starts empty, so these checks show that a refused parse stores nothing partial.
    // For example, IncompleteSecondEntryClearsTheFirst must not keep a.so from its first Entry.
    if (!c.usable) {
        EXPECT_TRUE(version.manifest.rawBytes.isEmpty());
        EXPECT_TRUE(version.manifest.packages.empty());
        EXPECT_TRUE(version.manifest.entryFile.isEmpty());
        return;
    }
    QStringList names;
    for (const PackageEntry& p : version.manifest.packages)
        names << p.name;
    // Joining in manifest order makes order part of the check: ThreePackagesAndEntry must give
    // exactly core,ui,data, and IncompletePackagesSkipped only d.
    EXPECT_EQ(names.join(','), QString::fromUtf8(c.packages));
    EXPECT_EQ(version.manifest.entryFile, QString::fromUtf8(c.entryFile));
    EXPECT_EQ(version.manifest.entryFunction, QString::fromUtf8(c.entryFunction));
    // rawBytes keeps the document exactly as given. That includes
    // SyntaxErrorAfterEntryKeepsWhatCameBefore, whose broken tail is stored as well.
    EXPECT_EQ(version.manifest.rawBytes, xml);
}

// What the cases pin down. A later complete Entry replaces an earlier one, and an incomplete one
// voids the document. Entry needs both file and function. Package needs name, version and a
// non-empty hash, or it is skipped. Elements match in exact case at any depth. A syntax error
// stops parsing but keeps what came before it. An entry file may pass through .. if it stays
// inside, and a name or version that is not one plain component refuses the whole document.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseManifestTest,
    ::testing::Values(
        ManifestCase{"ThreePackagesAndEntry",
                     "<Manifest><Package name='core' version='2.0.1' hash='HASH'/>"
                     "<Package name='ui' version='2.0.0' hash='HASH'/><Package name='data' version='1' hash='HASH'/>"
                     "<Entry file='libapp.so' function='run'/></Manifest>",
                     true, "core,ui,data", "libapp.so", "run"},
        ManifestCase{"NoEntry", "<M><Package name='core' version='1' hash='HASH'/></M>", false, "", "", ""},
        ManifestCase{"EntryWithoutFunction", "<M><Entry file='libapp.so'/></M>", false, "", "", ""},
        ManifestCase{"SecondEntryDecides", "<M><Entry file='a.so' function='f'/><Entry file='b.so' function='g'/></M>",
                     true, "", "b.so", "g"},
        ManifestCase{"IncompleteSecondEntryClearsTheFirst",
                     "<M><Entry file='a.so' function='f'/><Entry file='b.so'/></M>", false, "", "", ""},
        ManifestCase{"IncompletePackagesSkipped",
                     "<M><Package version='1' hash='HASH'/><Package name='a' hash='HASH'/>"
                     "<Package name='b' version='1'/><Package name='c' version='1' hash=''/>"
                     "<Package name='d' version='1' hash='HASH'/><Entry file='x.so' function='f'/></M>",
                     true, "d", "x.so", "f"},
        ManifestCase{"NestedAnyRoot",
                     "<?xml version='1.0'?><root xmlns='urn:x'><group><deep><Package name='a' version='1' "
                     "hash='HASH'/></deep></group><!-- c --><Entry file='x.so' function='f'/></root>",
                     true, "a", "x.so", "f"},
        ManifestCase{"NamesDifferingInCaseIgnored",
                     "<M><package name='a' version='1' hash='HASH'/><ENTRY file='y.so' function='h'/>"
                     "<Entry file='x.so' function='f'/></M>",
                     true, "", "x.so", "f"},
        ManifestCase{"SyntaxErrorAfterEntryKeepsWhatCameBefore",
                     "<M><Package name='a' version='1' hash='HASH'/><Entry file='x.so' function='f'/>"
                     "<Package name='b' version='1' hash='HASH'/><broken <Package name='c' version='1' hash='HASH'/>",
                     true, "a,b", "x.so", "f"},
        ManifestCase{"NotXml", "this is not xml", false, "", "", ""},
        ManifestCase{"EmptyDocument", "", false, "", "", ""},
        ManifestCase{"NoPackagesIsUsable", "<M><Entry file='bin/x.so' function='f'/></M>", true, "", "bin/x.so", "f"},
        ManifestCase{"EntryInsideAfterDotDot", "<M><Entry file='bin/../x.so' function='f'/></M>", true, "",
                     "bin/../x.so", "f"},
        // Names become paths: anything but one plain component is refused.
        ManifestCase{"PackageNameDotDot",
                     "<M><Package name='..' version='1' hash='HASH'/><Entry file='x.so' function='f'/></M>", false,
                     "", "", ""},
        ManifestCase{"PackageNameWithSlash",
                     "<M><Package name='a/../../b' version='1' hash='HASH'/><Entry file='x.so' function='f'/></M>",
                     false, "", "", ""},
        ManifestCase{"PackageNameWithBackslash",
                     "<M><Package name='a\\b' version='1' hash='HASH'/><Entry file='x.so' function='f'/></M>", false,
                     "", "", ""},
        ManifestCase{"PackageVersionDot",
                     "<M><Package name='a' version='.' hash='HASH'/><Entry file='x.so' function='f'/></M>", false, "",
                     "", ""},
        ManifestCase{"PackageVersionEscaping",
                     "<M><Package name='a' version='../../../.bashrc' hash='HASH'/><Entry file='x.so' function='f'/>"
                     "</M>",
                     false, "", "", ""},
        ManifestCase{"UnsafeNameAfterGoodOnes",
                     "<M><Package name='a' version='1' hash='HASH'/><Entry file='x.so' function='f'/>"
                     "<Package name='b' version='1/2' hash='HASH'/></M>",
                     false, "", "", ""},
        ManifestCase{"EntryAbsolute", "<M><Entry file='/usr/lib/libevil.so' function='f'/></M>", false, "", "", ""},
        ManifestCase{"EntryEscaping", "<M><Entry file='../other/x.so' function='f'/></M>", false, "", "", ""},
        ManifestCase{"EntryEscapingThroughSubdirectory", "<M><Entry file='bin/../../x.so' function='f'/></M>", false,
                     "", "", ""},
        // Names the version directory itself, which exists: no entry file at all.
        ManifestCase{"EntryIsTheVersionDirectory", "<M><Entry file='a..//../' function='f'/></M>", false, "", "", ""}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.label); });

class ManifestTest : public test::TempHomeTest {
protected:
    QDir installDir() const { return QDir(home_.makeDir("install")); }
};

TEST_F(ManifestTest, HashIsDecodedIgnoringCaseAndSeparators)
{
    ProductVersion version(installDir(), "1.0.0", nullptr);
    // Three spellings of one digest: lower case, upper case, and byte pairs separated by blanks.
    ASSERT_TRUE(parseManifest(version,
                              "<M><Package name='a' version='1' hash='0123456789abcdef0123456789abcdef'/>"
                              "<Package name='b' version='1' hash='0123456789ABCDEF0123456789ABCDEF'/>"
                              "<Package name='c' version='1' hash='01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef'/>"
                              "<Entry file='x' function='f'/></M>"));
    // All three packages are kept, so none of the spellings counts as a bad hash.
    ASSERT_EQ(version.manifest.packages.size(), 3u);
    const QByteArray expected = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
    // Checks the expectation itself, so the loop cannot pass while comparing against a value of
    // the wrong length.
    ASSERT_EQ(expected.size(), 16);
    for (const PackageEntry& p : version.manifest.packages)
        EXPECT_EQ(p.digest, expected) << p.name.toStdString();
}

// The archive size a manifest gives spares the size query; text that is not
// a plain positive number counts as not given, so the server is asked.
TEST_F(ManifestTest, SizeIsAPlainPositiveNumberOrNotGiven)
{
    // Each pair is an attribute spliced into one Package and the size it must yield. Only unsigned
    // decimal digits count, and 0 means not given. 9999999999999999999 is above qint64's maximum
    // of 9223372036854775807, so it yields 0, while 999999999999999999 fits.
    const std::pair<const char*, qint64> cases[] = {
        {"size='9350780'", 9350780}, {"size='1'", 1}, {"", 0}, {"size=''", 0}, {"size='0'", 0},
        {"size='-5'", 0}, {"size='+5'", 0}, {"size=' 5'", 0}, {"size='12x'", 0}, {"size='0x10'", 0},
        {"size='1e6'", 0}, {"size='999999999999999999'", 999999999999999999},
        {"size='9999999999999999999'", 0},  // past 64 bits
    };
    // SCOPED_TRACE tags any failure with the attribute text, and each row gets its own
    // ProductVersion, so no size carries over from an earlier row.
    for (const auto& [attribute, expected] : cases) {
        SCOPED_TRACE(attribute);
        ProductVersion version(installDir(), "1.0.0", nullptr);
        // A bad size never makes the document unusable; only the stored size changes.
        ASSERT_TRUE(parseManifest(version, QByteArray("<M><Package name='a' version='1' hash='") + kHash + "' "
                                               + attribute + "/><Entry file='x' function='f'/></M>"));
        ASSERT_EQ(version.manifest.packages.size(), 1u);
        EXPECT_EQ(version.manifest.packages[0].size, expected);
    }
}

TEST_F(ManifestTest, ParsingCreatesTheCacheDirectories)
{
    ProductVersion version(installDir(), "1.0.0", nullptr);
    ASSERT_TRUE(parseManifest(version, QByteArray("<M><Package name='a' version='1' hash='") + kHash
                                           + "'/><Package name='b' version='2' hash='" + kHash
                                           + "'/><Entry file='x' function='f'/></M>"));
    // The data directory has to resolve inside the temporary home, so the directories checked
    // below are created there.
    EXPECT_EQ(dataDirectory(), home_.dataHome() + "/Norlake/vexil");
    // Parsing alone must create packages/<name> for each package, without the version in the path,
    // and store it as that entry's cacheDir. name[0] - 'a' maps a and b to indexes 0 and 1 by
    // manifest order.
    for (const char* name : {"a", "b"}) {
        const QString expected = dataDirectory() + "/packages/" + name;
        EXPECT_TRUE(QDir(expected).exists()) << name;
        EXPECT_EQ(version.manifest.packages[name[0] - 'a'].cacheDir.absolutePath(), expected);
    }
}

TEST_F(ManifestTest, FailedParseKeepsThePreviousManifest)
{
    ProductVersion version(installDir(), "1.0.0", nullptr);
    const QByteArray good = QByteArray("<M><Package name='a' version='1' hash='") + kHash
                            + "'/><Entry file='x' function='f'/></M>";
    // The two parses that follow fail, one for lack of an Entry and one because its entry file
    // leaves the version directory.
    ASSERT_TRUE(parseManifest(version, good));
    EXPECT_FALSE(parseManifest(version, "<M><Package name='b' version='1' hash='00'/></M>"));
    EXPECT_FALSE(parseManifest(version, "<M><Entry file='../x' function='g'/></M>"));
    // Everything still comes from good, so a refused manifest never replaces the one already
    // parsed.
    EXPECT_EQ(version.manifest.rawBytes, good);
    ASSERT_EQ(version.manifest.packages.size(), 1u);
    EXPECT_EQ(version.manifest.packages[0].name, "a");
    EXPECT_EQ(version.manifest.entryFunction, "f");
}

TEST(PathComponentTest, PlainComponentsOnly)
{
    // Dots other than exactly . or .., blanks and a leading dash still form one component.
    for (const QString& good : {QString("core"), QString("2.0.1"), QString("a b"), QString("..a"), QString("-x")})
        EXPECT_TRUE(isPlainPathComponent(good)) << good.toStdString();
    // Refused: empty, . and .., any slash or backslash, and an embedded NUL. The NUL is added with
    // QChar(0) because a string literal would end at it.
    for (const QString& bad : {QString(), QString("."), QString(".."), QString("a/b"), QString("/a"), QString("a\\b"),
                               QString("a") + QChar(0) + "b"})
        EXPECT_FALSE(isPlainPathComponent(bad)) << bad.toStdString();
}

// Builds version directories by hand under the install directory. SetUp creates 1.0.0/bin up front
// because writeFile does not create parent directories.
class IsIntactTest : public ManifestTest {
protected:
    void SetUp() override
    {
        dir_ = installDir();
        dir_.mkpath("1.0.0/bin");
    }

    void writeFile(const QString& relative, const QByteArray& content)
    {
        QFile file(dir_.filePath(relative));
        // An ASSERT inside a void helper only returns from the helper; the test that called it
        // goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QDir dir_;
};

TEST_F(IsIntactTest, ManifestAndEntryFilePresent)
{
    const QByteArray manifest = "<M><Entry file='bin/libapp.so' function='run'/></M>";
    writeFile("1.0.0/manifest.xml", manifest);
    writeFile("1.0.0/bin/libapp.so", "elf");
    ProductVersion version(dir_, "1.0.0", nullptr);
    // isIntact reads 1.0.0/manifest.xml into version, as the entry function and rawBytes checked
    // below show.
    EXPECT_TRUE(isIntact(version));
    EXPECT_EQ(version.manifest.entryFunction, "run");
    EXPECT_EQ(version.manifest.rawBytes, manifest);

    // The entry file deleted since: no longer intact.
    QFile::remove(dir_.filePath("1.0.0/bin/libapp.so"));
    // A new ProductVersion, so the verdict comes from the files now on disk and not from what the
    // first object parsed.
    ProductVersion again(dir_, "1.0.0", nullptr);
    EXPECT_FALSE(isIntact(again));
}

TEST_F(IsIntactTest, IncompleteVersionsAreNotIntact)
{
    // No 9.9.9 directory exists at all.
    ProductVersion missingDir(dir_, "9.9.9", nullptr);
    EXPECT_FALSE(isIntact(missingDir));

    writeFile("1.0.0/bin/libapp.so", "elf");
    ProductVersion noManifest(dir_, "1.0.0", nullptr);
    // The entry file is there, but manifest.xml is not.
    EXPECT_FALSE(isIntact(noManifest));

    writeFile("1.0.0/manifest.xml", "<M><Entry file='bin/libapp.so'/></M>");
    ProductVersion unusable(dir_, "1.0.0", nullptr);
    // A manifest whose Entry has no function is unusable, so the existing libapp.so does not help.
    EXPECT_FALSE(isIntact(unusable));

    // An entry file outside the version directory never makes a version intact,
    // even when that file exists.
    writeFile("outside.so", "elf");
    writeFile("1.0.0/manifest.xml", "<M><Entry file='../outside.so' function='run'/></M>");
    ProductVersion escaping(dir_, "1.0.0", nullptr);
    EXPECT_FALSE(isIntact(escaping));
}

TEST_F(IsIntactTest, EmptyVersionLooksBesideTheExecutable)
{
    writeFile("manifest.xml", "<M><Entry file='libapp.so' function='run'/></M>");
    writeFile("libapp.so", "elf");
    // With an empty version string, manifest.xml and the entry file are looked for directly in the
    // install directory, not in a subdirectory.
    ProductVersion version(dir_, QString(), nullptr);
    EXPECT_TRUE(isIntact(version));
}

}  // namespace
}  // namespace vexil
