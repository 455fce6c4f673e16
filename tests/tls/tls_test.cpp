// The installer over real TLS. nginx (started here, on 127.0.0.1) serves a
// tree that vexil-pack signed, with certificates of an authority made by
// tools/nginx_tls.sh. The vexil executable runs in a private mount namespace
// whose system bundle (/etc/ssl/certs/ca-certificates.crt) is that authority
// and whose /etc/hosts names the product server: it trusts the server the
// way a real system does, through no code path of its own for tests.
#include "support/temp_home.h"
#include "tools/tool_test_support.h"
#include "workflow/vexil_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace vexil::test {
namespace {

constexpr int kRunTimeoutMs = 180000;
const QString kHost = QStringLiteral("products.vexil.test");
const QString kFirstVersion = QStringLiteral(SAMPLE_PRODUCT_VERSION);
const QString kNextVersion = QStringLiteral(SAMPLE_PRODUCT_NEXT_VERSION);

// The exit code of a run as its parent sees it.
int exitStatusOf(int code)
{
    return code & 0xff;
}

// Binds the test's hosts file and authority over the system's, then runs the
// command: only processes of this namespace see them.
const char kIsolation[] =
    "set -e\n"
    "mount --bind \"$VEXIL_TEST_HOSTS\" /etc/hosts\n"
    "mount --bind \"$VEXIL_TEST_CA\" /etc/ssl/certs/ca-certificates.crt\n"
    "exec \"$@\"\n";

class HttpsServer : public TempHomeTest {
protected:
    enum Port { Good, WrongHost, Expired, UnknownCa, Plain, PortCount };

