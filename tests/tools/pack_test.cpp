// vexil-pack as a real child process with the real 7zz: the tree it writes and
// the input it refuses.
#include "tool_test_support.h"

#include "net/release_signature.h"
#include "vexil_config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace vexil::test {
namespace {

// One Package element of a manifest, with each attribute kept as the raw text read from the XML,
// so size stays a decimal string and the tests compare it with QString::number of the archive's
// byte count.
struct ManifestPackageRow {
    QString name;
    QString version;
    QString hash;
    QString sha256;
    QString size;
};

// Packages in document order. entryFile and entryFunction come from the last Entry element met,
// and stay empty when the manifest has none.
struct ParsedManifest {
    QList<ManifestPackageRow> packages;
    QString entryFile;
    QString entryFunction;
};

// Walks the XML as a stream and looks only at Package and Entry start elements, at any depth. An
// attribute that is absent reads as an empty string. A parse error stops the walk and returns what
// was gathered up to that point.
ParsedManifest parseManifest(const QByteArray& bytes)
{
    ParsedManifest manifest;
    QXmlStreamReader xml(bytes);
    // The loop also ends at the first parse error, so a broken manifest yields a partial result
    // rather than looping.
    while (!xml.atEnd() && !xml.hasError()) {
        // End elements, text and comments are skipped; only an opening tag carries the attributes
        // read below.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attributes = xml.attributes();
        if (xml.name() == QLatin1String("Package")) {
            manifest.packages.append({attributes.value(QLatin1String("name")).toString(),
                                      attributes.value(QLatin1String("version")).toString(),
                                      attributes.value(QLatin1String("hash")).toString(),
                                      attributes.value(QLatin1String("sha256")).toString(),
                                      attributes.value(QLatin1String("size")).toString()});
        } else if (xml.name() == QLatin1String("Entry")) {
            manifest.entryFile = attributes.value(QLatin1String("file")).toString();
            manifest.entryFunction = attributes.value(QLatin1String("function")).toString();
        }
    }
    // This failure is non-fatal so the caller keeps running; a later ASSERT on the package count
    // then stops a test that got too few rows.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return manifest;
}

// The coder chains of the archive's files, as 7zz lists them ("LZMA2:24").
QStringList archiveMethods(const QString& archive)
{
    // Lists the archive in 7zz's technical format, where each entry has its own "Key = value"
    // lines, and keeps every non-empty Method value.
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("7zz")),
                  {QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"), archive});
    // The wait result is not checked. A run that times out, or a 7zz that is not found, gives no
    // output, and the EXPECT below then reports an empty list.
    process.waitForFinished(60000);
    QStringList methods;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        // "Method = " is nine characters and its trimmed form "Method =" is eight, so size > 8
        // means a value follows. For example "Method = LZMA2:24" yields "LZMA2:24", while an entry
        // with an empty Method is skipped.
        if (line.startsWith("Method = ") && line.trimmed().size() > 8)
            methods.append(QString::fromUtf8(line.mid(9).trimmed()));
    }
    // An archive that lists no method at all would make the per-method checks of the callers pass
    // vacuously, so an empty list fails here.
    EXPECT_FALSE(methods.isEmpty());
    return methods;
}

