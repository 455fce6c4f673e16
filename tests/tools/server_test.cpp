// vexil-server as a real child process on a free 127.0.0.1 port.
#include "tool_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>

namespace vexil::test {
namespace {

// Commas, semicolons, "=" and blanks: the settings reader must take the value as written.
const QString kConstant = QStringLiteral("test,constant;with=odd characters & 48 in total!");
// Runs vexil-server as a child process over a temporary tree, settings file, probe image and hits
// log, and checks its HTTP answers and files. ServerTest::SetUp writes all of these; arguments()
// assembles the command line with port 0; startServer() must come before get(), because get() uses
// server_'s port. Tests cover file and range serving, path escapes, signed update checks, counter
// hits as JSON lines with size-bounded rotation, the --survey summary, signals and refused setups.
// The probe image is given with an explicit length of 43 because its bytes include zeros.
const QByteArray kProbeImage("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                             "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                             43);

class ServerTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // kConstant's length is fixed at 48; a different length means the constant itself was
        // changed.
        ASSERT_EQ(kConstant.size(), 48);
        // SetUp is also called again by RefusesToStartWithWrongSetup, which rewrites every file
        // before each case breaks one of them.
        tree_ = home_.makeDir(QStringLiteral("tree"));
        hits_ = home_.root() + QStringLiteral("/hits.jsonl");
        probe_ = home_.root() + QStringLiteral("/probe.gif");
        settings_ = home_.root() + QStringLiteral("/build_settings.ini");
        writeFile(probe_, kProbeImage);
        writeSettings(md5Hex(kProbeImage), 18620);
        writeFile(tree_ + QStringLiteral("/vexil/pc/manifest/1.0.0.xml"), "<Manifest/>\n");
        // The pattern (i * 7919) % 251 varies byte by byte, so a range read from the wrong offset
        // does not compare equal: byte 0 is 0, byte 1 is 138.
        archive_ = QByteArray(300000, '\0');
        for (int i = 0; i < archive_.size(); ++i)
            archive_[i] = static_cast<char>((i * 7919) % 251);
        writeFile(tree_ + QStringLiteral("/vexil/pc/core/core_1.0.0.7z"), archive_);
        writeFile(tree_ + QStringLiteral("/vexil/pc/v.js"), "{\"updateInfo\":\"1.0.0\"}\n");
        // secret.txt sits outside the tree, as the target of the escape tests.
        writeFile(home_.root() + QStringLiteral("/secret.txt"), "SECRET");
    }

    // The port fills all three %1 places. The two-argument arg() fills %2 and %3 in a single pass.
    void writeSettings(const QString& probeMd5, int devPort)
    {
        writeFile(settings_, QStringLiteral("; written by the test\n[settings]\nserverBaseUrl=http://127.0.0.1:%1\n"
                                            "counterUrl=http://127.0.0.1:%1/ds/c/c.php\ndevPort=%1\n"
                                            "probeImageMd5=%2\nsigningConstant=%3\n")
                                 .arg(devPort)
                                 .arg(probeMd5, kConstant)
                                 .toUtf8());
    }

    // Extra options go before the tree, which stays the last argument; port 0 lets the server
    // choose a free port.
    QStringList arguments(const QStringList& extra = {}) const
    {
        return QStringList{QStringLiteral("--settings"), settings_, QStringLiteral("--probe-image"), probe_,
                           QStringLiteral("--hits"), hits_, QStringLiteral("--port"), QStringLiteral("0")}
               + extra + QStringList{tree_};
    }

    void startServer(const QStringList& args)
    {
        server_ = std::make_unique<ServerProcess>(childEnvironment(home_));
        // On failure, the server's standard output and error are printed with the assertion.
        ASSERT_TRUE(server_->start(args)) << server_->output().toStdString() << server_->errors().toStdString();
    }

    HttpAnswer get(const QByteArray& target, const QByteArray& method = "GET")
    {
        return httpRequest(server_->port(), target, method);
    }

