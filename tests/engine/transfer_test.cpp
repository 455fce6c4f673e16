// The engine's transfers against a real HTTP server on 127.0.0.1: the update
// check, the manifest download and the package cache.
#include "base/localization.h"
#include "engine/install_engine.h"
#include "engine/manifest.h"
#include "engine/manifest_download.h"
#include "engine/package_cache.h"
#include "engine/package_download.h"
#include "engine/update_check.h"
#include "net/update_context.h"
#include "recording_observer.h"
#include "support/case_names.h"
#include "support/release_signing.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "vexil_config.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>

namespace vexil {
namespace {

using test::Reply;
using test::Report;

// Lower-case hex MD5, the form used here for the manifest's hash attribute and for the query
// signature n.
QByteArray md5Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// Fills size bytes from a xorshift generator whose starting state is offset by seed. The same size
// and seed always give the same bytes, so tests can build a different archive of equal length by
// changing only the seed.
QByteArray archiveBytes(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + static_cast<quint32>(seed);
    for (int i = 0; i < size; ++i) {
        // Shifts of 13, 17 and 5; the low 8 bits of each new state become the next byte.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // Gives an empty array when the file is missing or unreadable, so a comparison with the
    // expected bytes fails instead of crashing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // The ASSERT returns only from this helper; the calling test continues.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Serves a signed document but answers it only once its signature has been
// asked for, or after 5 s; `early` tells which. A signature fetched after the
// document's answer (a round trip later) leaves it false.
void serveOnceItsSignatureIsAsked(test::TestServer& server, const QString& path, const QByteArray& body,
                                  SignedKind kind, const QString& version, std::atomic<bool>* early)
{
    // serveSigned sets up the signed reply. The handler set next answers the document path itself
    // and holds its reply until a request for path.sig arrives.
    test::serveSigned(server, path, Reply::ok(body), kind, version);
    // server is captured by reference and must outlive the handler. path, body and the pointer to
    // the caller's atomic are copied.
    server.setHandler(path, [&server, path, body, early](const test::RecordedRequest&) {
        *early = server.waitForRequests(path + ".sig", 1, 5000);
        return Reply::ok(body);
    });
}

// ----------------------------------------------------------------- update check

class UpdateCheckTest : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.isRunning());
        // Empties the shared update context, so a value left by an earlier test cannot satisfy the
        // checks below.
        clearUpdateContext();
    }

    // Serves the answer signed, as the publisher would, for the version it names.
    void answer(const Reply& reply)
    {
        // Only the text before the first NUL decides which version the signature covers, the same
        // cut the client makes in BodyIsCutAtNulAndAtTheAnnouncedLength.
        const QByteArray text = reply.body.left(reply.body.indexOf('\0') < 0 ? reply.body.size() : reply.body.indexOf('\0'));
        // Signed for the destination the answer names, e.g. 1.0.2 for updateInfo 1.0.2, or for an
        // empty version when it names none.
        test::serveSigned(server_, kPath, reply, SignedKind::UpdateAnswer, destinationFromAnswer(text));
    }
    QString check(const QString& source, const QString& language)
    {
        return checkForUpdate(source, language, server_.baseUrl());
    }
    test::RecordedRequest lastRequest() const { return server_.requests(kPath).value(0); }

