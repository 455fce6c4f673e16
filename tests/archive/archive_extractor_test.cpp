#include "archive/archive_extractor.h"

#include "archive_fixture.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <ostream>
#include <string>

namespace vexil::test {
namespace {

const QString kUnicodeName = QStringLiteral("docs/\u00fc\u4e2d.txt");

// The tree every codec row packs: a large file spanning many read buffers, an
// empty file, a directory with nothing in it, a file whose parents have no
// entries of their own, an executable and a non-ASCII name.
class ExtractTree : public ArchiveTest {
protected:
    void writeSampleTree()
    {
        writeTreeFile(QStringLiteral("readme.txt"), "read me\n",
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        writeTreeFile(QStringLiteral("big.bin"), patternBytes(3 * 1024 * 1024 + 17, 1));
        writeTreeFile(QStringLiteral("empty.txt"), QByteArray());
        ASSERT_TRUE(QDir().mkpath(treePath(QStringLiteral("emptydir"))));
        writeTreeFile(QStringLiteral("sub/deep/f.txt"), "deep\n");
        writeTreeFile(QStringLiteral("bin/tool"), patternBytes(5000, 2),
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                          QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        writeTreeFile(kUnicodeName, "unicode\n");
    }

    QStringList sampleItems() const
    {
        return {QStringLiteral("readme.txt"), QStringLiteral("big.bin"), QStringLiteral("empty.txt"),
                QStringLiteral("emptydir"), QStringLiteral("sub/deep/f.txt"), QStringLiteral("bin/tool"),
                QStringLiteral("docs")};
    }

    void expectSampleTreeExtracted()
    {
        EXPECT_EQ(listTree(targetPath()),
                  (QStringList{QStringLiteral("big.bin"), QStringLiteral("bin/"), QStringLiteral("bin/tool"),
                               QStringLiteral("docs/"), kUnicodeName, QStringLiteral("empty.txt"),
                               QStringLiteral("emptydir/"), QStringLiteral("readme.txt"), QStringLiteral("sub/"),
                               QStringLiteral("sub/deep/"), QStringLiteral("sub/deep/f.txt")}));
        for (const QString& file : {QStringLiteral("readme.txt"), QStringLiteral("big.bin"),
                                    QStringLiteral("empty.txt"), QStringLiteral("sub/deep/f.txt"),
                                    QStringLiteral("bin/tool"), kUnicodeName})
            EXPECT_EQ(readAll(targetPath(file)), readAll(treePath(file))) << file.toStdString();
        EXPECT_TRUE(QFileInfo(targetPath(QStringLiteral("empty.txt"))).isFile());
        EXPECT_TRUE(QFileInfo(targetPath(QStringLiteral("bin/tool"))).isExecutable());
        EXPECT_FALSE(QFileInfo(targetPath(QStringLiteral("readme.txt"))).isExecutable());
    }
};

struct CodecRow {
    const char* label;
    const char* options;  // 7zz switches, blank-separated
};

void PrintTo(const CodecRow& row, std::ostream* out) { *out << row.label; }

class ExtractCodecs : public ExtractTree, public ::testing::WithParamInterface<CodecRow> {};

TEST_P(ExtractCodecs, ExtractsEveryEntryExactly)
{
    writeSampleTree();
    const QString archive = pack(QStringLiteral("sample.7z"),
                                 QString::fromLatin1(GetParam().options).split(QLatin1Char(' ')), sampleItems());
    ASSERT_FALSE(archive.isEmpty());

    QString error;
    ASSERT_TRUE(extract(archive, &error)) << error.toStdString();
    expectSampleTreeExtracted();
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractCodecs,
    ::testing::Values(CodecRow{"LzmaSolid", "-m0=LZMA -ms=on"}, CodecRow{"LzmaNonSolid", "-m0=LZMA -ms=off"},
                      CodecRow{"Lzma2Solid", "-m0=LZMA2 -ms=on"},
                      CodecRow{"Lzma2NonSolidSmallBlocks", "-m0=LZMA2 -ms=off -mhc=off"},
                      CodecRow{"BcjLzma2Solid", "-mf=BCJ -m0=LZMA2 -ms=on"},
                      CodecRow{"BcjLzmaNonSolid", "-m0=BCJ -m1=LZMA -ms=off"},
                      CodecRow{"Copy", "-m0=Copy -ms=off"}),
    [](const ::testing::TestParamInfo<CodecRow>& info) { return std::string(info.param.label); });

// A process that never set a locale, or runs under LANG=C, still gets the
// archive's non-ASCII names.
TEST_F(ExtractTree, KeepsNonAsciiNamesUnderTheCLocale)
{
    writeSampleTree();
    const QString archive = pack(QStringLiteral("sample.7z"), {QStringLiteral("-ms=on")}, sampleItems());
    ASSERT_FALSE(archive.isEmpty());

    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    QString error;
    const bool ok = extract(archive, &error);
    std::setlocale(LC_ALL, previous.c_str());

    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(readAll(targetPath(kUnicodeName)), QByteArray("unicode\n"));
}

// Existing files are replaced through a new file, so a reader that holds the
// old one (a running program that maps it) keeps the old bytes; files that the
// archive does not hold stay.
TEST_F(ExtractTree, ReplacesExistingFilesAndKeepsOthers)
{
    writeSampleTree();
    const QString archive = pack(QStringLiteral("sample.7z"), {}, sampleItems());
    ASSERT_FALSE(archive.isEmpty());

    const QByteArray oldBytes = patternBytes(10 * 1024 * 1024, 7);
    ASSERT_TRUE(QDir().mkpath(targetPath(QStringLiteral("bin"))));
    {
        QFile old(targetPath(QStringLiteral("bin/tool")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(oldBytes);
        QFile keep(targetPath(QStringLiteral("keep.txt")));
        ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
        keep.write("mine");
    }
    QFile held(targetPath(QStringLiteral("bin/tool")));
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));

    ASSERT_TRUE(extract(archive));
    EXPECT_EQ(readAll(targetPath(QStringLiteral("bin/tool"))), readAll(treePath(QStringLiteral("bin/tool"))));
    EXPECT_EQ(held.readAll(), oldBytes);
    EXPECT_EQ(readAll(targetPath(QStringLiteral("keep.txt"))), QByteArray("mine"));
}

#ifdef SAMPLE_PRODUCT_LIBRARY
// The way packages are made: a real executable library with 7zz's default
// settings, which put it through a branch filter before LZMA2.
TEST_F(ArchiveTest, ExtractsASharedLibraryPackedWithDefaults)
{
    const QString library = QStringLiteral(SAMPLE_PRODUCT_LIBRARY);
    ASSERT_TRUE(QFile::copy(library, treePath(QStringLiteral("libvexilapp.so"))));
    const QString archive = pack(QStringLiteral("product.7z"), {}, {QStringLiteral("libvexilapp.so")});
    ASSERT_FALSE(archive.isEmpty());

    QString error;
    ASSERT_TRUE(extract(archive, &error)) << error.toStdString();
    EXPECT_EQ(readAll(targetPath(QStringLiteral("libvexilapp.so"))), readAll(library));
    EXPECT_TRUE(QFileInfo(targetPath(QStringLiteral("libvexilapp.so"))).isExecutable());
}
#endif

// A file that cannot be written stops the extraction with false: the entries
// before it stay, the ones after it are not touched (one solid block, so one
// reader; with several, the entries of other readers' blocks may be written).
TEST_F(ArchiveTest, StopsAtAFileThatCannotBeWritten)
{
    writeTreeFile(QStringLiteral("a.txt"), "a");
    writeTreeFile(QStringLiteral("b.txt"), "b");
    writeTreeFile(QStringLiteral("c.txt"), "c");
    const QString archive = pack(QStringLiteral("abc.7z"), {QStringLiteral("-ms=on")},
                                 {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")});
    ASSERT_FALSE(archive.isEmpty());
    ASSERT_TRUE(QDir().mkpath(targetPath(QStringLiteral("b.txt"))));  // a directory where the file goes

    QString error;
    EXPECT_FALSE(extract(archive, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("b.txt"))) << error.toStdString();
    EXPECT_EQ(listTree(targetPath()), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt/")}));
}

// A write that fails (here: the file size limit of the process, as a full disk
// would) gives false and leaves no partial file.
TEST_F(ArchiveTest, FailsWhenAWriteFails)
{
    writeTreeFile(QStringLiteral("big.bin"), patternBytes(3 * 1024 * 1024, 8));
    const QString archive = pack(QStringLiteral("big.7z"), {QStringLiteral("-mx=1")}, {QStringLiteral("big.bin")});
    ASSERT_FALSE(archive.isEmpty());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 1024 * 1024;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString error;
    const bool ok = extract(archive, &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot write"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("too large"))) << "said in words: " << error.toStdString();
    EXPECT_TRUE(listTree(targetPath()).isEmpty());
}

// A link planted inside the target, where the archive has a directory or a
// file, is never followed: extraction stops and says so, and nothing appears
// where the link points.
struct PlantedLinkRow {
    const char* label;
    const char* linkName;  // inside the target
    bool toDirectory;
};

void PrintTo(const PlantedLinkRow& row, std::ostream* out) { *out << row.label; }

class ExtractPlantedLink : public ArchiveTest, public ::testing::WithParamInterface<PlantedLinkRow> {};

TEST_P(ExtractPlantedLink, FailsWithoutWritingThroughTheLink)
{
    writeTreeFile(QStringLiteral("bin/tool"), "new tool");
    writeTreeFile(QStringLiteral("bin/deeper/lib.so"), "library");
    const QString archive = pack(QStringLiteral("tools.7z"), {}, {QStringLiteral("bin")});
    ASSERT_FALSE(archive.isEmpty());

    const QString outside = home_.makeDir(QStringLiteral("outside"));
    QFile victim(outside + QStringLiteral("/tool"));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("victim");
    victim.close();
    const QString link = targetPath(QString::fromLatin1(GetParam().linkName));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(link).path()));
    ASSERT_TRUE(QFile::link(GetParam().toDirectory ? outside : victim.fileName(), link));

    QString error;
    EXPECT_FALSE(extract(archive, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("symbolic link"))) << error.toStdString();
    EXPECT_EQ(listTree(outside), QStringList{QStringLiteral("tool")});
    EXPECT_EQ(readAll(victim.fileName()), QByteArray("victim"));
    EXPECT_TRUE(QFileInfo(link).isSymLink()) << "the link itself stays as it was";
}

INSTANTIATE_TEST_SUITE_P(Rows, ExtractPlantedLink,
                         ::testing::Values(PlantedLinkRow{"DirectoryLink", "bin", true},
                                           PlantedLinkRow{"FileLink", "bin/tool", false},
                                           PlantedLinkRow{"DeeperDirectoryLink", "bin/deeper", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A small file system of its own for the target (tmpfs; needs root, as CI runs).
class ExtractOnSmallDisk : public ArchiveTest {
protected:
    bool mountTarget(const char* options)
    {
        if (::geteuid() != 0)
            return false;
        mounted_ = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                               QStringLiteral("-o"), QString::fromLatin1(options),
                                                               QStringLiteral("tmpfs"), targetPath()}) == 0;
        return mounted_;
    }
    void TearDown() override
    {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {targetPath()});
        ArchiveTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(ExtractOnSmallDisk, DeclaredSizesThatDoNotFitFailBeforeWriting)
{
    // 64 MB of zeros pack into a few kilobytes.
    writeTreeFile(QStringLiteral("small.txt"), "small");
    writeTreeFile(QStringLiteral("zeros.bin"), QByteArray(64 * 1024 * 1024, '\0'));
    const QString archive =
        pack(QStringLiteral("bomb.7z"), {}, {QStringLiteral("small.txt"), QStringLiteral("zeros.bin")});
    ASSERT_FALSE(archive.isEmpty());
    if (!mountTarget("size=16m"))
        GTEST_SKIP() << "mounting a small file system needs root";
    QString error;
    EXPECT_FALSE(extract(archive, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("not enough free space"))) << error.toStdString();
    EXPECT_TRUE(listTree(targetPath()).isEmpty()) << "nothing was written";
}

TEST_F(ExtractOnSmallDisk, AReadOnlyFileSystemIsSaidInWords)
{
    writeTreeFile(QStringLiteral("a.txt"), "a");
    const QString archive = pack(QStringLiteral("a.7z"), {}, {QStringLiteral("a.txt")});
    ASSERT_FALSE(archive.isEmpty());
    if (!mountTarget("size=16m,ro"))
        GTEST_SKIP() << "mounting a small file system needs root";
    QString error;
    EXPECT_FALSE(extract(archive, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("the file system is read-only"))) << error.toStdString();
}

// An archive with no entries at all extracts to nothing, successfully.
TEST_F(ArchiveTest, AcceptsAnEmptyArchive)
{
    const QString archive = craft(QStringLiteral("empty.7z"), {});
    ASSERT_FALSE(archive.isEmpty());
    EXPECT_TRUE(extract(archive));
    EXPECT_TRUE(listTree(targetPath()).isEmpty());
}

// ---------------------------------------------------------------------------
// Refused entries. Each archive holds one harmless file beside the entry that
// must be refused; nothing may appear, in the target or outside it.

enum class Maker { SevenZip, SevenZipFullPaths, SevenZipLinks, Crafted };

struct RefusalRow {
    const char* label;
    Maker maker;
    CraftedEntry entry;  // for Crafted; for 7zz rows `entry.name` is the item to pack
};

void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.label; }

class ExtractRefusals : public ArchiveTest, public ::testing::WithParamInterface<RefusalRow> {
protected:
    QString makeArchive()
    {
        const RefusalRow& row = GetParam();
        // tree/work is where 7zz runs, so "../outside.txt" is tree/outside.txt.
        writeTreeFile(QStringLiteral("work/good.txt"), "good");
        writeTreeFile(QStringLiteral("outside.txt"), "outside");
        writeTreeFile(QStringLiteral("work/real.txt"), "real");
        const QString work = treePath(QStringLiteral("work"));
        switch (row.maker) {
        case Maker::SevenZipFullPaths:
            return pack(QStringLiteral("refused.7z"), {QStringLiteral("-spf"), QStringLiteral("-ms=off")},
                        {QStringLiteral("good.txt"), resolve(row.entry.name)}, work);
        case Maker::SevenZipLinks:
            if (!QFile::link(row.entry.linkTarget, treePath(QStringLiteral("work/") + row.entry.name))) {
                ADD_FAILURE() << "cannot make the link";
                return QString();
            }
            return pack(QStringLiteral("refused.7z"), {QStringLiteral("-snl")},
                        {QStringLiteral("good.txt"), row.entry.name}, work);
        case Maker::SevenZip:
            return pack(QStringLiteral("refused.7z"), {}, {QStringLiteral("good.txt"), row.entry.name}, work);
        case Maker::Crafted:
            break;
        }
        return craft(QStringLiteral("refused.7z"),
                     {CraftedEntry{QStringLiteral("good.txt"), CraftedEntry::Kind::File, "good", {}}, row.entry});
    }

    // "@tree" in a row's name stands for the tree's absolute path.
    QString resolve(QString name) const { return name.replace(QStringLiteral("@tree"), treePath()); }
};

TEST_P(ExtractRefusals, RefusesTheEntry)
{
    const QString archive = makeArchive();
    ASSERT_FALSE(archive.isEmpty());
    const QStringList treeBefore = listTree(treePath());

    QString error;
    EXPECT_FALSE(extract(archive, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("refused entry"))) << error.toStdString();
    // Every header is read before anything is written: the harmless file is not written either.
    EXPECT_EQ(listTree(targetPath()), QStringList());
    EXPECT_EQ(listTree(treePath()), treeBefore);
    EXPECT_EQ(readAll(treePath(QStringLiteral("outside.txt"))), QByteArray("outside"));
    EXPECT_FALSE(QFileInfo::exists(home_.root() + QStringLiteral("/escaped.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractRefusals,
    ::testing::Values(
        RefusalRow{"DotDot", Maker::SevenZipFullPaths, {QStringLiteral("../outside.txt"), {}, {}, {}}},
        RefusalRow{"Absolute", Maker::SevenZipFullPaths, {QStringLiteral("@tree/outside.txt"), {}, {}, {}}},
        RefusalRow{"SymlinkInside", Maker::SevenZipLinks,
                   {QStringLiteral("link"), CraftedEntry::Kind::Symlink, {}, QStringLiteral("real.txt")}},
        RefusalRow{"SymlinkOutside", Maker::SevenZipLinks,
                   {QStringLiteral("link"), CraftedEntry::Kind::Symlink, {}, QStringLiteral("/etc/passwd")}},
        RefusalRow{"DotDotInTheMiddle", Maker::Crafted,
                   {QStringLiteral("sub/../../escaped.txt"), CraftedEntry::Kind::File, "x", {}}},
        RefusalRow{"BackslashDotDot", Maker::Crafted,
                   {QStringLiteral("..\\..\\escaped.txt"), CraftedEntry::Kind::File, "x", {}}},
        RefusalRow{"AbsoluteBackslash", Maker::Crafted,
                   {QStringLiteral("\\escaped.txt"), CraftedEntry::Kind::File, "x", {}}},
        RefusalRow{"DotDotDirectory", Maker::Crafted, {QStringLiteral(".."), CraftedEntry::Kind::Directory, {}, {}}},
        RefusalRow{"CraftedSymlink", Maker::Crafted,
                   {QStringLiteral("sub/link"), CraftedEntry::Kind::Symlink, {}, QStringLiteral("../../..")}},
        RefusalRow{"CharacterDevice", Maker::Crafted, {QStringLiteral("null"), CraftedEntry::Kind::CharDevice, {}, {}}},
        RefusalRow{"Fifo", Maker::Crafted, {QStringLiteral("pipe"), CraftedEntry::Kind::Fifo, {}, {}}}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Input that is not a sound 7z archive gives false; a damaged entry leaves no
// partial file, and a file it would have replaced keeps its old bytes.

struct DamageRow {
    const char* label;
    // Returns the damaged bytes made from a sound archive of one 3 MiB file
    // with uncompressed headers, packed with the options below.
    QByteArray (*damage)(const QByteArray& sound);
    const char* options = "-m0=LZMA2 -mx=1";
};

void PrintTo(const DamageRow& row, std::ostream* out) { *out << row.label; }

class ExtractDamaged : public ArchiveTest, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(ExtractDamaged, FailsAndKeepsTheOldFile)
{
    writeTreeFile(QStringLiteral("big.bin"), patternBytes(3 * 1024 * 1024, 3));
    const QString soundPath =
        pack(QStringLiteral("sound.7z"), QString::fromLatin1(GetParam().options).split(QLatin1Char(' ')) << QStringLiteral("-mhc=off"),
             {QStringLiteral("big.bin")});
    ASSERT_FALSE(soundPath.isEmpty());
    const QString damaged = saveArchive(QStringLiteral("damaged.7z"), GetParam().damage(readAll(soundPath)));
    ASSERT_FALSE(damaged.isEmpty());
    {
        QFile old(targetPath(QStringLiteral("big.bin")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old version");
    }

    QString error;
    EXPECT_FALSE(extract(damaged, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(listTree(targetPath()), QStringList{QStringLiteral("big.bin")});
    EXPECT_EQ(readAll(targetPath(QStringLiteral("big.bin"))), QByteArray("old version"));
}

QByteArray flipBit(QByteArray bytes, int position)
{
    bytes[position] = char(bytes[position] ^ 0x10);
    return bytes;
}

// The packed data starts right after the 32-byte signature header.
INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractDamaged,
    ::testing::Values(
        DamageRow{"TruncatedToHalf", [](const QByteArray& b) { return b.left(b.size() / 2); }},
        DamageRow{"TruncatedHeader", [](const QByteArray& b) { return b.left(b.size() - 10); }},
        DamageRow{"FlippedPackedDataStart", [](const QByteArray& b) { return flipBit(b, 32 + 100); }},
        DamageRow{"FlippedPackedDataMiddle", [](const QByteArray& b) { return flipBit(b, b.size() / 2); }},
        // Stored data has no decoder to notice: only the CRC tells.
        DamageRow{"FlippedStoredData", [](const QByteArray& b) { return flipBit(b, 32 + 1024 * 1024); }, "-m0=Copy"},
        DamageRow{"FlippedHeader", [](const QByteArray& b) { return flipBit(b, b.size() - 20); }},
        DamageRow{"FlippedStartHeader", [](const QByteArray& b) { return flipBit(b, 14); }},
        DamageRow{"NotAnArchive", [](const QByteArray&) { return QByteArray("just some text, not a 7z archive\n"); }},
        DamageRow{"OtherFormat", [](const QByteArray&) { return QByteArray::fromHex("504b0506000000000000000000000000000000000000"); }},
        DamageRow{"Empty", [](const QByteArray&) { return QByteArray(); }}),
    [](const ::testing::TestParamInfo<DamageRow>& info) { return std::string(info.param.label); });

// A damaged entry in the middle of a solid block: the entries decoded before it
// stay, nothing of it or after it is written.
TEST_F(ArchiveTest, StopsAtTheDamagedEntryOfASolidBlock)
{
    writeTreeFile(QStringLiteral("a.bin"), patternBytes(64 * 1024, 4));
    writeTreeFile(QStringLiteral("b.bin"), patternBytes(2 * 1024 * 1024, 5));
    writeTreeFile(QStringLiteral("c.bin"), patternBytes(64 * 1024, 6));
    const QString soundPath =
        pack(QStringLiteral("solid.7z"), {QStringLiteral("-ms=on"), QStringLiteral("-mhc=off"), QStringLiteral("-m0=LZMA")},
             {QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("c.bin")});
    ASSERT_FALSE(soundPath.isEmpty());
    const QByteArray sound = readAll(soundPath);
    // Well inside b.bin's share of the packed stream.
    const QString damaged = saveArchive(QStringLiteral("damaged.7z"), flipBit(sound, 32 + (sound.size() - 32) / 2));

    QString error;
    EXPECT_FALSE(extract(damaged, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("b.bin"))) << error.toStdString();
    EXPECT_EQ(listTree(targetPath()), QStringList{QStringLiteral("a.bin")});
    EXPECT_EQ(readAll(targetPath(QStringLiteral("a.bin"))), readAll(treePath(QStringLiteral("a.bin"))));
}

// The device is read from where it stands, and an in-memory device works as a
// file does.
TEST_F(ArchiveTest, ReadsFromTheDevicePosition)
{
    writeTreeFile(QStringLiteral("a.txt"), "a");
    const QString archive = pack(QStringLiteral("a.7z"), {}, {QStringLiteral("a.txt")});
    ASSERT_FALSE(archive.isEmpty());
    QByteArray bytes = "prefix bytes before the archive";
    const qint64 start = bytes.size();
    bytes += readAll(archive);
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    ASSERT_TRUE(buffer.seek(start));

    QString error;
    ASSERT_TRUE(extractArchive(buffer, QDir(targetPath()), &error)) << error.toStdString();
    EXPECT_EQ(readAll(targetPath(QStringLiteral("a.txt"))), QByteArray("a"));
}

}  // namespace
}  // namespace vexil::test
