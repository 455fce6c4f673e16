// Archives of several solid blocks: the block map read from the header, the
// sharing of blocks among readers, and extraction by several readers compared
// with one.
#include "archive/archive_extractor.h"
#include "archive/block_map.h"

#include "archive_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace vexil::test {
namespace {

constexpr int kBlockLimit = 1000 * 1000;  // 7zz's -ms limit in the archives below

std::optional<BlockMap> mapOfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readBlockMap(
        [&file](qint64 offset, char* buffer, qint64 size) { return file.seek(offset) && file.read(buffer, size) == size; },
        file.size());
}

// 7zz's own account: for each entry in header order its block, -1 for none.
std::vector<int> blocksListedBySevenZip(const QString& archive)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("7zz")),
                  {QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-ba"), archive});
    process.waitForFinished(60000);
    std::vector<int> blocks;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("Path = "))
            blocks.push_back(-1);
        else if (line.startsWith("Block = ") && !blocks.empty() && !line.mid(8).trimmed().isEmpty())
            blocks.back() = line.mid(8).trimmed().toInt();
    }
    return blocks;
}

// What a tree holds: names, bytes, and whether each file is executable.
QStringList describeTree(const QString& root)
{
    QStringList lines;
    for (const QString& path : listTree(root)) {
        const QFileInfo info(root + QLatin1Char('/') + path);
        lines << path + (info.isFile() ? QStringLiteral(" %1 %2").arg(qHash(readAll(info.filePath()))).arg(info.isExecutable())
                                       : QString());
    }
    return lines;
}

class BlockArchiveTest : public ArchiveTest {
protected:
    // Nine files of 600 kB (so one or two per block), small files beside
    // them, an empty file, an empty directory and an executable.
    void writeBlockTree()
    {
        for (int i = 0; i < 9; ++i)
            writeTreeFile(QStringLiteral("part%1/data%1.bin").arg(i), patternBytes(600 * 1000 + i, 10 + i));
        for (int i = 0; i < 20; ++i)
            writeTreeFile(QStringLiteral("small/s%1.txt").arg(i), patternBytes(100 + 50 * i, 40 + i));
        writeTreeFile(QStringLiteral("empty.txt"), QByteArray());
        ASSERT_TRUE(QDir().mkpath(treePath(QStringLiteral("emptydir"))));
        writeTreeFile(QStringLiteral("bin/tool"), patternBytes(300 * 1000, 7),
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                          QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }

    QStringList blockItems() const
    {
        QStringList items{QStringLiteral("small"), QStringLiteral("empty.txt"), QStringLiteral("emptydir"),
                          QStringLiteral("bin")};
        for (int i = 0; i < 9; ++i)
            items << QStringLiteral("part%1").arg(i);
        return items;
    }

    // The block tree packed by 7zz with the row's options; empty when 7zz failed.
    QString packBlockTree(const char* options)
    {
        writeBlockTree();
        return pack(QStringLiteral("blocks.7z"), QString::fromLatin1(options).split(QLatin1Char(' ')), blockItems());
    }

    bool extractInto(const QString& archive, const QString& target, int readers, QString* error, int* used = nullptr)
    {
        QDir().mkpath(target);
        QFile file(archive);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        return extractArchive(file, QDir(target), error, readers, used);
    }
};

// ---------------------------------------------------------------------------
// The block map agrees with 7zz's listing, whether the header is stored
// packed (LZMA, 7zz's default) or plain.

struct MapRow {
    const char* label;
    const char* options;
};

void PrintTo(const MapRow& row, std::ostream* out) { *out << row.label; }

class BlockMapOfArchives : public BlockArchiveTest, public ::testing::WithParamInterface<MapRow> {};

TEST_P(BlockMapOfArchives, NamesTheBlockOfEveryEntry)
{
    const QString archive = packBlockTree(GetParam().options);
    ASSERT_FALSE(archive.isEmpty());
    const std::vector<int> listed = blocksListedBySevenZip(archive);
    const std::optional<BlockMap> map = mapOfFile(archive);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->entryBlock, listed);
    ASSERT_GE(map->blocks.size(), 5u);
    EXPECT_EQ(int(map->blocks.size()), *std::max_element(listed.begin(), listed.end()) + 1);
    qint64 packed = 0;
    for (const BlockMap::Block& block : map->blocks) {
        EXPECT_LE(block.unpackedBytes, kBlockLimit);
        EXPECT_GT(block.packedBytes, 0);
        packed += block.packedBytes;
    }
    EXPECT_LT(packed, QFileInfo(archive).size());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, BlockMapOfArchives,
    ::testing::Values(MapRow{"PackedHeader", "-m0=LZMA2 -mx=1 -ms=1000000b"},
                      MapRow{"PlainHeader", "-m0=LZMA2 -mx=1 -ms=1000000b -mhc=off"},
                      MapRow{"OneBlockPerFile", "-m0=LZMA -mx=1 -ms=off"},
                      MapRow{"ExecutableFilter", "-mx=1 -ms=1000000b -mf=BCJ2"}),
    [](const ::testing::TestParamInfo<MapRow>& info) { return std::string(info.param.label); });