    // Path of the update check under the server's base URL.
    static constexpr const char* kPath = "/vexil/pc/v.js";
    test::TestServer server_;
};

TEST_F(UpdateCheckTest, RequestCarriesSignedQueryInOrder)
{
    answer(Reply::ok(R"({"updateInfo":"1.0.2"})", "application/json"));
    EXPECT_EQ(check("0.0.0", "en-US"), "1.0.2");

    ASSERT_EQ(server_.requestCount(kPath), 1);
    const test::RecordedRequest request = lastRequest();
    // The keys must come in exactly this order, with the signature n first.
    EXPECT_EQ(request.queryKeys(), QStringList({"n", "pid", "sv", "t", "uid", "cn"}));
    EXPECT_EQ(request.queryValue("pid"), "vexil");
    EXPECT_EQ(request.queryValue("sv"), "0.0.0");
    EXPECT_EQ(request.queryValue("uid"), "0");
    EXPECT_EQ(request.queryValue("cn"), "en-US");
    EXPECT_TRUE(QRegularExpression("^\\d{14}$").match(request.queryValue("t")).hasMatch());
    // The server can recompute the signature from the request's own values.
    const QString signing = QStringLiteral("pid=%1&sv=%2&t=%3&k=%4")
                                .arg(request.queryValue("pid"), request.queryValue("sv"), request.queryValue("t"),
                                     QString::fromUtf8(config::kSigningConstant));
    EXPECT_EQ(request.queryValue("n"), QString::fromLatin1(md5Hex(signing.toUtf8())));
    // The constant itself never travels.
    EXPECT_FALSE(request.query.contains(QString::fromUtf8(config::kSigningConstant)));
}

TEST_F(UpdateCheckTest, ChineseInAnyCaseSendsNoLanguageAndSourceIsNormalized)
{
    answer(Reply::ok(R"({"updateInfo":"1.0.6"})"));
    // The language match ignores case. Each spelling of zh-CN drops cn from the query and leaves
    // the signature unchanged.
    for (const char* language : {"zh-CN", "ZH-cn", "zh-cn"}) {
        server_.clearRequests();
        EXPECT_EQ(check("1.0.5.1234", language), "1.0.6");
        const test::RecordedRequest request = lastRequest();
        EXPECT_EQ(request.queryKeys(), QStringList({"n", "pid", "sv", "t", "uid"})) << language;
        // Only the first three dotted parts of the source version are sent: 1.0.5.1234 becomes
        // 1.0.5.
        EXPECT_EQ(request.queryValue("sv"), "1.0.5");
        const QString signing = QStringLiteral("pid=vexil&sv=1.0.5&t=%1&k=%2")
                                    .arg(request.queryValue("t"), QString::fromUtf8(config::kSigningConstant));
        EXPECT_EQ(request.queryValue("n"), QString::fromLatin1(md5Hex(signing.toUtf8())));
    }
    // An empty source version is sent empty.
    server_.clearRequests();
    check("", "en-US");
    EXPECT_TRUE(lastRequest().hasQueryItem("sv"));
    EXPECT_EQ(lastRequest().queryValue("sv"), "");
}

TEST_F(UpdateCheckTest, StatusDecidesTheUpdateContext)
{
    // A 200 answer that is not JSON gives no version but still stores the language in updateLang.
    answer(Reply::ok("this is not json"));
    EXPECT_EQ(check("1.0.0", "en-US"), "");
    EXPECT_EQ(updateContext().value("updateLang").toString(), "en-US");

    answer(Reply::withStatus(404, R"({"updateInfo":"1.0.2"})"));
    // A non-200 status empties the context even when the body names a valid version.
    EXPECT_EQ(check("1.0.0", "en-US"), "");
    EXPECT_TRUE(updateContext().isEmpty());

    answer(Reply::ok(R"({"updateInfo":"1.0.2"})"));
    EXPECT_EQ(check("1.0.0", "zh-CN"), "1.0.2");
    EXPECT_EQ(updateContext().value("updateLang").toString(), "zh-CN");

    server_.removeRoute(kPath);  // 404 again
    EXPECT_EQ(check("1.0.0", "zh-CN"), "");
    EXPECT_TRUE(updateContext().isEmpty());
}

TEST_F(UpdateCheckTest, BodyIsCutAtNulAndAtTheAnnouncedLength)
{
    // The answer stops at the first NUL byte, so the garbage after it never reaches the JSON
    // parser.
    answer(Reply::ok(QByteArray(R"({"updateInfo":"1.0.2"})") + '\0' + "garbage"));
    EXPECT_EQ(check("1.0.0", "en-US"), "1.0.2");

    Reply chunked = Reply::ok(R"({"updateInfo":"1.0.3"})");
    chunked.noContentLength = true;  // the whole buffer counts
    answer(chunked);
    EXPECT_EQ(check("1.0.0", "en-US"), "1.0.3");
}

TEST_F(UpdateCheckTest, SignatureTravelsBesideTheAnswer)
{
    std::atomic<bool> early{false};
    // The answer is held until the signature request arrives, so early is true only if both
    // requests were in flight at once.
    serveOnceItsSignatureIsAsked(server_, kPath, R"({"updateInfo":"1.0.2"})", SignedKind::UpdateAnswer, "1.0.2",
                                 &early);
    EXPECT_EQ(check("0.0.0", "en-US"), "1.0.2");
    EXPECT_TRUE(early) << "the signature was asked for only after the answer came";
    EXPECT_EQ(server_.requestCount("/vexil/pc/v.js.sig"), 1);
}

TEST_F(UpdateCheckTest, UnreachableServerGivesNoVersion)
{
    const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(test::freeLoopbackPort());
    // A language stored before must be cleared by a check that cannot connect, just as a non-200
    // answer clears it.
    setUpdateContextValue("updateLang", "en-US");
    EXPECT_EQ(checkForUpdate("1.0.0", "en-US", closed), "");
    EXPECT_TRUE(updateContext().isEmpty());
}

struct AnswerCase {
    const char* body;
    const char* destination;
    friend void PrintTo(const AnswerCase& c, std::ostream* os)
    {
        *os << test::readable(c.body) << " gives " << test::readable(c.destination);
    }
};

class UpdateAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UpdateAnswerTest, DestinationFromUpdateInfo)
{
    EXPECT_EQ(destinationFromAnswer(GetParam().body), QString::fromUtf8(GetParam().destination)) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateAnswerTest,
    ::testing::Values(AnswerCase{R"({"updateInfo":"1.0.2"})", "1.0.2"},
                      AnswerCase{R"({"updateInfo":"http://cdn.example/vexil/pc/manifest/1.0.2.xml"})", "1.0.2"},
                      AnswerCase{R"({"updateInfo":"https://cdn.example/vexil/pc/1.0.2"})", "1.0.2"},
                      AnswerCase{R"({"updateInfo":"1.0.2.xml"})", "1.0.2"},
                      AnswerCase{R"({"updateInfo":"1.0.2.XML"})", ""},
                      AnswerCase{R"({"updateInfo":"1.0.2.xml.xml"})", "1.0.2"},
                      AnswerCase{R"({"updateInfo":"httpx"})", ""},
                      AnswerCase{R"({"updateInfo":"1.0"})", ""},
                      AnswerCase{R"({"updateInfo":"1.0.2.7"})", ""},
                      AnswerCase{R"({"updateInfo":""})", ""},
                      AnswerCase{R"({"updateInfo":102})", ""},
                      AnswerCase{R"({"other":"1.0.2"})", ""},
                      AnswerCase{R"(["1.0.2"])", ""},
                      AnswerCase{R"({"updateInfo":"1.0.2")", ""},
                      AnswerCase{"", ""}));

TEST_F(UpdateCheckTest, FreshInstallFallsBackToTheInstallerVersion)
{
    // A 500 on a fresh install (source 0.0.0) is not an error. The engine falls back to 1.1.8 and
    // reports nothing.
    answer(Reply::withStatus(500));
    test::RecordingObserver observer;
    InstallEngine engine(QDir(home_.makeDir("install")), &observer);
    ASSERT_TRUE(engine.resolveVersionFromServer("0.0.0", "en-US", server_.baseUrl()));
    ASSERT_EQ(engine.versions.size(), 1u);
    EXPECT_EQ(engine.versions[0]->version, "1.1.8");
    EXPECT_TRUE(observer.reports().empty());

    answer(Reply::ok(R"({"updateInfo":"2.0.0"})"));
    // A second resolve on the same engine must put the server's 2.0.0 at the front.
    ASSERT_TRUE(engine.resolveVersionFromServer("0.0.0", "en-US", server_.baseUrl()));
    EXPECT_EQ(engine.versions[0]->version, "2.0.0");
}

TEST_F(UpdateCheckTest, UpdateWithoutAnswerReportsNoVersion)
{
    // Unlike the fresh install above, an installed 1.0.0 with an answer that names no version has
    // nothing to fall back to.
    answer(Reply::ok(R"({"updateInfo":""})"));
    test::RecordingObserver observer;
    InstallEngine engine(QDir(home_.makeDir("install")), &observer);
    EXPECT_FALSE(engine.resolveVersionFromServer("1.0.0", "en-US", server_.baseUrl()));
    EXPECT_TRUE(engine.versions.empty());
    const std::vector<Report> reports = observer.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stage, ProgressStage::Preparation);
    EXPECT_EQ(reports[0].code, -1);
    EXPECT_EQ(reports[0].message, tr("rc_str_versionsFileDownloadFailed"));
    EXPECT_FLOAT_EQ(reports[0].fraction, 0.02f);
}

// --------------------------------------------------------------------- manifest

class ManifestDownloadTest : public test::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(server_.isRunning()); }

    // Base of the manifest URL; the manifest is fetched from pc/manifest/<version>.xml below it,
    // as the route served in the test shows.
    QString downloadPath() const { return server_.baseUrl() + "/vexil"; }

    test::TestServer server_;
    test::RecordingObserver observer_;
};