    // The target always starts with the 14 characters of "/vexil/pc/v.js", which
    // UpdateCheckRouteHoldsUnderEverySpellingOfItsPath cuts off with mid(14).
    static QByteArray updateCheckTarget(const QString& n, const QString& sv, const QString& t,
                                        const QString& pid = QStringLiteral("vexil"))
    {
        return QStringLiteral("/vexil/pc/v.js?n=%1&pid=%2&sv=%3&t=%4&uid=0&cn=en-US").arg(n, pid, sv, t).toUtf8();
    }

    QString tree_;
    QString hits_;
    QString probe_;
    QString settings_;
    QByteArray archive_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerTest, ServesTreeFilesAndProbeImage)
{
    startServer(arguments());
    EXPECT_TRUE(server_->listenLine().contains(QStringLiteral("http://127.0.0.1:")));  // loopback by default

    const HttpAnswer manifest = get("/vexil/pc/manifest/1.0.0.xml");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, QByteArray("<Manifest/>\n"));

    const HttpAnswer archive = get("/vexil/pc/core/core_1.0.0.7z");
    EXPECT_EQ(archive.status, 200);
    EXPECT_EQ(archive.headers.value(QStringLiteral("content-length")), QString::number(archive_.size()));
    EXPECT_EQ(archive.body, archive_);

    // The size query of the installer: the length without the body.
    const HttpAnswer head = get("/vexil/pc/core/core_1.0.0.7z", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value(QStringLiteral("content-length")), QString::number(archive_.size()));
    EXPECT_TRUE(head.body.isEmpty());

    const HttpAnswer probe = get("/vexil/pc/t.gif");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(md5Hex(probe.body), md5Hex(kProbeImage));

    EXPECT_EQ(get("/vexil/pc/manifest/9.9.9.xml").status, 404);
    // A folder path gets 404, not a listing.
    EXPECT_EQ(get("/vexil/pc").status, 404);  // folders are not listed
    EXPECT_EQ(get("/").status, 404);
}

TEST_F(ServerTest, ServesRangesOfTreeFilesInsideTheFile)
{
    startServer(arguments());
    const QByteArray target = "/vexil/pc/core/core_1.0.0.7z";
    const QByteArray size = QByteArray::number(archive_.size());

    // What an installer asks for to continue a broken download.
    const HttpAnswer rest = httpRequest(server_->port(), target, "GET", "Range: bytes=180000-\r\n");
    // An open range from 180000 returns the last 120000 bytes, 180000-299999 of 300000.
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.headers.value(QStringLiteral("content-range")), QString::fromLatin1("bytes 180000-299999/" + size));
    EXPECT_EQ(rest.body, archive_.mid(180000));

    // Range ends are inclusive: 10-19 is 10 bytes.
    const HttpAnswer middle = httpRequest(server_->port(), target, "GET", "Range: bytes=10-19\r\n");
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(middle.body, archive_.mid(10, 10));

    for (const QByteArray& range : QList<QByteArray>{"bytes=" + size + "-", "bytes=400000-", "bytes=0-" + size}) {
        const HttpAnswer refused = httpRequest(server_->port(), target, "GET", "Range: " + range + "\r\n");
        EXPECT_EQ(refused.status, 416) << range.constData();
        EXPECT_EQ(refused.headers.value(QStringLiteral("content-range")), QString::fromLatin1("bytes */" + size))
            << range.constData();
        EXPECT_TRUE(refused.body.isEmpty()) << range.constData();
    }
}

TEST_F(ServerTest, RefusesPathsThatLeaveTheTree)
{
    // A symlink inside the tree that points outside, and a dot file, must be refused just like
    // ".." paths.
    ASSERT_TRUE(QFile::link(home_.root() + QStringLiteral("/secret.txt"), tree_ + QStringLiteral("/vexil/link.txt")));
    writeFile(tree_ + QStringLiteral("/.hidden"), "SECRET");
    startServer(arguments());
    // Dots and slashes are also tried percent-encoded, in lower and upper case.
    for (const QByteArray& target : {QByteArray("/../secret.txt"), QByteArray("/vexil/../../secret.txt"),
                                    QByteArray("/vexil/%2e%2e/%2e%2e/secret.txt"), QByteArray("/%2E%2E/secret.txt"),
                                    QByteArray("/vexil/..%2f..%2fsecret.txt"), QByteArray("/vexil/link.txt"),
                                    QByteArray("/.hidden")}) {
        const HttpAnswer answer = get(target);
        EXPECT_EQ(answer.status, 403) << target.constData();
        EXPECT_FALSE(answer.body.contains("SECRET")) << target.constData();
    }
}