// Damaged or foreign headers give no map (the extractor then uses one reader).
TEST(BlockMap, RefusesWhatIsNotASoundHeader)
{
    const QByteArray signature("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    for (const QByteArray& bytes :
         {QByteArray(), QByteArray("not an archive at all, just text......"),
          // Start header pointing past the end, then at a header of a kind that is unknown.
          signature + QByteArray(4, '\0') + QByteArray::fromHex("ffff000000000000") + QByteArray::fromHex("0100000000000000")
              + QByteArray(4, '\0'),
          signature + QByteArray(4, '\0') + QByteArray(8, '\0') + QByteArray::fromHex("0100000000000000") + QByteArray(4, '\0')
              + QByteArray(1, '\x42')}) {
        const std::optional<BlockMap> map = readBlockMap(
            [&bytes](qint64 offset, char* buffer, qint64 size) {
                if (offset + size > bytes.size())
                    return false;
                std::memcpy(buffer, bytes.constData() + offset, size_t(size));
                return true;
            },
            bytes.size());
        EXPECT_FALSE(map.has_value()) << bytes.toHex().toStdString();
    }
}

struct CutRow {
    const char* label;
    std::vector<qint64> weights;
    int parts;
    std::vector<int> cuts;
};

void PrintTo(const CutRow& row, std::ostream* out) { *out << row.label; }

class BalancedCuts : public ::testing::TestWithParam<CutRow> {};

TEST_P(BalancedCuts, KeepTheLargestShareSmallest)
{
    EXPECT_EQ(balancedCuts(GetParam().weights, GetParam().parts), GetParam().cuts);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BalancedCuts,
    ::testing::Values(CutRow{"EvenPair", {10, 10, 10, 10}, 2, {2}},
                      CutRow{"HeavyFirst", {30, 10, 10, 10}, 2, {1}},
                      CutRow{"HeavyLast", {5, 5, 5, 5, 5, 40}, 2, {5}},
                      CutRow{"ThreeWays", {10, 10, 10, 10, 10, 10}, 3, {2, 4}},
                      CutRow{"MorePartsThanBlocks", {7, 3}, 4, {1}},
                      CutRow{"OneBlock", {100}, 2, {}},
                      CutRow{"OnePart", {1, 2, 3}, 1, {}},
                      CutRow{"SmallTail", {45, 47, 38, 48, 48, 48, 1}, 2, {3}}),
    [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.label); });

struct ShareRow {
    const char* label;
    std::vector<qint64> weights;
    int parts;
    std::vector<std::vector<int>> shares;
};

void PrintTo(const ShareRow& row, std::ostream* out) { *out << row.label; }

class ShareBlocks : public ::testing::TestWithParam<ShareRow> {};

TEST_P(ShareBlocks, SplitsByWeightAndKeepsRunsWhereThatCostsLittle)
{
    EXPECT_EQ(shareBlocks(GetParam().weights, GetParam().parts), GetParam().shares);
}

// The blocks of a published package of binaries (packed + unpacked / 8, in kB):
// no cut into two runs gives either reader less than 54%, scattered shares
// leave each 50%.
const std::vector<qint64> kUnevenBlocks{911, 10420, 6969, 8124, 9156, 8573, 9888, 10467, 7659, 5954};

INSTANTIATE_TEST_SUITE_P(
    Rows, ShareBlocks,
    ::testing::Values(ShareRow{"EvenStaysContiguous", {10, 10, 10, 10}, 2, {{0, 1}, {2, 3}}},
                      ShareRow{"HeavyPairScatters", {30, 30, 10, 10}, 2, {{0, 2}, {1, 3}}},
                      ShareRow{"GainUnderOnePercentStaysContiguous", {500, 510, 500, 490}, 2, {{0, 1}, {2, 3}}},
                      ShareRow{"UnevenTwoWays", kUnevenBlocks, 2, {{0, 1, 3, 4, 7}, {2, 5, 6, 8, 9}}},
                      ShareRow{"UnevenThreeWays", kUnevenBlocks, 3, {{0, 4, 6, 9}, {1, 3, 8}, {2, 5, 7}}},
                      ShareRow{"MorePartsThanBlocks", {7, 3, 5}, 4, {{0}, {1}, {2}}},
                      ShareRow{"OneBlock", {100}, 2, {{0}}},
                      ShareRow{"OnePart", {1, 20, 3}, 1, {{0, 1, 2}}},
                      ShareRow{"None", {}, 2, {}}),
    [](const ::testing::TestParamInfo<ShareRow>& info) { return std::string(info.param.label); });