TEST_F(ManifestDownloadTest, ResultsAndReports)
{
    const QByteArray usable = "<M><Package name='core' version='1' hash='00112233445566778899aabbccddeeff'/>"
                              "<Entry file='libapp.so' function='run'/></M>";
    struct Row {
        const char* label;
        Reply reply;
        bool result;
        int failureCode;  // 0: none
        const char* failureKey;
    };
    // Two failure codes: -1 when no usable body arrives (a non-200 status), and -2 when a body
    // arrives but does not parse into a usable manifest. The second includes a package name that
    // is not a plain component.
    const Row rows[] = {
        {"usable", Reply::ok(usable, "text/xml"), true, 0, ""},
        {"404", Reply::withStatus(404, usable), false, -1, "rc_str_manifestFailed"},
        {"500", Reply::withStatus(500), false, -1, "rc_str_manifestFailed"},
        {"not xml", Reply::ok("<html>oops"), false, -2, "rc_str_manifestParseFailed"},
        {"unsafe name", Reply::ok("<M><Package name='../x' version='1' hash='00'/><Entry file='a' function='f'/></M>"),
         false, -2, "rc_str_manifestParseFailed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::serveSigned(server_, "/vexil/pc/manifest/1.0.0.xml", row.reply, SignedKind::Manifest, "1.0.0");
        test::RecordingObserver observer;
        ProductVersion version(QDir(home_.makeDir("install")), "1.0.0", &observer);
        EXPECT_EQ(downloadManifest(version, downloadPath()), row.result);
        const std::vector<Report> reports = observer.reports();
        // Every run first reports the start at 0.05; a failure adds exactly one more report at the
        // same fraction.
        ASSERT_EQ(reports.size(), row.failureCode ? 2u : 1u);
        EXPECT_EQ(reports[0].stage, ProgressStage::Preparation);
        EXPECT_EQ(reports[0].code, 0);
        EXPECT_EQ(reports[0].message, tr("rc_str_manifestStart"));
        EXPECT_FLOAT_EQ(reports[0].fraction, 0.05f);
        if (row.failureCode) {
            EXPECT_EQ(reports[1].code, row.failureCode);
            EXPECT_EQ(reports[1].message, tr(row.failureKey));
            EXPECT_FLOAT_EQ(reports[1].fraction, 0.05f);
            // A failed download leaves the version without an entry file.
            EXPECT_TRUE(version.manifest.entryFile.isEmpty());
        } else {
            // The manifest is kept in memory byte for byte, with its one package parsed.
            EXPECT_EQ(version.manifest.rawBytes, usable);
            ASSERT_EQ(version.manifest.packages.size(), 1u);
            EXPECT_FALSE(QFile::exists(version.versionDir.filePath("manifest.xml")));  // nothing written
        }
    }
}

TEST_F(ManifestDownloadTest, SignatureTravelsBesideTheManifest)
{
    const QByteArray manifest = "<M><Package name='core' version='1' hash='00112233445566778899aabbccddeeff'/>"
                                "<Entry file='libapp.so' function='run'/></M>";
    std::atomic<bool> early{false};
    serveOnceItsSignatureIsAsked(server_, "/vexil/pc/manifest/1.0.0.xml", manifest, SignedKind::Manifest, "1.0.0",
                                 &early);
    ProductVersion version(QDir(home_.makeDir("install")), "1.0.0", &observer_);
    EXPECT_TRUE(downloadManifest(version, downloadPath()));
    EXPECT_TRUE(early) << "the signature was asked for only after the manifest came";
    EXPECT_EQ(server_.requestCount("/vexil/pc/manifest/1.0.0.xml.sig"), 1);
}

TEST_F(ManifestDownloadTest, UnreachableServerIsATransferFailure)
{
    ProductVersion version(QDir(home_.makeDir("install")), "1.0.0", &observer_);
    // A refused connection counts as a transfer failure, with code -1, after the start report.
    EXPECT_FALSE(downloadManifest(version, QStringLiteral("http://127.0.0.1:%1/vexil").arg(test::freeLoopbackPort())));
    ASSERT_EQ(observer_.reports().size(), 2u);
    EXPECT_EQ(observer_.reports()[1].code, -1);
}

// --------------------------------------------------------------------- packages

// A server with a version whose manifest lists the given packages.
class PackageDownloadTest : public test::TempHomeTest {
protected:
    struct Package {
        QString name;
        QString version;
        QByteArray bytes;
        QString path() const { return QStringLiteral("/vexil/pc/%1/%1_%2.7z").arg(name, version); }
    };

    void SetUp() override
    {
        ASSERT_TRUE(server_.isRunning());
        // core is 100000 bytes and data 300000. data, the larger, is the archive that the resume
        // and progress tests cut or slow down.
        packages_ = {{"core", "2.0.1", archiveBytes(100000, 1)}, {"data", "1.0.0", archiveBytes(300000, 2)}};
        for (const Package& p : packages_)
            server_.setReply(p.path(), Reply::ok(p.bytes));
    }

    QString downloadPath() const { return server_.baseUrl() + "/vexil"; }

    // `sizes`, when given, go into the manifest (0: not given).
    std::unique_ptr<ProductVersion> version(ProgressObserver* observer, const std::vector<qint64>& sizes = {})
    {
        // Both digests, as the publisher writes them: a continued body must
        // give both over the kept and the received bytes.
        QByteArray xml = "<Manifest>";
        for (size_t i = 0; i < packages_.size(); ++i) {
            const Package& p = packages_[i];
            // Missing entries at the end of sizes count as 0, and 0 leaves the attribute out.
            const qint64 size = i < sizes.size() ? sizes[i] : 0;
            xml += "<Package name='" + p.name.toUtf8() + "' version='" + p.version.toUtf8() + "' hash='"
                   + md5Hex(p.bytes) + "' sha256='"
                   + QCryptographicHash::hash(p.bytes, QCryptographicHash::Sha256).toHex() + "'"
                   + (size > 0 ? " size='" + QByteArray::number(size) + "'" : QByteArray()) + "/>";
        }
        xml += "<Entry file='libapp.so' function='run'/></Manifest>";
        // Each call makes a new ProductVersion on the same install directory, so a later call sees
        // whatever the cache already holds.
        auto v = std::make_unique<ProductVersion>(QDir(home_.makeDir("install")), "1.0.0", observer);
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(parseManifest(*v, xml));
        return v;
    }

    // Counts only GET requests, leaving out the HEAD size queries.
    int fetches() const
    {
        int count = 0;
        for (const test::RecordedRequest& r : server_.requests())
            count += r.method == "GET" ? 1 : 0;
        return count;
    }

    test::TestServer server_;
    std::vector<Package> packages_;
};

TEST_F(PackageDownloadTest, FetchesIntoTheCacheAndASecondRunFetchesNothing)
{
    test::RecordingObserver observer;
    auto v = version(&observer);
    ASSERT_TRUE(downloadPackages(*v, downloadPath()));
    for (std::size_t i = 0; i < packages_.size(); ++i) {
        const PackageEntry& entry = v->manifest.packages[i];
        EXPECT_EQ(readFile(archivePath(entry)), packages_[i].bytes);
        EXPECT_FALSE(QFile::exists(partialPath(entry)));
        EXPECT_EQ(server_.requestCount(packages_[i].path()), 2);  // size query, then the archive
    }
    // The size query is a HEAD and goes out before the GET.
    EXPECT_EQ(server_.requests(packages_[0].path()).value(0).method, "HEAD");
    std::vector<Report> starts = observer.withMessagePrefix(tr("rc_str_downloadStart"));
    EXPECT_EQ(starts.size(), 2u);
    // Nothing failed: every report, start or progress, has code 0.
    for (const Report& r : observer.reports())
        EXPECT_EQ(r.code, 0);

    server_.clearRequests();
    test::RecordingObserver second;
    auto again = version(&second);
    ASSERT_TRUE(downloadPackages(*again, downloadPath()));
    // Archives already intact in the cache are neither queried nor fetched; only the start reports
    // remain, at 0.1 each.
    EXPECT_TRUE(server_.requests().isEmpty());  // no size query, no download
    const std::vector<Report> reports = second.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const Report& r : reports) {
        EXPECT_EQ(r.stage, ProgressStage::Download);
        EXPECT_EQ(r.message, tr("rc_str_downloadStart"));
        EXPECT_FLOAT_EQ(r.fraction, 0.1f);
    }
}

