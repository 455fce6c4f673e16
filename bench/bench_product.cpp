/*
 * Builds a synthetic product directory, publishes it with the packing tool and reads back what was
 * published. makeProduct fills the directory from a ProductShape with the copied tools, copies of
 * system shared libraries, seeded random files, small text files and files of one repeated block.
 * It then runs tools.pack and records shape.describe() in made.txt, so a later call with an
 * identical shape reuses the result instead of rebuilding it. readPublished parses the manifest,
 * checks each archive's MD5 against it and asks 7zz for each archive's dictionary size and block
 * count. singleBlockArchives repacks each archive as one solid LZMA2 block and caches the result
 * behind a digest stamp file.
 */
#include "bench/bench_product.h"

#include "bench/bench_process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>
#include <map>
#include <cstring>
#include <cstdio>

namespace vexil::bench {

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// xorshift64*: the same bytes on every machine for the same seed.
class Random {
public:
    // A zero seed is replaced because an all-zero xorshift state would stay zero for ever.
    explicit Random(quint64 seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    quint64 next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // Fills 8 bytes per value, then the last 1 to 7 bytes from the low bytes of one more value;
    // for size 10 two values are drawn, the second supplying bytes 8 and 9. One extra value is
    // drawn even when size is a multiple of 8, which moves the sequence on for the next fill.
    void fill(char* data, qint64 size)
    {
        qint64 i = 0;
        for (; i + 8 <= size; i += 8) {
            const quint64 v = next();
            std::memcpy(data + i, &v, 8);
        }
        for (quint64 v = next(); i < size; ++i, v >>= 8)
            data[i] = char(v);
    }

private:
    quint64 state_;
};

bool writeFile(const QString& path, const QByteArray& bytes, QString* error)
{
    QFile file(path);
    // Fails on an open error or a short write, and reports either through *error.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool copyInto(const QString& source, const QString& target, QString* error)
{
    // The target is removed first because QFile::copy does not overwrite an existing file.
    QFile::remove(target);
    if (!QFile::copy(source, target)) {
        *error = QStringLiteral("cannot copy %1 to %2").arg(source, target);
        return false;
    }
    // Mode 0755, so the copied programs and libraries stay executable.
    QFile(target).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                 | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                 | QFileDevice::ExeOther);
    return true;
}

// The machine's shared libraries, largest variety first: every distinct file
// once, in name order, then again under new names when more bytes are wanted.
bool copyBinaries(const QString& directory, qint64 wanted, QString* error)
{
    // Distinct contents only: some libraries are installed under several
    // names as one file (the graphics drivers), and copies of one file would
    // pack into almost nothing. Files of equal size count as copies.
    std::map<QString, qint64> found;
    QSet<qint64> sizes;
    // The second folder is searched only if the first yields no readable, non-symlink file between
    // 16 KiB and 48 MiB.
    for (const QString& root : {QStringLiteral("/usr/lib/x86_64-linux-gnu"), QStringLiteral("/usr/lib")}) {
        QDirIterator it(root, {QStringLiteral("*.so*")}, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const qint64 size = it.fileInfo().size();
            if (size >= 16 * 1024 && size <= 48 * kMiB && it.fileInfo().isReadable())
                found.emplace(it.filePath(), size);
        }
        if (!found.empty())
            break;
    }
    QStringList candidates;
    // std::map iterates paths in sorted order, so the alphabetically first path of each size is
    // kept and one machine yields the same list every time.
    for (const auto& [path, size] : found) {  // in name order
        if (!sizes.contains(size)) {
            sizes.insert(size);
            candidates << path;
        }
    }
    if (candidates.isEmpty()) {
        *error = QStringLiteral("no shared libraries found to copy");
        return false;
    }
    QDir().mkpath(directory);
    qint64 copied = 0;
    // Each round copies the candidates again under an rN- prefix until the wanted bytes are
    // reached, and the last file may overshoot: with candidates of 10 and 20 MiB and 25 MiB
    // wanted, round 0 copies both (30 MiB) and stops.
    for (int round = 0; copied < wanted; ++round) {
        for (const QString& source : candidates) {
            if (copied >= wanted)
                break;
            QString name = QFileInfo(source).fileName();
            if (round > 0)
                name = QStringLiteral("r%1-").arg(round) + name;
            const QString target = directory + QLatin1Char('/') + name;
            if (QFileInfo::exists(target))
                continue;  // the same name in two library folders
            if (!copyInto(source, target, error))
                return false;
            copied += QFileInfo(target).size();
        }
    }
    return true;
}

bool writeRandomFiles(const QString& directory, qint64 total, int count, quint64 seed, QString* error)
{
    QDir().mkpath(directory);
    Random random(seed);
    // The remainder of the division is dropped, so 10 MiB over 3 files gives three files of
    // 3495253 bytes; count 0 writes nothing.
    const qint64 each = total / std::max(count, 1);
    QByteArray bytes(int(each), '\0');
    for (int i = 0; i < count; ++i) {
        random.fill(bytes.data(), bytes.size());
        // Names are padded to three digits: asset-000.bin, asset-001.bin and so on.
        if (!writeFile(QStringLiteral("%1/asset-%2.bin").arg(directory).arg(i, 3, 10, QLatin1Char('0')), bytes, error))
            return false;
    }
    return true;
}

// Text much like configuration, translations and scripts: words from a small
// vocabulary with numbers, so they compress as such files do.
bool writeSmallFiles(const QString& directory, int count, QString* error)
{
    static const char* const words[] = {"window", "button", "label", "value", "enabled", "color", "width", "height",
                                        "title", "locale", "string", "path", "resource", "layout", "margin",
                                        "font", "size", "icon", "action", "menu", "true", "false", "default"};
    // A fixed seed, so every build of the small files has the same contents.
    Random random(20240601);
    for (int i = 0; i < count; ++i) {
        // 200 files per subdirectory, so file 450 goes to d002; each directory is made when its
        // first file comes.
        const QString sub = QStringLiteral("%1/d%2").arg(directory).arg(i / 200, 3, 10, QLatin1Char('0'));
        if (i % 200 == 0)
            QDir().mkpath(sub);
        // Each file is 100 to 1899 bytes long; lines are appended until the size is reached, and
        // truncate cuts the last one short.
        const int size = 100 + int(random.next() % 1800);
        QByteArray text;
        text.reserve(size + 64);
        while (text.size() < size) {
            text += words[random.next() % (sizeof words / sizeof *words)];
            text += '.';
            text += words[random.next() % (sizeof words / sizeof *words)];
            text += " = ";
            text += QByteArray::number(qulonglong(random.next() % 100000));
            text += '\n';
        }
        text.truncate(size);
        if (!writeFile(QStringLiteral("%1/f%2.txt").arg(sub).arg(i, 5, 10, QLatin1Char('0')), text, error))
            return false;
    }
    return true;
}

// Large files made of one random block over and over: a package of any size
// that packs in seconds, for the memory figure of a large package.
bool writeRepeatedFiles(const QString& directory, qint64 total, int count, qint64 block, QString* error)
{
    QDir().mkpath(directory);
    QByteArray bytes(int(block), '\0');
    // The block is generated once from a fixed seed and written into every file, so all files
    // repeat the same bytes.
    Random(77).fill(bytes.data(), bytes.size());
    const qint64 each = total / std::max(count, 1);
    for (int i = 0; i < count; ++i) {
        QFile file(QStringLiteral("%1/part-%2.bin").arg(directory).arg(i, 2, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
        // The last write is shortened to each - written: with each at 10 MiB and block at 4 MiB,
        // the writes are 4, 4 and 2 MiB.
        for (qint64 written = 0; written < each; written += bytes.size()) {
            if (file.write(bytes.constData(), std::min<qint64>(bytes.size(), each - written)) < 0) {
                *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
                return false;
            }
        }
    }
    return true;
}

QString md5Of(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty string instead of a digest.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash md5(QCryptographicHash::Md5);
    // addData reads the open device to its end instead of loading the file into one array.
    md5.addData(&file);
    return QString::fromLatin1(md5.result().toHex());
}

// "LZMA2:24" (2^24 bytes), "LZMA2:1536k", "LZMA2:3m".
qint64 dictionaryOf(const QString& archive)
{
    RunOptions options;
    const ProcessRun list = runProgram(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-slt"), archive},
                                       options);
    qint64 largest = 0;
    // Every Method line of the listing is matched and the largest dictionary is returned; the
    // result is 0 when nothing matches or 7zz fails.
    static const QRegularExpression method(QStringLiteral("Method = .*LZMA2?:(\\d+)([kmg]?)"));
    auto it = method.globalMatch(list.output);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const qint64 n = m.captured(1).toLongLong();
        const QString unit = m.captured(2);
        qint64 bytes = n;
        if (unit == QLatin1String("k"))
            bytes = n * 1024;
        else if (unit == QLatin1String("m"))
            bytes = n * kMiB;
        else if (unit == QLatin1String("g"))
            bytes = n * 1024 * kMiB;
        else if (n < 48)
            bytes = qint64(1) << n;
        largest = std::max(largest, bytes);
    }
    return largest;
}

// "Blocks = N" of 7zz's technical listing; 1 when it names none.
int blocksOf(const QString& archive)
{
    RunOptions options;
    const ProcessRun list = runProgram(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-slt"), archive},
                                       options);
    // Multiline so that ^ matches at any line start; only the first Blocks line counts, and a
    // count of 0 is raised to 1.
    static const QRegularExpression blocks(QStringLiteral("^Blocks = (\\d+)"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = blocks.match(list.output);
    return m.hasMatch() ? std::max(1, m.captured(1).toInt()) : 1;
}

bool readPublished(const QString& tree, const QString& version, PublishedProduct* product, QString* error)
{
    // Reads <tree>/vexil/pc/manifest/<version>.xml, and each Package element maps to
    // <tree>/vexil/pc/<name>/<name>_<version>.7z.
    QFile manifest(QStringLiteral("%1/vexil/pc/manifest/%2.xml").arg(tree, version));
    if (!manifest.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no manifest %1").arg(manifest.fileName());
        return false;
    }
    QXmlStreamReader reader(&manifest);
    // Cleared so that a repeated call does not append to an earlier list.
    product->packages.clear();
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != QLatin1String("Package"))
            continue;
        PublishedPackage package;
        package.name = reader.attributes().value(QLatin1String("name")).toString();
        package.version = reader.attributes().value(QLatin1String("version")).toString();
        package.digest = reader.attributes().value(QLatin1String("hash")).toString().toLower();
        package.archive = QStringLiteral("%1/vexil/pc/%2/%2_%3.7z").arg(tree, package.name, package.version);
        package.archiveBytes = QFileInfo(package.archive).size();
        package.dictionaryBytes = dictionaryOf(package.archive);
        package.blocks = blocksOf(package.archive);
        // Both sides are lowercase hex; the first archive that does not match its manifest entry
        // stops the whole read.
        if (md5Of(package.archive) != package.digest) {
            *error = QStringLiteral("archive %1 does not match its manifest").arg(package.archive);
            return false;
        }
        product->packages << package;
    }
    if (product->packages.isEmpty()) {
        *error = QStringLiteral("the manifest %1 lists no package").arg(manifest.fileName());
        return false;
    }
    return true;
}

void countProduct(const QString& directory, PublishedProduct* product)
{
    // Reset first, then every regular file below directory is counted and its size added, whatever
    // its kind.
    product->files = 0;
    product->unpackedBytes = 0;
    QDirIterator it(directory, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++product->files;
        product->unpackedBytes += it.fileInfo().size();
    }
}

}  // namespace

QString ProductShape::describe() const
{
    // This text is also the made.txt stamp, so changing any field of the shape, or this format,
    // makes makeProduct rebuild.
    return QStringLiteral("%1 %2 distinct-binaries=%3 random=%4x%5 small=%6 repeated=%7x%8/%9")
        .arg(label, version)
        .arg(binaryBytes)
        .arg(randomFiles)
        .arg(randomBytes)
        .arg(smallFiles)
        .arg(repeatedFiles)
        .arg(repeatedBytes)
        .arg(repeatedBlock);
}

qint64 PublishedProduct::largestDictionary() const
{
    // Returns 0 for a product with no packages.
    qint64 largest = 0;
    for (const PublishedPackage& p : packages)
        largest = std::max(largest, p.dictionaryBytes);
    return largest;
}

// Writes repacked copies into single-block/ beside productDir, keeping each archive's file name,
// and returns them in package order; on the first failure it returns an empty list with *error
// set.
QStringList singleBlockArchives(const PublishedProduct& product, QString* error)
{
    const QString directory = QFileInfo(product.productDir).path() + QStringLiteral("/single-block");
    QDir().mkpath(directory);
    QStringList archives;
    RunOptions options;
    for (const PublishedPackage& package : product.packages) {
        const QString archive = directory + QLatin1Char('/') + QFileInfo(package.archive).fileName();
        // The path is listed even when the archive is reused, so the list always has one entry per
        // package.
        archives << archive;
        const QString stamp = archive + QStringLiteral(".of");
        QFile made(stamp);
        // Reused only when the .of stamp holds the current digest, so a changed source archive is
        // repacked.
        if (made.open(QIODevice::ReadOnly) && QString::fromLatin1(made.readAll()) == package.digest)
            continue;
        made.close();
        // The old copy is removed because 7zz a adds to an existing archive instead of replacing
        // it.
        QFile::remove(archive);
        const QString contents = directory + QStringLiteral("/contents");
        // The contents folder is shared scratch space, emptied before and after each package.
        QDir(contents).removeRecursively();
        const ProcessRun unpack = runProgram(
            QStringLiteral("7zz"), {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-bso0"), QStringLiteral("-bsp0"),
                                    QStringLiteral("-o") + contents, package.archive},
            options);
        RunOptions inContents;
        inContents.workingDirectory = contents;
        // -ms=on makes the archive solid and -md=64m sets a 64 MiB dictionary, and "." from inside
        // contents keeps the stored paths relative; if unpacking failed, pack takes unpack's
        // result, so its output is what gets reported.
        const ProcessRun pack = unpack.ok()
            ? runProgram(QStringLiteral("7zz"),
                         {QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-m0=lzma2"), QStringLiteral("-mf=off"),
                          QStringLiteral("-mx=9"), QStringLiteral("-ms=on"), QStringLiteral("-md=64m"), QStringLiteral("-bd"),
                          QStringLiteral("-bso0"), QStringLiteral("-bsp0"), archive, QStringLiteral(".")},
                         inContents)
            : unpack;
        QDir(contents).removeRecursively();
        // blocksOf confirms a single block, so an archive that still comes out in several blocks
        // is treated as an error.
        if (!pack.ok() || blocksOf(archive) != 1) {
            *error = QStringLiteral("cannot make a single-block copy of %1: %2").arg(package.archive, pack.output.trimmed());
            return {};
        }
        if (!made.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write %1").arg(stamp);
            return {};
        }
        // The stamp is written last, so a failed repack leaves no stamp and is attempted again
        // next time.
        made.write(package.digest.toLatin1());
    }
    return archives;
}

// Lays out directory/product and directory/tree. The assets, data and large folders each become a
// --package only when their shape field is nonzero, while lib is copied into the root with no
// --package argument.
bool makeProduct(const ProductShape& shape, const QString& directory, const ProductTools& tools,
                 PublishedProduct* product, QString* error)
{
    product->productDir = directory + QStringLiteral("/product");
    product->tree = directory + QStringLiteral("/tree");
    product->version = shape.version;
    const QString stampPath = directory + QStringLiteral("/made.txt");
    QFile stamp(stampPath);
    // Reuse depends only on the stamp text; the files under directory are counted and read back
    // but not rebuilt.
    if (stamp.open(QIODevice::ReadOnly) && QString::fromUtf8(stamp.readAll()).trimmed() == shape.describe()) {
        std::printf("  %s: reusing %s\n", qPrintable(shape.label), qPrintable(directory));
        countProduct(product->productDir, product);
        return readPublished(product->tree, shape.version, product, error);
    }
    stamp.close();
    // The stamp is removed before the tree, so an interrupted rebuild never leaves a stamp over
    // partial contents.
    QFile::remove(stampPath);
    QDir(directory).removeRecursively();
    QDir().mkpath(product->productDir);
    std::printf("  %s: making the product in %s\n", qPrintable(shape.label), qPrintable(directory));
    std::fflush(stdout);

    const QString root = product->productDir;
    if (!copyInto(tools.vexil, root + QStringLiteral("/vexil"), error)
        || !copyInto(tools.entryLibrary, root + QStringLiteral("/libvexilapp.so"), error))
        return false;
    QStringList packageArguments;
    if (shape.binaryBytes > 0 && !copyBinaries(root + QStringLiteral("/lib"), shape.binaryBytes, error))
        return false;
    if (shape.randomBytes > 0) {
        // The fixed seed makes every rebuild write identical asset bytes.
        if (!writeRandomFiles(root + QStringLiteral("/assets"), shape.randomBytes, shape.randomFiles, 4242, error))
            return false;
        packageArguments << QStringLiteral("--package") << QStringLiteral("assets=assets");
    }
    if (shape.smallFiles > 0) {
        if (!writeSmallFiles(root + QStringLiteral("/data"), shape.smallFiles, error))
            return false;
        packageArguments << QStringLiteral("--package") << QStringLiteral("data=data");
    }
    if (shape.repeatedBytes > 0) {
        if (!writeRepeatedFiles(root + QStringLiteral("/large"), shape.repeatedBytes, shape.repeatedFiles,
                                shape.repeatedBlock, error))
            return false;
        packageArguments << QStringLiteral("--package") << QStringLiteral("large=large");
    }

    std::printf("  %s: packing with vexil-pack (LZMA2, this takes a while for the full product)\n",
                qPrintable(shape.label));
    std::fflush(stdout);
    // The order is entry library and function, one --package name=folder per present folder, then
    // the source root, the version and the output tree.
    const QStringList arguments = QStringList{QStringLiteral("--entry"), QStringLiteral("libvexilapp.so"),
                                              QStringLiteral("--function"), QStringLiteral("VexilMain")}
                                  + packageArguments + QStringList{root, shape.version, product->tree};
    // Runs with the default options, so its captured output is available to the error message.
    const ProcessRun pack = runProgram(tools.pack, arguments);
    if (!pack.ok()) {
        *error = QStringLiteral("vexil-pack failed (exit %1): %2").arg(pack.exitCode).arg(pack.output.trimmed());
        return false;
    }
    // Counted after packing, so the figures cover everything in the product directory, including
    // the copied tool and entry library.
    countProduct(root, product);
    if (!readPublished(product->tree, shape.version, product, error))
        return false;
    if (!stamp.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1").arg(stampPath);
        return false;
    }
    // Written only after a successful pack and read-back, so any failure leaves no stamp and the
    // next call rebuilds.
    stamp.write(shape.describe().toUtf8() + '\n');
    return true;
}

}  // namespace vexil::bench