// A header may name millions of blocks: they are cut into runs without a
// search (which would go one level deeper per block), even where scattered
// shares would be lighter (here two heavy blocks, each with half the rest).
TEST(ShareBlocksOfManyBlocks, AreCutWithoutASearch)
{
    std::vector<qint64> weights(1000002, 1);
    weights[0] = 600000;
    weights[1] = 600000;
    const std::vector<std::vector<int>> shares = shareBlocks(weights, 2);
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0], std::vector<int>({0, 1}));
    EXPECT_EQ(shares[1].front(), 2);
    EXPECT_EQ(shares[1].back(), 1000001);
    EXPECT_EQ(shares[1].size(), weights.size() - 2);
}

// ---------------------------------------------------------------------------
// Several readers write exactly what one reader writes.

struct ReadersRow {
    const char* label;
    const char* options;
    int readers;
};

void PrintTo(const ReadersRow& row, std::ostream* out) { *out << row.label; }

class ExtractByBlocks : public BlockArchiveTest, public ::testing::WithParamInterface<ReadersRow> {};

TEST_P(ExtractByBlocks, WritesWhatOneReaderWrites)
{
    const QString archive = packBlockTree(GetParam().options);
    ASSERT_FALSE(archive.isEmpty());
    const QString one = home_.root() + QStringLiteral("/one");
    const QString many = home_.root() + QStringLiteral("/many");

    QString error;
    int used = 0;
    ASSERT_TRUE(extractInto(archive, one, 1, &error, &used)) << error.toStdString();
    EXPECT_EQ(used, 1);
    ASSERT_TRUE(extractInto(archive, many, GetParam().readers, &error, &used)) << error.toStdString();
    EXPECT_EQ(used, GetParam().readers);
    const QStringList expected = describeTree(one);
    EXPECT_EQ(describeTree(many), expected);
    EXPECT_TRUE(expected.contains(QStringLiteral("emptydir/")));
    EXPECT_EQ(readAll(many + QStringLiteral("/part8/data8.bin")), readAll(treePath(QStringLiteral("part8/data8.bin"))));
    EXPECT_TRUE(QFileInfo(many + QStringLiteral("/bin/tool")).isExecutable());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractByBlocks,
    ::testing::Values(ReadersRow{"TwoReaders", "-m0=LZMA2 -mx=1 -ms=1000000b", 2},
                      ReadersRow{"ThreeReadersPlainHeader", "-m0=LZMA2 -mx=1 -ms=1000000b -mhc=off", 3},
                      ReadersRow{"FourReadersOneBlockPerFile", "-m0=LZMA -mx=1 -ms=off", 4}),
    [](const ::testing::TestParamInfo<ReadersRow>& info) { return std::string(info.param.label); });

// An archive of one solid block is extracted by one reader, as before.
TEST_F(BlockArchiveTest, UsesOneReaderForOneBlock)
{
    writeBlockTree();
    const QString solid = pack(QStringLiteral("solid.7z"), {QStringLiteral("-mx=1"), QStringLiteral("-ms=on")}, blockItems());
    ASSERT_FALSE(solid.isEmpty());
    QString error;
    int used = 0;
    ASSERT_TRUE(extractInto(solid, targetPath(), 2, &error, &used)) << error.toStdString();
    EXPECT_EQ(used, 1);
    EXPECT_EQ(readAll(targetPath(QStringLiteral("part3/data3.bin"))), readAll(treePath(QStringLiteral("part3/data3.bin"))));
}

// ---------------------------------------------------------------------------
// A damaged block fails the whole archive, whichever reader meets it; no
// partial file is left and the damaged entry is not written.

struct DamageRow {
    const char* label;
    std::vector<int> kilobytes;  // one file, and so one block, each
    int damaged;
};

void PrintTo(const DamageRow& row, std::ostream* out) { *out << row.label; }