// Each package is announced as soon as it is complete in the cache, before the
// next one is fetched (so that its extraction can begin), and a package kept
// from before is announced at once.
TEST_F(PackageDownloadTest, EachPackageIsAnnouncedReadyBeforeTheNextIsFetched)
{
    test::RecordingObserver observer;
    auto v = version(&observer);
    struct Announcement {
        QString name;
        bool inCache;
        int fetchesSoFar;
        int requestsSoFar;  // size queries too
    };
    std::vector<Announcement> announced;
    // Runs at each announcement and records whether the archive is intact at that moment and how
    // many requests the server has seen. Those counts place each announcement between fetches.
    const PackageReady record = [&](const PackageEntry& p) {
        announced.push_back({p.name, isCachedIntact(p), fetches(), int(server_.requests().size())});
    };
    ASSERT_TRUE(downloadPackages(*v, downloadPath(), record));
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].name, "core");
    EXPECT_EQ(announced[1].name, "data");
    EXPECT_TRUE(announced[0].inCache && announced[1].inCache);
    EXPECT_EQ(announced[0].fetchesSoFar, 1) << "the second package was fetched before the first was announced";

    // The first package kept, the second gone: the first is announced before
    // any request, so that its extraction does not wait for the size queries.
    QFile::remove(archivePath(v->manifest.packages[1]));
    announced.clear();
    server_.clearRequests();
    ASSERT_TRUE(downloadPackages(*v, downloadPath(), record));
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].name, "core");
    EXPECT_EQ(announced[0].requestsSoFar, 0);
    // data is announced only after its single fetch.
    EXPECT_EQ(announced[1].fetchesSoFar, 1);

    // A package that cannot be fetched is never announced.
    QFile::remove(archivePath(v->manifest.packages[1]));
    // With data now answering 404, core, already in the cache, is still announced, and data is
    // not.
    server_.setReply(packages_[1].path(), Reply::withStatus(404));
    announced.clear();
    EXPECT_FALSE(downloadPackages(*v, downloadPath(), record));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].name, "core");
}