TEST_F(ServerTest, UpdateCheckAnswersOnlySignedRequests)
{
    startServer(arguments());
    const QString t = timestampNow();
    const QString good = updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("0.0.0"), t, kConstant);

    const HttpAnswer answer = get(updateCheckTarget(good, QStringLiteral("0.0.0"), t));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value(QLatin1String("updateInfo")).toString(),
              QStringLiteral("1.0.0"));

    // An empty source version is signed and sent empty.
    EXPECT_EQ(get(updateCheckTarget(updateCheckSignature(QStringLiteral("vexil"), QString(), t, kConstant), QString(), t))
                  .status,
              200);

    QString oneDigitOff = good;
    // Character 5 becomes '1' if it was '0' and '0' otherwise, so the signature always differs in
    // one place.
    oneDigitOff[5] = oneDigitOff[5] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    // Only the first character of the constant is replaced, by 'X'.
    const QString otherConstant =
        updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("0.0.0"), t, QString(kConstant).replace(0, 1, 'X'));
    const QList<QByteArray> refused{
        updateCheckTarget(oneDigitOff, QStringLiteral("0.0.0"), t),
        updateCheckTarget(otherConstant, QStringLiteral("0.0.0"), t),
        updateCheckTarget(good, QStringLiteral("1.0.0"), t),                    // version changed after signing
        updateCheckTarget(good, QStringLiteral("0.0.0"), QStringLiteral("20000101000000")),  // time changed
        updateCheckTarget(updateCheckSignature(QStringLiteral("other"), QStringLiteral("0.0.0"), t, kConstant),
                          QStringLiteral("0.0.0"), t, QStringLiteral("other")),  // another product
        QStringLiteral("/vexil/pc/v.js?pid=vexil&sv=0.0.0&t=%1&uid=0").arg(t).toUtf8(),               // no n
        QStringLiteral("/vexil/pc/v.js?n=%1&pid=vexil&sv=0.0.0&uid=0").arg(good).toUtf8(),            // no t
        QByteArray("/vexil/pc/v.js"),
    };
    for (const QByteArray& target : refused) {
        const HttpAnswer bad = get(target);
        EXPECT_EQ(bad.status, 403) << target.constData();
        EXPECT_FALSE(bad.body.contains("updateInfo")) << target.constData();
    }
}

// A path is normalised before the route is chosen: the update check under a
// doubled or dotted path is still the signed update check, never the plain file.
TEST_F(ServerTest, UpdateCheckRouteHoldsUnderEverySpellingOfItsPath)
{
    startServer(arguments());
    const QString t = timestampNow();
    const QString good = updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("0.0.0"), t, kConstant);
    for (const QByteArray& path : {QByteArray("/vexil/pc/v.js"), QByteArray("//vexil/pc/v.js"),
                                   QByteArray("/vexil//pc/./v.js"), QByteArray("/./vexil/pc/v.js")}) {
        SCOPED_TRACE(path.constData());
        EXPECT_EQ(get(path).status, 403);  // unsigned
        // The query of a signed target is appended to each odd spelling of the path.
        const QByteArray signedTarget = path + updateCheckTarget(good, QStringLiteral("0.0.0"), t).mid(14);
        EXPECT_EQ(get(signedTarget).status, 200);
    }
    // The counter and the probe under odd spellings too.
    EXPECT_EQ(get("//vexil/pc/t.gif").status, 200);
    EXPECT_EQ(get("//ds/c/c.php?key=vexil&ip=X").status, 200);
    // The hit is recorded under the normalised path.
    EXPECT_TRUE(readFile(hits_).contains("\"path\":\"/ds/c/c.php\""));
}