// Builds a small product with a blank and a wildcard in file names, nested plugin folders, an
// empty folder and a link. tree_ is only a path: packing creates it, so a test can check that
// nothing was published.
class PackTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        product_ = home_.makeDir(QStringLiteral("product"));
        tree_ = home_.root() + QStringLiteral("/tree");
        writeFile(product_ + QStringLiteral("/libvexilapp.so"), QByteArray("\x7f" "ELF fake library", 20));
        writeFile(product_ + QStringLiteral("/vexil"), "launcher");
        // A blank and a star in file names would break any step that splits or expands names. The
        // exact comparison of unpacked files with the product catches a lost or extra file.
        writeFile(product_ + QStringLiteral("/data/My Notes.txt"), "notes with a blank in the name");
        writeFile(product_ + QStringLiteral("/data/star*.txt"), "a wildcard character in the name");
        writeFile(product_ + QStringLiteral("/plugins/a/p.so"), "plugin");
        writeFile(product_ + QStringLiteral("/plugins/b.so"), "second plugin");
        ASSERT_TRUE(QDir().mkpath(product_ + QStringLiteral("/empty")));
        // A link to a file is packed as the file it names.
        ASSERT_TRUE(QFile::link(QStringLiteral("libvexilapp.so"), product_ + QStringLiteral("/libvexilapp.so.1")));
    }

    // Passes the default entry options, then extra, then the three positional arguments product,
    // version and tree. A non-null path replaces PATH for the child only; the default null QString
    // leaves the inherited PATH as it is.
    ToolRun pack(const QString& version, const QStringList& extra = {}, const QString& path = QString())
    {
        QProcessEnvironment environment = childEnvironment(home_);
        if (!path.isNull())
            environment.insert(QStringLiteral("PATH"), path);
        QStringList arguments{QStringLiteral("--entry"), QStringLiteral("libvexilapp.so"),
                              QStringLiteral("--function"), QStringLiteral("vexilMain")};
        // Options such as --package or --key come after --entry and --function but before the
        // positional arguments.
        arguments += extra;
        arguments += {product_, version, tree_};
        return runTool(QStringLiteral(VEXIL_PACK_PROGRAM), arguments, environment);
    }

    QString treeFile(const QString& relative) const { return tree_ + QLatin1Char('/') + relative; }

    // Returns the updateInfo string of v.js. It is empty when the file is missing, is not a JSON
    // object, or lacks the key, because each of these steps yields an empty value.
    QString announced() const
    {
        return QJsonDocument::fromJson(readFile(treeFile(QStringLiteral("vexil/pc/v.js"))))
            .object()
            .value(QLatin1String("updateInfo"))
            .toString();
    }

    QString product_;
    QString tree_;
};