// The size queries go two at a time: the first is answered only once the
// second has arrived (or after 5 s).
TEST_F(PackageDownloadTest, SizesAreAskedTwoAtATime)
{
    std::atomic<bool> together{false};
    const QString second = packages_[1].path();
    const QByteArray bytes = packages_[0].bytes;
    // core's HEAD is held until data's request appears. Had the client sent size queries one after
    // another, core's query would wait the full 5 s and together would stay false.
    server_.setHandler(packages_[0].path(), [this, second, bytes, &together](const test::RecordedRequest& r) {
        if (r.method == "HEAD")
            together = server_.waitForRequests(second, 1, 5000);
        // Only the HEAD waits; the GET gets the archive at once.
        return Reply::ok(bytes);
    });
    test::RecordingObserver observer;
    auto v = version(&observer);
    ASSERT_TRUE(downloadPackages(*v, downloadPath()));
    EXPECT_TRUE(together) << "the second size query waited for the first";
    EXPECT_EQ(readFile(archivePath(v->manifest.packages[0])), packages_[0].bytes);
}

// Sizes the manifest gives are not asked for; they bound what is received
// as an answer to a size query would.
TEST_F(PackageDownloadTest, SizesFromTheManifestAreNotAskedFor)
{
    const qint64 coreSize = packages_[0].bytes.size();
    const qint64 dataSize = packages_[1].bytes.size();
    // The methods of every request for one package, joined by spaces in arrival order.
    auto methods = [this](const Package& p) {
        QStringList seen;
        for (const test::RecordedRequest& r : server_.requests(p.path()))
            seen << r.method;
        return seen.join(' ');
    };
    // Drops the cached archives and the request log, so the next round starts with an empty cache.
    auto forget = [this](const ProductVersion& v) {
        for (const PackageEntry& entry : v.manifest.packages)
            QFile::remove(archivePath(entry));
        server_.clearRequests();
    };

    test::RecordingObserver observer;
    auto v = version(&observer, {coreSize, dataSize});
    ASSERT_TRUE(downloadPackages(*v, downloadPath()));
    for (std::size_t i = 0; i < packages_.size(); ++i) {
        EXPECT_EQ(readFile(archivePath(v->manifest.packages[i])), packages_[i].bytes);
        EXPECT_EQ(methods(packages_[i]), "GET");
    }

    // Only the package without a size is asked for one.
    forget(*v);
    test::RecordingObserver mixed;
    v = version(&mixed, {0, dataSize});
    ASSERT_TRUE(downloadPackages(*v, downloadPath()));
    EXPECT_EQ(methods(packages_[0]), "HEAD GET");
    EXPECT_EQ(methods(packages_[1]), "GET");

    // A server that sends more than the manifest says: nothing of it is kept.
    forget(*v);
    test::RecordingObserver shorter;
    // data's manifest size is one byte below what the server sends, so its transfer fails after
    // core has been cached.
    v = version(&shorter, {coreSize, dataSize - 1});
    EXPECT_FALSE(downloadPackages(*v, downloadPath()));
    EXPECT_TRUE(isCachedIntact(v->manifest.packages[0]));
    EXPECT_FALSE(QFile::exists(archivePath(v->manifest.packages[1])));
    EXPECT_FALSE(QFile::exists(partialPath(v->manifest.packages[1])));
    EXPECT_EQ(shorter.reports().back().message, tr("rc_str_downloadFailed").arg("data"));

    // Without a size query a package the server lacks fails when its turn
    // comes; the ones before it stay in the cache.
    forget(*v);
    // data's 404 shows only when its GET runs, after core is cached.
    server_.setReply(packages_[1].path(), Reply::withStatus(404));
    test::RecordingObserver lacking;
    v = version(&lacking, {coreSize, dataSize});
    EXPECT_FALSE(downloadPackages(*v, downloadPath()));
    EXPECT_TRUE(isCachedIntact(v->manifest.packages[0]));
    EXPECT_EQ(lacking.reports().back().message, tr("rc_str_downloadFailed").arg("data"));
    EXPECT_EQ(lacking.reports().back().code, -1);
}

TEST_F(PackageDownloadTest, StaleArchiveAndOldPartialFileAreReplaced)
{
    test::RecordingObserver observer;
    auto v = version(&observer);
    const PackageEntry& core = v->manifest.packages[0];
    const PackageEntry& data = v->manifest.packages[1];
    // core gets wrong content in place of its archive, and data gets a partial file 100000 bytes
    // longer than its 300000-byte archive. Both must end as the real bytes.
    writeFile(archivePath(core), "stale bytes of an older build");
    writeFile(partialPath(data), archiveBytes(400000, 9));  // longer than the real archive

    ASSERT_TRUE(downloadPackages(*v, downloadPath()));
    EXPECT_EQ(readFile(archivePath(core)), packages_[0].bytes);
    EXPECT_EQ(readFile(archivePath(data)), packages_[1].bytes);
    EXPECT_TRUE(isCachedIntact(core));
    EXPECT_TRUE(isCachedIntact(data));
}