// The query's time is the client's local time, which the server can only bound
// by the world's time zones: a day or more away is refused, any zone's now is not.
TEST_F(ServerTest, SignedQueryFarFromTheServersClockIsRefused)
{
    startServer(arguments());
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    struct Row {
        qint64 offsetSeconds;
        int status;
    };
    // Offsets of -11 and +13 hours stay within the time zones and pass; two days either way and
    // one year are refused.
    for (const Row& row : {Row{0, 200}, Row{-11 * 3600, 200}, Row{13 * 3600, 200}, Row{-2 * 86400, 403},
                           Row{2 * 86400, 403}, Row{-365 * 86400, 403}}) {
        SCOPED_TRACE(row.offsetSeconds);
        // The time format yyyyMMddHHmmss gives, for example, 20000101000000.
        const QString t = utc.addSecs(row.offsetSeconds).toString(QStringLiteral("yyyyMMddHHmmss"));
        const QString n = updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("0.0.0"), t, kConstant);
        EXPECT_EQ(get(updateCheckTarget(n, QStringLiteral("0.0.0"), t)).status, row.status);
    }
}

TEST_F(ServerTest, RequestBodiesAreBounded)
{
    startServer(arguments());
    // Nothing takes a body: a small one is refused for its method, a large one
    // for its size, before it is read (and held) whole.
    EXPECT_EQ(httpRequest(server_->port(), "/ds/c/c.php", "POST", {}, QByteArray(1000, 'b')).status, 405);
    // A body of 2 MiB.
    const HttpAnswer large = httpRequest(server_->port(), "/ds/c/c.php", "POST", {}, QByteArray(2 * 1024 * 1024, 'b'));
    // Status 0 stands for a connection closed before any answer was read.
    EXPECT_TRUE(large.status == 413 || large.status == 0) << large.status;  // 0: closed while sending
    EXPECT_EQ(get("/vexil/pc/t.gif").status, 200);  // and it still serves
}

TEST_F(ServerTest, UpdateCheckFollowsPublicationsWhileServing)
{
    // With no v.js, the answer still carries updateInfo, as an empty string.
    ASSERT_TRUE(QFile::remove(tree_ + QStringLiteral("/vexil/pc/v.js")));
    startServer(arguments());
    const QString t = timestampNow();
    const QByteArray target =
        updateCheckTarget(updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("1.0.0"), t, kConstant),
                          QStringLiteral("1.0.0"), t);

    const HttpAnswer nothing = get(target);
    ASSERT_EQ(nothing.status, 200);
    const QJsonObject empty = QJsonDocument::fromJson(nothing.body).object();
    EXPECT_TRUE(empty.contains(QLatin1String("updateInfo")));
    EXPECT_TRUE(empty.value(QLatin1String("updateInfo")).toString().isEmpty());

    const QString product = home_.makeDir(QStringLiteral("product"));
    writeFile(product + QStringLiteral("/libvexilapp.so"), "library");
    writeFile(product + QStringLiteral("/vexil"), "launcher");
    // vexil-pack publishes version 1.0.2 into the tree while the server runs; the next request
    // must see it without a restart.
    const ToolRun pack = runTool(QStringLiteral(VEXIL_PACK_PROGRAM),
                                 {QStringLiteral("--entry"), QStringLiteral("libvexilapp.so"), QStringLiteral("--function"),
                                  QStringLiteral("vexilMain"), product, QStringLiteral("1.0.2"), tree_},
                                 childEnvironment(home_));
    ASSERT_EQ(pack.exitCode, 0) << pack.err.toStdString();

    const HttpAnswer published = get(target);
    ASSERT_EQ(published.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(published.body).object().value(QLatin1String("updateInfo")).toString(),
              QStringLiteral("1.0.2"));
    const HttpAnswer archive = get("/vexil/pc/core/core_1.0.2.7z");
    EXPECT_EQ(archive.status, 200);
    EXPECT_EQ(archive.body, readFile(tree_ + QStringLiteral("/vexil/pc/core/core_1.0.2.7z")));
}