TEST_F(PackTest, WritesArchivesManifestAndUpdateAnswer)
{
    // A real executable as the launcher: 7zz would otherwise pick a filter for it.
    ASSERT_TRUE(QFile::remove(product_ + QStringLiteral("/vexil")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VEXIL_PACK_PROGRAM), product_ + QStringLiteral("/vexil")));
    // "name=folder" makes plugins its own package. Everything else falls to core, which is why
    // exactly two rows are expected with core first.
    const ToolRun run = pack(QStringLiteral("1.0.0"), {QStringLiteral("--package"), QStringLiteral("plugins=plugins")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    const ParsedManifest manifest = parseManifest(readFile(treeFile(QStringLiteral("vexil/pc/manifest/1.0.0.xml"))));
    EXPECT_EQ(manifest.entryFile, QStringLiteral("libvexilapp.so"));
    EXPECT_EQ(manifest.entryFunction, QStringLiteral("vexilMain"));
    ASSERT_EQ(manifest.packages.size(), 2);
    EXPECT_EQ(manifest.packages[0].name, QStringLiteral("core"));
    EXPECT_EQ(manifest.packages[1].name, QStringLiteral("plugins"));

    // Each archive sits at <name>/<name>_<version>.7z, matches its digest, and
    // together they give back the product exactly, each file once.
    QMap<QString, QByteArray> unpacked;
    for (const ManifestPackageRow& package : manifest.packages) {
        EXPECT_EQ(package.version, QStringLiteral("1.0.0"));
        const QString archive = treeFile(QStringLiteral("vexil/pc/%1/%1_%2.7z").arg(package.name, package.version));
        const QByteArray bytes = readFile(archive);
        ASSERT_FALSE(bytes.isEmpty()) << archive.toStdString();
        // The file must begin with the 7z signature, so a file of another format under the .7z
        // name fails here.
        EXPECT_TRUE(bytes.startsWith("7z\xBC\xAF\x27\x1C"));
        // The manifest records the archive's MD5 and SHA-256 as lower-case hex and its size as a
        // decimal byte count, each checked against the bytes on disk.
        EXPECT_EQ(package.hash, md5Hex(bytes));
        EXPECT_EQ(package.sha256, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(package.size, QString::number(bytes.size()));
        // 7zz lists a coder chain with a space between its coders, so a lone LZMA2 coder with no
        // filter in front shows no space.
        for (const QString& method : archiveMethods(archive))
            EXPECT_TRUE(method.startsWith(QLatin1String("LZMA2")) && !method.contains(QLatin1Char(' ')))
                << method.toStdString();
        // Each package unpacks into its own folder, so two archives holding the same path cannot
        // overwrite each other before the check below.
        const QMap<QString, QByteArray> files =
            extractArchive(archive, home_.root() + QStringLiteral("/unpacked/") + package.name);
        for (auto it = files.begin(); it != files.end(); ++it) {
            // A relative path met in two packages means a file was packed twice.
            EXPECT_FALSE(unpacked.contains(it.key())) << it.key().toStdString();
            // A file lies under plugins/ exactly when it came from the plugins package: the
            // archive keeps the folder prefix, and core leaves that folder out.
            EXPECT_EQ(package.name == QLatin1String("plugins"), it.key().startsWith(QLatin1String("plugins/")))
                << it.key().toStdString();
            unpacked.insert(it.key(), it.value());
        }
    }
    // The union of all packages must equal the product tree byte for byte, the link included as
    // the file it names.
    EXPECT_EQ(unpacked, treeContents(product_));
    EXPECT_EQ(announced(), QStringLiteral("1.0.0"));
    // Nothing of the packing run stays in the tree besides what it published.
    EXPECT_EQ(QDir(tree_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("vexil")});
}

// The manifest and v.js are signed with the key given (or the build's own
// development key), each signature bound to the version it was made for.
TEST_F(PackTest, KeygenMakesAPrivateKeyAndPublicationsAreSignedWithIt)
{
    // keygen writes the private key at the given path and the public key next to it with ".pub"
    // appended.
    const QString key = home_.root() + QStringLiteral("/publisher.key");
    const ToolRun keygen = runTool(QStringLiteral(VEXIL_PACK_PROGRAM), {QStringLiteral("keygen"), key},
                                   childEnvironment(home_));
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err.toStdString();
    // The owner may read the private key, and no group or other permission bit may be set.
    const QFileDevice::Permissions mode = QFileInfo(key).permissions();
    EXPECT_TRUE(mode & QFileDevice::ReadOwner);
    EXPECT_FALSE(mode & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                         | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    const QByteArray publicKey = readFile(key + QStringLiteral(".pub")).trimmed();
    // keygen also prints the public key, so the publisher can copy it from the output.
    EXPECT_TRUE(keygen.out.contains(QString::fromLatin1(publicKey)));
    // A key is never replaced.
    EXPECT_EQ(runTool(QStringLiteral(VEXIL_PACK_PROGRAM), {QStringLiteral("keygen"), key}, childEnvironment(home_))
                  .exitCode,
              1);

    ASSERT_EQ(pack(QStringLiteral("1.0.0"), {QStringLiteral("--key"), key}).exitCode, 0);
    const QByteArray manifest = readFile(treeFile(QStringLiteral("vexil/pc/manifest/1.0.0.xml")));
    const QByteArray manifestSignature = readFile(treeFile(QStringLiteral("vexil/pc/manifest/1.0.0.xml.sig")));
    const QByteArray answer = readFile(treeFile(QStringLiteral("vexil/pc/v.js")));
    const QByteArray answerSignature = readFile(treeFile(QStringLiteral("vexil/pc/v.js.sig")));
    EXPECT_EQ(verifyRelease(publicKey, SignedKind::Manifest, "1.0.0", manifest, manifestSignature), SignatureCheck::Valid);
    EXPECT_EQ(verifyRelease(publicKey, SignedKind::UpdateAnswer, "1.0.0", answer, answerSignature), SignatureCheck::Valid);
    // The same bytes and signature checked for another version give Mismatch, because the version
    // is part of what was signed.
    EXPECT_EQ(verifyRelease(publicKey, SignedKind::Manifest, "1.0.1", manifest, manifestSignature),
              SignatureCheck::Mismatch);
    // The build's own public key rejects a publication signed with the generated key.
    EXPECT_EQ(verifyRelease(config::kPublisherPublicKey, SignedKind::Manifest, "1.0.0", manifest, manifestSignature),
              SignatureCheck::Mismatch);

    // Without --key a development build signs with its own key pair.
    ASSERT_EQ(pack(QStringLiteral("1.0.1")).exitCode, 0);
    // Without --key the signature checks against config::kPublisherPublicKey, the build's own
    // pair.
    EXPECT_EQ(verifyRelease(config::kPublisherPublicKey, SignedKind::Manifest, "1.0.1",
                            readFile(treeFile(QStringLiteral("vexil/pc/manifest/1.0.1.xml"))),
                            readFile(treeFile(QStringLiteral("vexil/pc/manifest/1.0.1.xml.sig")))),
              SignatureCheck::Valid);

    // A file that is not a key is refused before anything is written.
    writeFile(home_.root() + QStringLiteral("/not-a-key"), "hello");
    // The bad key must be refused before version 1.0.2 is written, which the check for a missing
    // manifest confirms.
    const ToolRun refused = pack(QStringLiteral("1.0.2"), {QStringLiteral("--key"), home_.root() + QStringLiteral("/not-a-key")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("not a signing key"))) << refused.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(treeFile(QStringLiteral("vexil/pc/manifest/1.0.2.xml"))));
}

// "LZMA2:24" (2^24 bytes), "LZMA2:1536k", "LZMA2:3m"; -1 when unreadable.
qint64 dictionaryBytes(const QString& method)
{
    // Takes the text after the first colon. A method without a colon gives an empty size, which
    // parses as 0 and ends as -1.
    const QString size = method.section(QLatin1Char(':'), 1);
    // Drops a trailing k or m before parsing. For example "1536k" becomes 1536, which the next
    // line turns into 1536 * 1024 = 1572864 bytes.
    const qint64 n = size.left(size.size() - (size.endsWith(QLatin1Char('k')) || size.endsWith(QLatin1Char('m')) ? 1 : 0)).toLongLong();
    if (size.endsWith(QLatin1Char('k')))
        return n * 1024;
    if (size.endsWith(QLatin1Char('m')))
        return n * 1024 * 1024;
    // A bare number is a power of two: "24" gives 1 << 24 = 16777216. Only exponents 1 to 39 are
    // accepted; any other value, or text that does not parse, gives -1.
    return n > 0 && n < 40 ? qint64(1) << n : -1;
}

// A package larger than the smallest block is stored in several solid blocks
// (so that installers can decode them on several cores), each with a
// dictionary no larger than a block; the archive still gives back the files.
TEST_F(PackTest, StoresALargePackageInBoundedBlocks)
{
    // Five files of 1,000,000 bytes come from a linear congruential generator seeded i + 1, so
    // each file differs from the others and hardly compresses.
    for (int i = 0; i < 5; ++i) {
        QByteArray data(1000 * 1000, '\0');
        quint32 state = quint32(i + 1);
        for (char& c : data) {
            state = state * 1664525u + 1013904223u;
            // Each byte is taken from the top eight bits of the state, which vary more than its
            // low bits.
            c = char(state >> 24);
        }
        writeFile(product_ + QStringLiteral("/assets/a%1.bin").arg(i), data);
    }
    const ToolRun run = pack(QStringLiteral("1.0.0"), {QStringLiteral("--package"), QStringLiteral("assets=assets")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString archive = treeFile(QStringLiteral("vexil/pc/assets/assets_1.0.0.7z"));

    // Runs the same listing as archiveMethods, but reads the Block line that numbers the solid
    // block holding each file.
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("7zz")),
                  {QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"), archive});
    process.waitForFinished(60000);
    QSet<QByteArray> blocks;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        // "Block = " is eight characters. Entries with an empty value, such as a folder, belong to
        // no block and are skipped.
        if (line.startsWith("Block = ") && !line.mid(8).trimmed().isEmpty())
            blocks.insert(line.mid(8).trimmed());
    }
    // Two files take 2,000,000 bytes, within 2 MiB = 2,097,152, while three would take 3,000,000.
    // Five files thus pack as 2 + 2 + 1, which makes three blocks.
    EXPECT_EQ(blocks.size(), 3);  // two files of 1 MB fit in the 2 MiB limit
    // Every coder's dictionary must be readable and at most one block's limit, 2 MiB.
    for (const QString& method : archiveMethods(archive)) {
        const qint64 dictionary = dictionaryBytes(method);
        EXPECT_GT(dictionary, 0) << method.toStdString();
        EXPECT_LE(dictionary, 2 * 1024 * 1024) << method.toStdString();
    }
    // Only the assets/ files of the product are expected, since the rest went into core; the
    // archive must hold exactly these.
    QMap<QString, QByteArray> expected;
    const QMap<QString, QByteArray> product = treeContents(product_);
    for (auto it = product.begin(); it != product.end(); ++it)
        if (it.key().startsWith(QLatin1String("assets/")))
            expected.insert(it.key(), it.value());
    EXPECT_EQ(extractArchive(archive, home_.root() + QStringLiteral("/unpacked")), expected);
}

struct Refusal {
    const char* label;
    QString version;
    QStringList extra;   // replaces the entry options when it holds "--entry"
    QString message;     // expected in the error output
};

// gtest prints a failing parameter with this function, so the label appears instead of raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.label;
}

class PackRefusalTest : public PackTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PackRefusalTest, RefusesAndWritesNothing)
{
    // When the row brings its own --entry, the tool runs without the fixture's default entry
    // options. This lets a row such as NoFunction leave out --function altogether.
    const Refusal& refusal = GetParam();
    ToolRun run;
    if (refusal.extra.contains(QStringLiteral("--entry"))) {
        run = runTool(QStringLiteral(VEXIL_PACK_PROGRAM), refusal.extra + QStringList{product_, refusal.version, tree_},
                      childEnvironment(home_));
    } else {
        run = pack(refusal.version, refusal.extra);
    }
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(refusal.message)) << run.err.toStdString();
    // The tree's top folder must not exist at all: a refusal leaves no partial publication.
    EXPECT_FALSE(QFileInfo::exists(treeFile(QStringLiteral("vexil")))) << "something was published";
}