// Whichever package has no size, the failure names the first such one in
// the manifest's order, although the queries go two at a time.
TEST_F(PackageDownloadTest, MissingSizeFailsBeforeAnythingIsFetched)
{
    // The missing size is put on data first and then on core. Each gets three kinds of failed size
    // query: no Content-Length, a 404 and an empty body.
    for (const size_t missing : {size_t(1), size_t(0)}) {
        for (const char* label : {"no length", "404", "empty"}) {
            SCOPED_TRACE(std::string(label) + " for package " + std::to_string(missing));
            const Package& p = packages_[missing];
            Reply reply = Reply::ok(p.bytes);
            if (QByteArray(label) == "no length")
                reply.noContentLength = true;
            else if (QByteArray(label) == "404")
                reply = Reply::withStatus(404);
            else
                reply = Reply::ok(QByteArray());
            server_.setReply(p.path(), reply);
            server_.clearRequests();

            test::RecordingObserver observer;
            auto v = version(&observer);
            EXPECT_FALSE(downloadPackages(*v, downloadPath()));
            // A missing size is found before any GET, so nothing enters the cache.
            EXPECT_EQ(fetches(), 0);
            EXPECT_FALSE(QFile::exists(archivePath(v->manifest.packages[0])));
            const std::vector<Report> reports = observer.reports();
            // With data missing there are start reports for core and data, then the failure: 3
            // reports. With core missing there are core's start and the failure: 2.
            ASSERT_EQ(reports.size(), missing + 2);  // a start up to the missing one, then the failure
            EXPECT_EQ(reports.back().code, -1);
            EXPECT_EQ(reports.back().message, tr("rc_str_downloadFailed").arg(p.name));
            EXPECT_FLOAT_EQ(reports.back().fraction, 0.1f);
            // Restores the good reply before the next round.
            server_.setReply(p.path(), Reply::ok(p.bytes));
        }
    }
}

TEST_F(PackageDownloadTest, WrongDigestFailsKeepsThePartialFileAndARetryCompletes)
{
    // Same length as data's real archive but different bytes, so only the digest check can catch
    // it.
    const QByteArray wrong = archiveBytes(300000, 7);
    server_.setReply(packages_[1].path(), Reply::ok(wrong));
    test::RecordingObserver observer;
    auto v = version(&observer);
    EXPECT_FALSE(downloadPackages(*v, downloadPath()));

    const PackageEntry& core = v->manifest.packages[0];
    const PackageEntry& data = v->manifest.packages[1];
    EXPECT_TRUE(isCachedIntact(core));  // completed before the failure: kept
    EXPECT_FALSE(QFile::exists(archivePath(data)));
    // The wrong bytes stay behind as the partial file.
    EXPECT_EQ(readFile(partialPath(data)), wrong);
    const Report last = observer.reports().back();
    EXPECT_EQ(last.stage, ProgressStage::Download);
    EXPECT_EQ(last.code, -1);
    EXPECT_EQ(last.message, tr("rc_str_downloadFailed").arg("data"));
    // Both archives were received in full: the fraction comes from the counters.
    EXPECT_FLOAT_EQ(last.fraction, 0.8f);

    // The retry fetches only what is missing.
    server_.setReply(packages_[1].path(), Reply::ok(packages_[1].bytes));
    server_.clearRequests();
    test::RecordingObserver retry;
    auto again = version(&retry);
    ASSERT_TRUE(downloadPackages(*again, downloadPath()));
    // core is intact in the cache, so it is not even queried.
    EXPECT_EQ(server_.requestCount(packages_[0].path()), 0);
    EXPECT_EQ(readFile(archivePath(data)), packages_[1].bytes);
    EXPECT_FALSE(QFile::exists(partialPath(data)));
}

TEST_F(PackageDownloadTest, TransferFailureAfterTheSizeQuery)
{
    const QString path = packages_[0].path();
    const QByteArray bytes = packages_[0].bytes;
    server_.setHandler(path, [bytes](const test::RecordedRequest& r) {
        // The HEAD succeeds with the right length, but the GET answers 500.
        return r.method == "HEAD" ? Reply::ok(bytes) : Reply::withStatus(500, "server error");
    });
    test::RecordingObserver observer;
    auto v = version(&observer);
    EXPECT_FALSE(downloadPackages(*v, downloadPath()));
    // data got its size query, since two queries go at a time, but no GET after core failed.
    EXPECT_EQ(server_.requestCount(packages_[1].path()), 1);  // sized, never fetched
    const Report last = observer.reports().back();
    EXPECT_EQ(last.code, -1);
    EXPECT_EQ(last.message, tr("rc_str_downloadFailed").arg("core"));
    EXPECT_FALSE(QFile::exists(archivePath(v->manifest.packages[0])));
}

TEST_F(PackageDownloadTest, UnusableCachePathsFail)
{
    test::RecordingObserver observer;
    auto v = version(&observer);
    const PackageEntry& core = v->manifest.packages[0];
    // A stale "archive" that cannot be removed (a directory with content).
    QDir().mkpath(archivePath(core) + "/inside");
    EXPECT_FALSE(downloadPackages(*v, downloadPath()));
    EXPECT_EQ(observer.reports().back().message, tr("rc_str_downloadFailed").arg("core"));
    EXPECT_EQ(observer.reports().back().code, -1);
    // Clears that directory so that the second case runs into only the partial path.
    QDir(archivePath(core)).removeRecursively();

    // A partial file that cannot be opened.
    QDir().mkpath(partialPath(core) + "/inside");
    test::RecordingObserver second;
    auto again = version(&second);
    EXPECT_FALSE(downloadPackages(*again, downloadPath()));
    EXPECT_EQ(second.reports().back().code, -1);
    // No archive file results when the partial file cannot be opened.
    EXPECT_FALSE(QFileInfo(archivePath(core)).isFile());
}

// ----------------------------------------------------------- resumed downloads

// Announces the whole archive, sends it from the asked offset (0 without a
// Range header) up to `end`, then closes the connection.
Reply breaksAt(const QByteArray& whole, int end)
{
    // Content-Length announces the whole archive while fewer bytes are sent before the close, so
    // the client sees the body cut short.
    Reply reply = Reply::slow(whole.left(end), 16384, 0);
    reply.announcedLength = whole.size();
    return reply;
}

class ResumedDownloadTest : public PackageDownloadTest {
protected:
    // Only the GET requests for data, in arrival order.
    QList<test::RecordedRequest> gets() const
    {
        QList<test::RecordedRequest> result;
        for (const test::RecordedRequest& r : server_.requests(data().path()))
            if (r.method == "GET")
                result.append(r);
        return result;
    }
    const Package& data() const { return packages_[1]; }
    // A byte offset into data; percent(60) is 180000 of its 300000 bytes.
    int percent(int p) const { return data().bytes.size() * p / 100; }
    // The open-ended Range value expected for a continuation from byte from.
    QString range(int from) const { return QStringLiteral("bytes=%1-").arg(from); }