    void SetUp() override
    {
        if (!QFileInfo::exists(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")))
            GTEST_SKIP() << "no system bundle to bind over (install ca-certificates)";
        environment_ = childEnvironment(home_);
        tree_ = home_.makeDir(QStringLiteral("tree"));
        nginxDir_ = home_.root() + QStringLiteral("/nginx");
        // A static tree serves the probe image itself.
        writeFile(tree_ + QStringLiteral("/vexil/pc/t.gif"), readFile(QStringLiteral(PROBE_IMAGE)));

        QStringList arguments{QStringLiteral(NGINX_TLS_SCRIPT), nginxDir_, tree_, kHost};
        for (int i = 0; i < PortCount; ++i) {
            ports_[i] = freePort();
            arguments << QString::number(ports_[i]);
        }
        const ToolRun prepared = runTool(QStringLiteral("bash"), arguments, environment_);
        ASSERT_EQ(prepared.exitCode, 0) << prepared.err.toStdString();

        nginx_.setProcessChannelMode(QProcess::MergedChannels);
        nginx_.start(QStringLiteral(NGINX_PROGRAM),
                     {QStringLiteral("-p"), nginxDir_, QStringLiteral("-c"), nginxDir_ + QStringLiteral("/nginx.conf"),
                      QStringLiteral("-e"), nginxDir_ + QStringLiteral("/error.log")});
        ASSERT_TRUE(nginx_.waitForStarted(10000)) << "nginx did not start (apt-get install nginx)";
        ASSERT_TRUE(waitForListening(ports_[Good])) << readFile(nginxDir_ + QStringLiteral("/error.log")).constData();

        installDir_ = home_.makeDir(QStringLiteral("Downloads/vexil"));
        launcher_ = placeVexil(installDir_);
    }

    void TearDown() override
    {
        if (nginx_.state() != QProcess::NotRunning) {
            nginx_.terminate();
            if (!nginx_.waitForFinished(10000))
                nginx_.kill();
        }
    }

    // Any answer will do (a plain request to a TLS port gets nginx's 400).
    static bool waitForListening(uint16_t port)
    {
        for (int i = 0; i < 100; ++i) {
            if (httpRequest(port, "/").status != 0)
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    QString url(Port port, const QString& path = QString()) const
    {
        return QStringLiteral("https://%1:%2%3").arg(kHost).arg(ports_[port]).arg(path);
    }

    void publish(const QString& version, const QString& library)
    {
        const QString product = home_.makeDir(QStringLiteral("product-") + version);
        ASSERT_TRUE(QFile::copy(library, product + QStringLiteral("/libvexilapp.so")));
        placeVexil(product);
        const ToolRun pack = runTool(QStringLiteral(VEXIL_PACK_PROGRAM),
                                     {QStringLiteral("--entry"), QStringLiteral("libvexilapp.so"),
                                      QStringLiteral("--function"), QStringLiteral("VexilMain"), product, version,
                                      tree_},
                                     environment_);
        ASSERT_EQ(pack.exitCode, 0) << pack.out.toStdString() << pack.err.toStdString();
    }

    void writeDeployIni(const QString& checkUrl, const QString& downloadPath)
    {
        writeFile(installDir_ + QStringLiteral("/deploy.ini"),
                  QStringLiteral("[General]\nlang=en-US\ncheckUrl=%1\ndownloadPath=%2\nreportUrl=%3\n")
                      .arg(checkUrl, downloadPath, url(Good, QStringLiteral("/ds/c/c.php")))
                      .toUtf8());
    }

    // One run of the installer in its own mount namespace (as root, or as
    // root of a user namespace of its own otherwise). A run that met another
    // test's installer holding the machine-wide guard waits and tries again.
    VexilRun run(const QStringList& arguments)
    {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("VEXIL_TEST_HOSTS"), nginxDir_ + QStringLiteral("/hosts"));
        extra.insert(QStringLiteral("VEXIL_TEST_CA"), nginxDir_ + QStringLiteral("/ca.pem"));
        QStringList command;
        if (::geteuid() != 0)
            command << QStringLiteral("-r");
        command << QStringLiteral("-m") << QStringLiteral("sh") << QStringLiteral("-c")
                << QString::fromLatin1(kIsolation) << QStringLiteral("sh") << launcher_ << arguments;
        VexilRun result;
        for (int attempt = 0; attempt < 20; ++attempt) {
            result = runVexil(home_, QStringLiteral("unshare"), command, extra, kRunTimeoutMs);
            if (!result.finished || result.exitCode != exitStatusOf(-1) || !result.output.trimmed().isEmpty())
                break;
            QThread::msleep(3000);
        }
        return result;
    }

    QStringList recordedVersions() const
    {
        return QSettings(installDir_ + QStringLiteral("/versions.ini"), QSettings::IniFormat)
            .value(QStringLiteral("versions"))
            .toStringList();
    }

    // The "ip" of every counter hit in nginx's JSON access log.
    QStringList counterEvents() const
    {
        QStringList events;
        for (const QByteArray& line : readFile(nginxDir_ + QStringLiteral("/hits.jsonl")).split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject hit = QJsonDocument::fromJson(line).object();
            EXPECT_EQ(hit.value(QStringLiteral("remote")).toString(), QStringLiteral("127.0.0.1"));
            EXPECT_EQ(hit.value(QStringLiteral("path")).toString(), QStringLiteral("/ds/c/c.php"));
            for (const QString& item : hit.value(QStringLiteral("query")).toString().split(QLatin1Char('&'))) {
                if (item.startsWith(QLatin1String("ip=")))
                    events << item.mid(3);
            }
        }
        return events;
    }

    QProcessEnvironment environment_;
    QString tree_;
    QString nginxDir_;
    uint16_t ports_[PortCount] = {};
    QProcess nginx_;
    QString installDir_;
    QString launcher_;
};

TEST_F(HttpsServer, InstallAndUpdateOverHttpsWithHitsInTheAccessLog)
{
    ASSERT_NO_FATAL_FAILURE(publish(kFirstVersion, QStringLiteral(SAMPLE_PRODUCT_LIBRARY)));
    writeDeployIni(url(Good), url(Good, QStringLiteral("/vexil")));

    const VexilRun install = run({QStringLiteral("install"), QStringLiteral("--silent"), QStringLiteral("--no-launch")});
    ASSERT_TRUE(install.finished) << install.output.toStdString();
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    EXPECT_EQ(recordedVersions(), QStringList{kFirstVersion});
    EXPECT_TRUE(QFileInfo::exists(installDir_ + QLatin1Char('/') + kFirstVersion + QStringLiteral("/libvexilapp.so")));
    EXPECT_EQ(counterEvents(), (QStringList{QStringLiteral("ReportDownloadSuccess"), QStringLiteral("ReportInstallSuccess")}));

    ASSERT_NO_FATAL_FAILURE(publish(kNextVersion, QStringLiteral(SAMPLE_PRODUCT_NEXT_LIBRARY)));
    const VexilRun update = run({QStringLiteral("update"), QStringLiteral("-sourceVersion"), kFirstVersion});
    ASSERT_TRUE(update.finished) << update.output.toStdString();
    ASSERT_EQ(update.exitCode, 0) << update.output.toStdString();
    // The old version, in use by nobody, is removed by the update.
    EXPECT_EQ(recordedVersions(), QStringList{kNextVersion});
    EXPECT_TRUE(QFileInfo::exists(installDir_ + QLatin1Char('/') + kNextVersion + QStringLiteral("/libvexilapp.so")));
    EXPECT_EQ(counterEvents().size(), 4);
}

// The update check and the probe reach the good server; the manifest and the
// packages are asked of a server that must be refused.
TEST_F(HttpsServer, UntrustedServersAndDowngradesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(publish(kFirstVersion, QStringLiteral(SAMPLE_PRODUCT_LIBRARY)));
    struct Row {
        const char* label;
        QString downloadPath;
        const char* reason;  // in the diagnostic line
    };
    const Row rows[] = {
        {"certificate for another host", url(WrongHost, QStringLiteral("/vexil")), "target host"},
        {"expired certificate", url(Expired, QStringLiteral("/vexil")), "expired"},
        {"unknown authority", url(UnknownCa, QStringLiteral("/vexil")), "issuer"},
        {"redirect to http", url(Good, QStringLiteral("/to-http/vexil")), "not supported"},
        {"http in deploy.ini", QStringLiteral("http://%1:%2/vexil").arg(kHost).arg(ports_[Plain]), "downloadPath"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        writeDeployIni(url(Good), row.downloadPath);
        const VexilRun install =
            run({QStringLiteral("install"), QStringLiteral("--silent"), QStringLiteral("--no-launch")});
        ASSERT_TRUE(install.finished) << install.output.toStdString();
        EXPECT_EQ(install.exitCode, exitStatusOf(-1)) << install.output.toStdString();
        EXPECT_TRUE(install.output.contains(QLatin1String(row.reason), Qt::CaseInsensitive))
            << install.output.toStdString();
        EXPECT_TRUE(recordedVersions().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(home_.dataHome() + QStringLiteral("/Norlake/vexil/packages/core/")
                                       + kFirstVersion + QStringLiteral(".7z")));
    }
    // Nothing ever reached the plain-http server.
    EXPECT_TRUE(readFile(nginxDir_ + QStringLiteral("/plain-access.log")).isEmpty());
}

}  // namespace
}  // namespace vexil::test