// Option names shared by the rows below, so each row lists only what makes it different.
const QString kPackage = QStringLiteral("--package");
const QString kEntry = QStringLiteral("--entry");
const QString kFunction = QStringLiteral("--function");

// Each row names its test by its label. Version rows require exactly three plain numbers; package
// rows cover clashing names, overlapping folders (a trailing slash still means the same folder),
// reserved names and folders outside the product.
INSTANTIATE_TEST_SUITE_P(
    BadInput, PackRefusalTest,
    ::testing::Values(
        Refusal{"TwoParts", "1.2", {}, "bad version text \"1.2\""},
        Refusal{"FourParts", "1.2.3.4", {}, "cut \"1.2.3.4\" to its first three parts"},
        Refusal{"LeadingLetter", "v1.2.3", {}, "bad version text"},
        Refusal{"LeadingBlank", " 1.2.3", {}, "bad version text"},
        Refusal{"TrailingBlank", "1.2.3 ", {}, "bad version text"},
        Refusal{"Sign", "1.-2.3", {}, "bad version text"},
        Refusal{"ArabicIndicDigits", QString::fromUtf8("\u0661.0.0"), {}, "bad version text"},
        Refusal{"Empty", "", {}, "bad version text"},
        Refusal{"EntryMissing", "1.0.0", {kEntry, "libnone.so", kFunction, "vexilMain"},
                "entry library \"libnone.so\" is missing"},
        Refusal{"EntryIsFolder", "1.0.0", {kEntry, "plugins", kFunction, "vexilMain"}, "is missing"},
        Refusal{"EntryOutside", "1.0.0", {kEntry, "../product/libvexilapp.so", kFunction, "vexilMain"},
                "must be a path inside the product directory"},
        Refusal{"EntryAbsolute", "1.0.0", {kEntry, "/usr/lib/libc.so", kFunction, "vexilMain"},
                "must be a path inside the product directory"},
        Refusal{"NoEntry", "1.0.0", {kEntry, "", kFunction, "vexilMain"}, "no entry library given"},
        Refusal{"NoFunction", "1.0.0", {kEntry, "libvexilapp.so"}, "no entry function given"},
        Refusal{"BadFunction", "1.0.0", {kEntry, "libvexilapp.so", kFunction, "vexil Main"}, "not a valid exported name"},
        Refusal{"SameNameTwice", "1.0.0", {kPackage, "extra=plugins/a", kPackage, "extra=data"}, "\"extra\" is used twice"},
        Refusal{"SameNameAsMain", "1.0.0", {kPackage, "core=plugins"}, "\"core\" is used twice"},
        Refusal{"NamesDifferInCase", "1.0.0", {kPackage, "Plugins=plugins", kPackage, "plugins=data"},
                "differ only in letter case"},
        Refusal{"NestedFolders", "1.0.0", {kPackage, "plugins=plugins", kPackage, "pa=plugins/a"}, "overlap"},
        Refusal{"SameFolderTwice", "1.0.0", {kPackage, "one=data", kPackage, "two=data/"}, "overlap"},
        Refusal{"NameWithSlash", "1.0.0", {kPackage, "a/b=plugins"}, "bad package name \"a/b\""},
        Refusal{"NameWithDots", "1.0.0", {kPackage, "..=plugins"}, "bad package name \"..\""},
        Refusal{"ReservedName", "1.0.0", {kPackage, "manifest=plugins"}, "bad package name \"manifest\""},
        Refusal{"FolderMissing", "1.0.0", {kPackage, "extra=nothing"}, "is not a folder of the product directory"},
        Refusal{"FolderOutside", "1.0.0", {kPackage, "extra=../tree"}, "must be a folder inside"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

// The output tree lies inside the product folder, so the product tree would contain its own
// output. It is refused, and the out folder must not be created.
TEST_F(PackTest, RefusesTreeInsideProduct)
{
    const ToolRun run = runTool(QStringLiteral(VEXIL_PACK_PROGRAM),
                                {kEntry, QStringLiteral("libvexilapp.so"), kFunction, QStringLiteral("vexilMain"),
                                 product_, QStringLiteral("1.0.0"), product_ + QStringLiteral("/out")},
                                childEnvironment(home_));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("must not lie inside the product directory"))) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(product_ + QStringLiteral("/out")));
}