    // Downloads the version; true when every archive is complete and intact.
    bool download()
    {
        test::RecordingObserver observer;
        auto v = version(&observer);
        const bool downloaded = downloadPackages(*v, downloadPath());
        const PackageEntry& entry = v->manifest.packages[1];
        // Records what stayed behind as data's partial file, empty if there is none.
        partial_ = readFile(partialPath(entry));
        return downloaded && isCachedIntact(entry) && readFile(archivePath(entry)) == data().bytes
               && !QFile::exists(partialPath(entry));
    }

    // What an earlier run left: no archive, this partial file.
    void keepPartial(const QByteArray& bytes)
    {
        test::RecordingObserver observer;
        // The version is built only to learn the cache paths. Then data's archive is removed and
        // the given bytes are left as its partial file.
        auto v = version(&observer);
        QFile::remove(archivePath(v->manifest.packages[1]));
        writeFile(partialPath(v->manifest.packages[1]), bytes);
    }

    QByteArray partial_;
};

TEST_F(ResumedDownloadTest, BrokenTransferIsContinuedFromTheBytesReceived)
{
    const QByteArray whole = data().bytes;
    const int cut = percent(60);
    server_.setHandler(data().path(), [whole, cut](const test::RecordedRequest& r) {
        // The first GET, without Range, breaks at 60%; a ranged request gets the rest of the
        // archive from the asked offset.
        return r.header("Range").isEmpty() ? breaksAt(whole, cut) : Reply::slow(whole, 16384, 0);
    });
    ASSERT_TRUE(download());
    const QList<test::RecordedRequest> requests = gets();
    ASSERT_EQ(requests.size(), 2);
    // The continuation asks from byte 180000, exactly what the first attempt delivered.
    EXPECT_EQ(requests[1].header("Range"), range(cut));
    // 60% and then the missing 40%, not the whole archive a second time.
    EXPECT_EQ(server_.bodyBytesSent(data().path()), whole.size());
}

TEST_F(ResumedDownloadTest, LaterRunContinuesThePartialFile)
{
    // Both attempts break: at 60%, and the continuation at 80%.
    const QByteArray whole = data().bytes;
    server_.setHandler(data().path(), [whole, this](const test::RecordedRequest& r) {
        // The first attempt ends at 60% and its continuation at 80%, so the run fails and keeps
        // 240000 bytes as the partial file.
        return breaksAt(whole, r.header("Range").isEmpty() ? percent(60) : percent(80));
    });
    ASSERT_FALSE(download());
    EXPECT_EQ(partial_, whole.left(percent(80)));
    EXPECT_EQ(gets().value(1).header("Range"), range(percent(60)));

    server_.setReply(data().path(), Reply::slow(whole, 16384, 0));
    server_.clearRequests();
    ASSERT_TRUE(download());
    ASSERT_EQ(gets().size(), 1);
    EXPECT_EQ(gets()[0].header("Range"), range(percent(80)));
    // The later run sends Range from 240000 at once and receives only the missing 60000 bytes.
    EXPECT_EQ(server_.bodyBytesSent(data().path()), whole.size() - percent(80));
}

TEST_F(ResumedDownloadTest, ServerWithoutRangesSendsTheWholeArchiveAgain)
{
    const QByteArray whole = data().bytes;
    Reply noRanges = Reply::slow(whole, 16384, 0);
    // Answers a ranged request with the whole archive.
    noRanges.ignoresRange = true;
    // Broken at 60% in this run, then answered whole.
    server_.setHandler(data().path(), [&](const test::RecordedRequest& r) {
        return r.header("Range").isEmpty() ? breaksAt(whole, percent(60)) : noRanges;
    });
    ASSERT_TRUE(download());
    ASSERT_EQ(gets().size(), 2);
    EXPECT_EQ(gets()[1].header("Range"), range(percent(60)));
    // 180000 bytes from the broken attempt plus all 300000 sent again. The client must discard its
    // partial bytes and keep the whole body, not append it.
    EXPECT_EQ(server_.bodyBytesSent(data().path()), percent(60) + whole.size());

    // Left by an earlier run.
    server_.setReply(data().path(), noRanges);
    server_.clearRequests();
    keepPartial(whole.left(percent(60)));
    ASSERT_TRUE(download());
    ASSERT_EQ(gets().size(), 1);
    // A partial file left by an earlier run meets the same server: one ranged GET, answered in
    // full, still ends with the exact archive.
    EXPECT_EQ(server_.bodyBytesSent(data().path()), whole.size());
}

TEST_F(ResumedDownloadTest, ContinuationPastTheSizeQueryFailsAndRemovesThePartialFile)
{
    // The continuation names the expected range but, chunked, sends a whole
    // archive's worth: kept and received bytes together pass the size.
    const QByteArray whole = data().bytes;
    const int kept = percent(60);
    server_.setHandler(data().path(), [&](const test::RecordedRequest& r) {
        if (r.method == "HEAD")
            return Reply::ok(whole);
        // Status 206 and a Content-Range from 180000 to 299999 of 300000 look like a proper
        // continuation, but the body is the full 300000 bytes with no Content-Length.
        Reply reply = Reply::withStatus(206, whole);
        reply.ignoresRange = true;
        reply.noContentLength = true;
        reply.headers.append({"Content-Range", QStringLiteral("bytes %1-%2/%3")
                                                   .arg(kept).arg(whole.size() - 1).arg(whole.size()).toUtf8()});
        return reply;
    });
    keepPartial(whole.left(kept));
    test::RecordingObserver observer;
    auto v = version(&observer);
    const PackageEntry& entry = v->manifest.packages[1];
    std::atomic<quint64> written{0};
    // written receives the byte count the file reports, which is bounded below.
    CountingFile file(&written);
    // Calls downloadPackage directly with 300000 as the size, the bound a size query would give.
    EXPECT_FALSE(downloadPackage(entry, file, downloadPath(), whole.size()));
    ASSERT_EQ(gets().size(), 1);
    EXPECT_EQ(gets()[0].header("Range"), range(kept));
    EXPECT_FALSE(QFile::exists(partialPath(entry)));
    EXPECT_FALSE(QFile::exists(archivePath(entry)));
    // At most the missing 120000 bytes may reach the file before the excess is noticed.
    EXPECT_LE(written.load(), quint64(whole.size() - kept));
}