TEST_F(ServerTest, RecordsEveryCounterHitAsAJsonLine)
{
    startServer(arguments());
    const QList<QByteArray> targets{
        "/ds/c/c.php?key=vexil&cid=1.1.8&os=Linux_debian_12&dns=J%C3%B6rg%20M&pc=box&mac=%7Bid%7D&ip=InstallSetup",
        "/ds/c/c.php?key=vexil&cid=1.1.8&ip=A%26B%3DC",
        "/ds/c/c.php",
    };
    for (const QByteArray& target : targets)
        EXPECT_EQ(get(target).status, 200);

    // The hits name users and machines: for the publisher's eyes only.
    EXPECT_EQ(QFileInfo(hits_).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    const QList<QByteArray> lines = readFile(hits_).split('\n');
    // Three lines plus the empty piece after the final line break.
    ASSERT_EQ(lines.size(), 4);  // three lines, each ended by a line break
    EXPECT_TRUE(lines[3].isEmpty());
    QList<QJsonObject> hits;
    for (int i = 0; i < 3; ++i) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].constData();
        hits.append(document.object());
        EXPECT_EQ(hits[i].value(QLatin1String("path")).toString(), QStringLiteral("/ds/c/c.php"));
        EXPECT_EQ(hits[i].value(QLatin1String("remote")).toString(), QStringLiteral("127.0.0.1"));
        EXPECT_FALSE(hits[i].value(QLatin1String("time")).toString().isEmpty());
        const int question = targets[i].indexOf('?');
        // "query" keeps the raw, still percent-encoded text; "items" holds the decoded values,
        // checked below.
        EXPECT_EQ(hits[i].value(QLatin1String("query")).toString(),
                  question < 0 ? QString() : QString::fromLatin1(targets[i].mid(question + 1)));
    }
    const QJsonObject first = hits[0].value(QLatin1String("items")).toObject();
    EXPECT_EQ(first.value(QLatin1String("dns")).toString(), QString::fromUtf8("J\u00f6rg M"));
    EXPECT_EQ(first.value(QLatin1String("mac")).toString(), QStringLiteral("{id}"));
    EXPECT_EQ(first.value(QLatin1String("ip")).toString(), QStringLiteral("InstallSetup"));
    // The items keep the order they were sent in.
    const QList<int> positions{lines[0].indexOf("\"key\":"), lines[0].indexOf("\"cid\":"), lines[0].indexOf("\"os\":"),
                               lines[0].indexOf("\"dns\":"), lines[0].indexOf("\"pc\":"), lines[0].indexOf("\"mac\":"),
                               lines[0].indexOf("\"ip\":")};
    for (int i = 1; i < positions.size(); ++i)
        EXPECT_LT(positions[i - 1], positions[i]);
    EXPECT_EQ(hits[1].value(QLatin1String("items")).toObject().value(QLatin1String("ip")).toString(),
              QStringLiteral("A&B=C"));
    // A hit without a query has an empty items object.
    EXPECT_TRUE(hits[2].value(QLatin1String("items")).toObject().isEmpty());
}