class ExtractDamagedBlock : public BlockArchiveTest, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(ExtractDamagedBlock, FailsTheArchive)
{
    const DamageRow& row = GetParam();
    QStringList items;
    for (size_t i = 0; i < row.kilobytes.size(); ++i) {
        items << QStringLiteral("f%1.bin").arg(i);
        writeTreeFile(items.back(), patternBytes(row.kilobytes[i] * 1000, 20 + int(i)));
    }
    const QString sound = pack(QStringLiteral("sound.7z"),
                               {QStringLiteral("-m0=LZMA2"), QStringLiteral("-mx=1"), QStringLiteral("-ms=off"), QStringLiteral("-mhc=off")},
                               items);
    ASSERT_FALSE(sound.isEmpty());
    const std::optional<BlockMap> map = mapOfFile(sound);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->blocks.size(), row.kilobytes.size());
    qint64 start = 32;
    for (int b = 0; b < row.damaged; ++b)
        start += map->blocks[size_t(b)].packedBytes;
    QByteArray bytes = readAll(sound);
    const qint64 at = start + map->blocks[size_t(row.damaged)].packedBytes / 2;
    bytes[int(at)] = char(bytes[int(at)] ^ 0x10);
    const QString damaged = saveArchive(QStringLiteral("damaged.7z"), bytes);

    QString error;
    int used = 0;
    EXPECT_FALSE(extractInto(damaged, targetPath(), 2, &error, &used));
    EXPECT_EQ(used, 2);
    EXPECT_TRUE(error.startsWith(QStringLiteral("damaged entry \"f%1.bin\"").arg(row.damaged))) << error.toStdString();
    for (const QString& written : listTree(targetPath())) {
        EXPECT_FALSE(written.contains(QStringLiteral(".part-"))) << written.toStdString();
        EXPECT_NE(written, QStringLiteral("f%1.bin").arg(row.damaged));
        EXPECT_EQ(readAll(targetPath(written)), readAll(treePath(written))) << written.toStdString();
    }
}

// With two large blocks ahead of two small ones each reader takes one of
// each, so the last row's damage lies in the second run of the first reader.
INSTANTIATE_TEST_SUITE_P(Blocks, ExtractDamagedBlock,
                         ::testing::Values(DamageRow{"Block0", {800, 800, 800, 800}, 0},
                                           DamageRow{"Block1", {800, 800, 800, 800}, 1},
                                           DamageRow{"Block3", {800, 800, 800, 800}, 3},
                                           DamageRow{"SecondRunOfAReader", {1600, 1600, 400, 400}, 2}),
                         [](const ::testing::TestParamInfo<DamageRow>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// An entry refused in a later block refuses the archive before any block is
// written, with one reader or several.

struct LateRefusalRow {
    const char* label;
    QStringList options;  // of the second 7zz run
    QString item;
};

void PrintTo(const LateRefusalRow& row, std::ostream* out) { *out << row.label; }

class ExtractLateRefusal : public BlockArchiveTest, public ::testing::WithParamInterface<LateRefusalRow> {};

TEST_P(ExtractLateRefusal, LeavesNothing)
{
    writeTreeFile(QStringLiteral("work/a.bin"), patternBytes(700 * 1000, 1));
    writeTreeFile(QStringLiteral("work/b.bin"), patternBytes(700 * 1000, 2));
    writeTreeFile(QStringLiteral("outside.txt"), "outside");
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), treePath(QStringLiteral("work/link"))));
    const QString work = treePath(QStringLiteral("work"));
    const QStringList common{QStringLiteral("-mx=1"), QStringLiteral("-ms=off")};
    const QString archive = pack(QStringLiteral("late.7z"), common, {QStringLiteral("a.bin"), QStringLiteral("b.bin")}, work);
    ASSERT_FALSE(archive.isEmpty());
    ASSERT_FALSE(pack(QStringLiteral("late.7z"), common + GetParam().options, {GetParam().item}, work).isEmpty());
    const std::optional<BlockMap> map = mapOfFile(archive);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->entryBlock.size(), 3u);
    EXPECT_EQ(map->entryBlock.back(), 2);

    for (int readers : {1, 2}) {
        QString error;
        EXPECT_FALSE(extractInto(archive, targetPath(), readers, &error)) << readers;
        EXPECT_TRUE(error.startsWith(QStringLiteral("refused entry"))) << error.toStdString();
        EXPECT_EQ(listTree(targetPath()), QStringList());
    }
    EXPECT_EQ(readAll(treePath(QStringLiteral("outside.txt"))), QByteArray("outside"));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractLateRefusal,
    ::testing::Values(LateRefusalRow{"Link", {QStringLiteral("-snl")}, QStringLiteral("link")},
                      LateRefusalRow{"DotDot", {QStringLiteral("-spf")}, QStringLiteral("../outside.txt")}),
    [](const ::testing::TestParamInfo<LateRefusalRow>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vexil::test