TEST_F(ResumedDownloadTest, PartialFileThatCannotBeContinuedStartsFromZero)
{
    const QByteArray whole = data().bytes;
    server_.setReply(data().path(), Reply::slow(whole, 16384, 0));
    // Partial files the client must not continue: 100000 bytes longer than the archive, exactly
    // its length with other bytes, the complete correct archive, and empty. Each must lead to one
    // GET without Range.
    const QByteArray partials[] = {archiveBytes(whole.size() + 100000, 9), archiveBytes(whole.size(), 9),
                                   whole, QByteArray()};
    for (const QByteArray& partial : partials) {
        SCOPED_TRACE(partial.size());
        server_.clearRequests();
        keepPartial(partial);
        ASSERT_TRUE(download());
        ASSERT_EQ(gets().size(), 1);
        EXPECT_TRUE(gets()[0].header("Range").isEmpty());
    }
}

TEST_F(ResumedDownloadTest, ChangedArchiveBehindTheSameNameIsFetchedAgainFromZero)
{
    const QByteArray whole = data().bytes;
    // An earlier run kept 60% of another build of the same length: the
    // continuation fits, the digest does not.
    server_.setReply(data().path(), Reply::slow(whole, 16384, 0));
    // A 180000-byte partial of another archive of the same length. The ranged continuation
    // completes it to 300000 bytes, the digest fails, and a second GET from zero brings the right
    // bytes.
    keepPartial(archiveBytes(whole.size(), 8).left(percent(60)));
    ASSERT_TRUE(download());
    ASSERT_EQ(gets().size(), 2);
    EXPECT_EQ(gets()[0].header("Range"), range(percent(60)));
    EXPECT_TRUE(gets()[1].header("Range").isEmpty());

    // The build changed between the size query and the transfer: the range
    // names another length and is not taken. (The new build is the shorter:
    // a body past the size query's length is never taken.)
    const QByteArray older = archiveBytes(whole.size() + 50000, 8);
    server_.setHandler(data().path(), [&](const test::RecordedRequest& r) {
        return r.method == "HEAD" ? Reply::ok(older) : Reply::slow(whole, 16384, 0);
    });
    server_.clearRequests();
    keepPartial(older.left(percent(60)));
    ASSERT_TRUE(download());
    ASSERT_EQ(gets().size(), 2);
    EXPECT_EQ(gets()[0].header("Range"), range(percent(60)));
    EXPECT_TRUE(gets()[1].header("Range").isEmpty());
}

TEST_F(PackageDownloadTest, QuickDownloadsGiveNoProgressReport)
{
    test::RecordingObserver observer;
    auto v = version(&observer);
    ASSERT_TRUE(downloadPackages(*v, downloadPath()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the progress thread's first wake-up
    // section('%', 0, 0) keeps the localised progress text up to its first % as the prefix to
    // match.
    EXPECT_TRUE(observer.withMessagePrefix(tr("rc_str_downloading").section('%', 0, 0)).empty());
    // Only the two start reports: both archives finish before any progress report is due.
    EXPECT_EQ(observer.reports().size(), 2u);
}

TEST_F(PackageDownloadTest, SlowDownloadReportsProgressAndNothingAfterTheFailure)
{
    // About 2.5 seconds for the second archive, whose digest is then wrong.
    const QByteArray wrong = archiveBytes(300000, 5);
    // 300000 bytes in 10000-byte chunks, 80 ms apart, take about 2.4 s, so progress is reported
    // while data is still arriving.
    server_.setReply(packages_[1].path(), Reply::slow(wrong, 10000, 80));
    test::RecordingObserver observer;
    auto v = version(&observer);
    EXPECT_FALSE(downloadPackages(*v, downloadPath()));
    const std::size_t atReturn = observer.reports().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::vector<Report> reports = observer.reports();
    // No report may come after downloadPackages returns, so progress reporting must have stopped
    // by then.
    EXPECT_EQ(reports.size(), atReturn);
    EXPECT_EQ(reports.back().code, -1);

    const QString prefix = tr("rc_str_downloading").section('%', 0, 0);
    std::vector<Report> progress = observer.withMessagePrefix(prefix);
    ASSERT_GE(progress.size(), 1u);
    // Progress fractions start from the 0.1 of the start reports and must never go down.
    float previous = 0.1f;
    for (const Report& r : progress) {
        EXPECT_EQ(r.stage, ProgressStage::Download);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.message.contains("data")) << r.message.toStdString();
        // The speed carries two decimals and a B, KB or MB unit.
        EXPECT_TRUE(QRegularExpression("[0-9]+\\.[0-9]{2} (B|KB|MB)/s").match(r.message).hasMatch())
            << r.message.toStdString();
        // The message ends with the remaining time as hh:mm:ss, or INF.
        EXPECT_TRUE(QRegularExpression("([0-9]{2}:[0-9]{2}:[0-9]{2}|INF)$").match(r.message).hasMatch())
            << r.message.toStdString();
        EXPECT_GE(r.fraction, previous);
        // 0.8 is the ceiling, with a small tolerance for float rounding.
        EXPECT_LE(r.fraction, 0.8f + 1e-6f);
        previous = r.fraction;
    }
}

}  // namespace
}  // namespace vexil