TEST_F(ServerTest, SummarisesTheSurveyAnswersOfTheRecordedHits)
{
    // The installer's survey hits as the server records them, among other hits.
    startServer(arguments());
    // Four of the five hits are survey answers; UnInstallEnd is not one of them. Together, r=1%2C3
    // and r=3 give reason 1 once and reason 3 twice, and the two t values are the comments.
    const QList<QByteArray> targets{
        "/ds/c/c.php?key=vexil&ip=reportUnInstallSeason&r=1%2C3&t=too%20slow%0Aand%20%E5%A4%AA%E6%85%A2%E4%BA%86",
        "/ds/c/c.php?key=vexil&ip=UnInstallEnd",
        "/ds/c/c.php?key=vexil&ip=reportUnInstallSeason",
        "/ds/c/c.php?key=vexil&ip=reportUnInstallSeason&r=3",
        "/ds/c/c.php?key=vexil&ip=reportUnInstallSeason&t=%E4%B8%8D%E5%A5%BD%E7%94%A8",
    };
    for (const QByteArray& target : targets)
        EXPECT_EQ(get(target).status, 200);
    // The server is stopped before a line is appended, so the line cannot mix with its writes; it
    // produces the "1 unreadable lines skipped" message.
    EXPECT_EQ(server_->stopWith(SIGTERM), 0);
    QFile hits(hits_);
    ASSERT_TRUE(hits.open(QIODevice::Append));
    hits.write("not a record\n");
    hits.close();

    const QString expected = QString::fromUtf8("survey answers: 4\n"
                                               "reason 1: 1\n"
                                               "reason 3: 2\n"
                                               "comments: 2\n");
    const QString server = QStringLiteral(VEXIL_SERVER_PROGRAM);
    // The log itself, or a tree with the --hits file its server writes.
    for (const QStringList& args : {QStringList{"--survey", hits_}, QStringList{"--survey", "--hits", hits_, tree_}}) {
        const ToolRun run = runTool(server, args, childEnvironment(home_));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QStringList lines = run.out.split(QLatin1Char('\n'));
        // Seven pieces: four summary lines, two comment lines and the empty piece after the final
        // line break.
        ASSERT_EQ(lines.size(), 7) << run.out.toStdString();
        EXPECT_TRUE(run.out.startsWith(expected)) << run.out.toStdString();
        // Each comment on one line, after the time of its hit.
        EXPECT_TRUE(lines[4].endsWith(QString::fromUtf8("  too slow and 太慢了"))) << lines[4].toStdString();
        EXPECT_TRUE(lines[5].endsWith(QString::fromUtf8("  不好用"))) << lines[5].toStdString();
        EXPECT_TRUE(run.err.contains("1 unreadable lines skipped")) << run.err.toStdString();
    }
    // A full log moved its older hits to FILE.1: both are read, the older first.
    QByteArray all;
    ASSERT_TRUE(hits.open(QIODevice::ReadOnly));
    all = hits.readAll();
    hits.close();
    // The first record is moved into FILE.1 and the rest stays in the current file; the summary
    // must not change.
    const int firstLineEnd = all.indexOf('\n') + 1;
    ASSERT_GT(firstLineEnd, 0);
    QFile older(hits_ + ".1");
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write(all.left(firstLineEnd));
    older.close();
    ASSERT_TRUE(hits.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hits.write(all.mid(firstLineEnd));
    hits.close();
    const ToolRun rotated = runTool(server, {"--survey", hits_}, childEnvironment(home_));
    EXPECT_EQ(rotated.exitCode, 0) << rotated.err.toStdString();
    EXPECT_TRUE(rotated.out.startsWith(expected)) << rotated.out.toStdString();
    EXPECT_TRUE(rotated.out.split(QLatin1Char('\n')).value(4).endsWith(QString::fromUtf8("  too slow and 太慢了")))
        << rotated.out.toStdString();

    // A missing hits file exits 1 and names the file.
    const ToolRun missing = runTool(server, {"--survey", "--hits", home_.root() + "/none.jsonl", tree_},
                                    childEnvironment(home_));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("none.jsonl")) << missing.err.toStdString();
}