// A link whose target does not exist stops packing, and the message names the link by its path
// relative to the product.
TEST_F(PackTest, RefusesBrokenLinkInProduct)
{
    ASSERT_TRUE(QFile::link(product_ + QStringLiteral("/gone"), product_ + QStringLiteral("/dangling")));
    const ToolRun run = pack(QStringLiteral("1.0.0"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("broken link in the product directory: \"dangling\"")))
        << run.err.toStdString();
}

// A second pack of 1.0.0 must fail and leave both the manifest and the archive byte for byte as
// they were.
TEST_F(PackTest, PublishedVersionIsNotOverwrittenWithoutAsking)
{
    ASSERT_EQ(pack(QStringLiteral("1.0.0")).exitCode, 0);
    const QString manifestFile = treeFile(QStringLiteral("vexil/pc/manifest/1.0.0.xml"));
    const QString archiveFile = treeFile(QStringLiteral("vexil/pc/core/core_1.0.0.7z"));
    const QByteArray manifest = readFile(manifestFile);
    const QByteArray archive = readFile(archiveFile);

    // The library is changed first so that a replaced archive can be told from the old one.
    writeFile(product_ + QStringLiteral("/libvexilapp.so"), "a changed library");
    const ToolRun again = pack(QStringLiteral("1.0.0"));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.contains(QStringLiteral("version 1.0.0 is already published"))) << again.err.toStdString();
    EXPECT_TRUE(again.err.contains(QStringLiteral("--overwrite")));
    EXPECT_EQ(readFile(manifestFile), manifest);
    EXPECT_EQ(readFile(archiveFile), archive);

    // A stray archive of the version counts as published as well.
    ASSERT_TRUE(QFile::remove(manifestFile));
    // With the manifest gone, the archive left for that version still blocks publication.
    EXPECT_EQ(pack(QStringLiteral("1.0.0")).exitCode, 1);
    EXPECT_EQ(readFile(archiveFile), archive);

    // --overwrite replaces the archive, and the new manifest's hash matches the new archive, not
    // the old one.
    const ToolRun replaced = pack(QStringLiteral("1.0.0"), {QStringLiteral("--overwrite")});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err.toStdString();
    const QByteArray newArchive = readFile(archiveFile);
    EXPECT_NE(newArchive, archive);
    const ParsedManifest parsed = parseManifest(readFile(manifestFile));
    ASSERT_EQ(parsed.packages.size(), 1);
    EXPECT_EQ(parsed.packages[0].hash, md5Hex(newArchive));
}