TEST_F(ServerTest, CounterLogStaysBoundedUnderAFloodOfHits)
{
    // With 4096 bytes per file, 60 hits of more than 300 bytes each must rotate several times.
    const int maxBytes = 4096;
    startServer(arguments({QStringLiteral("--hits-max"), QString::number(maxBytes)}));
    const QByteArray padding(300, 'p');
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(get("/ds/c/c.php?key=vexil&n=" + QByteArray::number(i) + "&pad=" + padding).status, 200);
    const QByteArray current = readFile(hits_);
    const QByteArray older = readFile(hits_ + QStringLiteral(".1"));
    EXPECT_LE(current.size(), maxBytes);
    EXPECT_LE(older.size(), maxBytes);
    // The older file is more than half full, so it holds many hits and not just one.
    EXPECT_GT(older.size(), maxBytes / 2);
    // Whole lines only, and the newest hit is in the current file.
    EXPECT_TRUE(current.endsWith("}}\n"));
    EXPECT_TRUE(older.endsWith("}}\n"));
    EXPECT_TRUE(current.contains("\"n\":\"59\""));
    EXPECT_EQ(QFileInfo(hits_ + QStringLiteral(".1")).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}

TEST_F(ServerTest, StopsCleanlyOnSignals)
{
    // Each signal gets a fresh server writing to the same hits file, so two hits are recorded in
    // all.
    for (const int signal : {SIGTERM, SIGINT}) {
        startServer(arguments());
        ASSERT_EQ(get("/ds/c/c.php?ip=before").status, 200);
        EXPECT_EQ(server_->stopWith(signal), 0) << signal;
        EXPECT_TRUE(server_->output().contains(QStringLiteral("vexil-server: stopped")));
        // Status 0: the connection is refused.
        EXPECT_EQ(httpRequest(server_->port(), "/").status, 0);  // nothing listens any more
    }
    EXPECT_EQ(readFile(hits_).count('\n'), 2);
}

TEST_F(ServerTest, ListensOnTheDevelopmentPortOfTheSettings)
{
    const uint16_t port = freePort();
    // The free port goes into devPort, and the command line has no --port, so the server must
    // listen there.
    writeSettings(md5Hex(kProbeImage), port);
    startServer({QStringLiteral("--settings"), settings_, QStringLiteral("--probe-image"), probe_,
                 QStringLiteral("--hits"), hits_, tree_});
    EXPECT_EQ(server_->port(), port);
    EXPECT_EQ(get("/vexil/pc/t.gif").status, 200);
}

TEST_F(ServerTest, UsesTheSettingsOfItsBuildByDefault)
{
    QString constant;
    QString probeMd5;
    for (const QByteArray& line : readFile(QStringLiteral(VEXIL_BUILD_SETTINGS)).split('\n')) {
        if (line.startsWith("signingConstant="))
            constant = QString::fromUtf8(line.mid(16));
        if (line.startsWith("probeImageMd5="))
            probeMd5 = QString::fromUtf8(line.mid(14)).trimmed();
    }
    ASSERT_FALSE(constant.isEmpty());
    // Without --settings or --probe-image, the server must use its build's files, so the test's
    // kConstant is refused.
    startServer({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--hits"), hits_, tree_});

    const QString t = timestampNow();
    const HttpAnswer answer = get(updateCheckTarget(
        updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("0.0.0"), t, constant), QStringLiteral("0.0.0"), t));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(get(updateCheckTarget(updateCheckSignature(QStringLiteral("vexil"), QStringLiteral("0.0.0"), t, kConstant),
                                    QStringLiteral("0.0.0"), t))
                  .status,
              403);
    EXPECT_EQ(md5Hex(get("/vexil/pc/t.gif").body), probeMd5);
}

TEST_F(ServerTest, RefusesToStartWithWrongSetup)
{
    struct Case {
        const char* label;
        std::function<void()> prepare;
        QStringList extra;
        QString message;
    };
    const QList<Case> cases{
        {"probe image of another digest", [this] { writeSettings(QString(32, 'a'), 18620); }, {},
         QStringLiteral("but the build settings expect aaaa")},
        {"settings without a constant",
         [this] { writeFile(settings_, "[settings]\ndevPort=1\nprobeImageMd5=" + md5Hex(kProbeImage).toLatin1() + "\n"); },
         {}, QStringLiteral("hold no signingConstant")},
        {"missing settings", [this] { QFile::remove(settings_); }, {}, QStringLiteral("cannot read the build settings")},
        {"missing tree", [this] { QDir(tree_).removeRecursively(); }, {}, QStringLiteral("is not a directory")},
    };
    for (const Case& c : cases) {
        // SetUp restores every file before prepare breaks one of them.
        SetUp();
        c.prepare();
        ServerProcess server(childEnvironment(home_));
        EXPECT_FALSE(server.start(arguments(c.extra))) << c.label;
        EXPECT_EQ(server.waitForExit(), 1) << c.label;
        EXPECT_TRUE(server.errors().contains(c.message)) << c.label << ": " << server.errors().toStdString();
    }

    SetUp();
    startServer(arguments());
    // A second server on the first one's port must fail and name that address.
    ServerProcess second(childEnvironment(home_));
    EXPECT_FALSE(second.start(arguments({QStringLiteral("--port"), QString::number(server_->port())})));
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_TRUE(second.errors().contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(server_->port())))
        << second.errors().toStdString();
}

}  // namespace
}  // namespace vexil::test