TEST_F(PackTest, UpdateAnswerNamesTheHighestPublishedVersion)
{
    ASSERT_EQ(pack(QStringLiteral("1.9.0")).exitCode, 0);
    ASSERT_EQ(pack(QStringLiteral("1.10.0")).exitCode, 0);
    // Compared as text, "1.9.0" sorts after "1.10.0"; compared as numbers, 10 > 9 picks 1.10.0.
    EXPECT_EQ(announced(), QStringLiteral("1.10.0"));  // by numbers, not by text

    // An older version is still published, but v.js keeps naming the highest version, and the
    // output says so.
    const ToolRun older = pack(QStringLiteral("1.2.0"));
    ASSERT_EQ(older.exitCode, 0);
    EXPECT_TRUE(older.out.contains(QStringLiteral("the update check names 1.10.0"))) << older.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(treeFile(QStringLiteral("vexil/pc/manifest/1.2.0.xml"))));
    EXPECT_EQ(announced(), QStringLiteral("1.10.0"));

    // --no-announce publishes 2.0.0 without touching v.js; the next ordinary pack of 2.0.1
    // announces again.
    ASSERT_EQ(pack(QStringLiteral("2.0.0"), {QStringLiteral("--no-announce")}).exitCode, 0);
    EXPECT_EQ(announced(), QStringLiteral("1.10.0"));
    ASSERT_EQ(pack(QStringLiteral("2.0.1")).exitCode, 0);
    EXPECT_EQ(announced(), QStringLiteral("2.0.1"));
}

TEST_F(PackTest, SaysSoWhen7zzIsMissing)
{
    const QString emptyBin = home_.makeDir(QStringLiteral("bin"));
    // PATH is replaced by an empty folder, so 7zz cannot be found. The run must fail before the
    // tree is created.
    const ToolRun run = pack(QStringLiteral("1.0.0"), {}, emptyBin);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("7zz was not found on PATH"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("7zip")));
    EXPECT_FALSE(QFileInfo::exists(treeFile(QStringLiteral("vexil"))));
}

TEST_F(PackTest, WarnsWhenTheLauncherIsMissing)
{
    // A product without a launcher still packs, with exit code 0, but stderr carries a warning.
    ASSERT_TRUE(QFile::remove(product_ + QStringLiteral("/vexil")));
    const ToolRun run = pack(QStringLiteral("1.0.0"));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("warning: the product directory has no launcher"))) << run.err.toStdString();
}

}  // namespace
}  // namespace vexil::test
