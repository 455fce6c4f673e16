// vexil-server: the reference product server for small deployments, the demo
// and the end-to-end tests.
#include "tools/server/build_settings.h"
#include "tools/server/counter_log.h"
#include "tools/server/product_server.h"
#include "tools/server/survey_summary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

namespace {

// Runtime failures exit with 1; a malformed command line exits with 2.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Shown by --help through setApplicationDescription, above the option list.
const char kDescription[] =
    "Serves a product server tree written by vexil-pack to the installer.\n"
    "\n"
    "  GET /vexil/pc/v.js    the update check. The request's signature (n) must be the\n"
    "                        MD5 of pid, sv, t and the signing constant of the build\n"
    "                        settings, or the answer is 403. Then it answers the tree's\n"
    "                        vexil/pc/v.js (the newest published version), or\n"
    "                        {\"updateInfo\":\"\"} when nothing is published.\n"
    "  GET /vexil/pc/t.gif   the probe image (--probe-image); its MD5 must be the\n"
    "                        probeImageMd5 of the build settings.\n"
    "  GET /ds/c/c.php       a counter hit: appended to --hits as one JSON line with\n"
    "                        its query items.\n"
    "  GET/HEAD anything     the file of TREE at that path: manifests\n"
    "                        (vexil/pc/manifest/<version>.xml) and packages\n"
    "                        (vexil/pc/<name>/<name>_<version>.7z). Paths that leave\n"
    "                        TREE and hidden names (.*) are refused with 403; folders\n"
    "                        are not listed.\n"
    "\n"
    "It listens on the loopback address unless --listen says otherwise; it speaks\n"
    "plain HTTP, so put a TLS reverse proxy in front of it for other machines.\n"
    "Ctrl-C or SIGTERM stops it.";

// Encoded with the local 8-bit codec and flushed at once, so each line shows up even when output
// is piped.
void say(const QString& line, FILE* stream = stdout)
{
    std::fprintf(stream, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stream);
}

// Prefixes the tool name, writes to stderr and hands back the exit code, so callers can return
// fail(...) directly.
int fail(const QString& message, int code = kExitFailed)
{
    say(QStringLiteral("vexil-server: ") + message, stderr);
    return code;
}

// 1 for a loopback address, 0 for another address, -1 for no address.
int addressKind(const QString& address)
{
    // inet_pton reads plain ASCII text, and bytes has room for the 16 bytes of an IPv6 address.
    const QByteArray text = address.toLatin1();
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.constData(), bytes) == 1)
        return bytes[0] == 127 ? 1 : 0;
    if (inet_pton(AF_INET6, text.constData(), bytes) == 1)
        return address == QLatin1String("::1") ? 1 : 0;
    return -1;
}

// Reads the whole probe image into the config and refuses it unless its MD5 equals the digest in
// the settings.
bool readProbeImage(const QString& path, const QString& expectedMd5, QByteArray* image, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the probe image %1: %2").arg(path, file.errorString());
        return false;
    }
    *image = file.readAll();
    // toHex writes lower-case digits, matching the lower-cased probeImageMd5 of the settings.
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(*image, QCryptographicHash::Md5).toHex());
    if (md5 != expectedMd5) {
        *error = QStringLiteral("the probe image %1 has the MD5 %2, but the build settings expect %3; installers "
                                "would take the server for unreachable")
                     .arg(path, md5, expectedMd5);
        return false;
    }
    return true;
}

// --survey: the survey answers among the hits, of the file given in place of
// the tree, or else of the --hits file (the one a server of the tree writes).
// The older hits a full file moved to FILE.1 come first.
int printSurvey(const QFileInfo& treeOrLog, const QString& hitsPath)
{
    // A path that is a file is read as the log; a directory, or a path that does not exist, falls
    // back to --hits.
    const QString path = treeOrLog.isFile() ? treeOrLog.filePath() : hitsPath;
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the counter hits %1: %2").arg(path, log.errorString()));
    QByteArray hits;
    QFile older(path + QStringLiteral(".1"));
    if (older.exists()) {
        if (!older.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read the counter hits %1: %2").arg(older.fileName(), older.errorString()));
        hits = older.readAll();
        // Ends an unterminated last line of FILE.1 so that it does not merge with the first line
        // of the current file.
        if (!hits.isEmpty() && !hits.endsWith('\n'))
            hits += '\n';
    }
    hits += log.readAll();
    const vexil::server::SurveySummary summary = vexil::server::summarizeSurvey(hits);
    std::fputs(vexil::server::surveyReport(summary).toUtf8().constData(), stdout);
    // Unreadable lines are only reported on stderr; the survey still exits with 0.
    if (summary.unreadableLines > 0)
        say(QStringLiteral("vexil-server: %1: %2 unreadable lines skipped").arg(path).arg(summary.unreadableLines),
            stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Stop signals are taken by one thread with sigwait(); every other thread,
    // the server's pool included, inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Done first, before QCoreApplication and any other thread start. A thread created earlier
    // would keep these signals unblocked, and could receive them with the default action, ending
    // the process without stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexil-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    // The default settings and probe image paths are fixed by the build through
    // VEXIL_DEFAULT_SETTINGS and VEXIL_DEFAULT_PROBE_IMAGE.
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("The build settings the installer was built with (default: %1).")
            .arg(QStringLiteral(VEXIL_DEFAULT_SETTINGS)),
        QStringLiteral("FILE"), QStringLiteral(VEXIL_DEFAULT_SETTINGS));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("The port (default: devPort of the settings; 0: any free "
                                                       "port, shown at start)."),
                                        QStringLiteral("PORT"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("The address to listen on (default: 127.0.0.1)."),
                                          QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption hitsOption(QStringLiteral("hits"),
                                        QStringLiteral("The file that receives the counter hits (default: "
                                                       "counter_hits.jsonl in the current directory)."),
                                        QStringLiteral("FILE"), QStringLiteral("counter_hits.jsonl"));
    const QCommandLineOption hitsMaxOption(
        QStringLiteral("hits-max"),
        QStringLiteral("The largest size of the hits file in bytes; a fuller one moves to FILE.1 (default: %1).")
            .arg(vexil::server::CounterLog::kDefaultMaxBytes),
        QStringLiteral("BYTES"), QString::number(vexil::server::CounterLog::kDefaultMaxBytes));
    const QCommandLineOption probeOption(QStringLiteral("probe-image"),
                                         QStringLiteral("The probe image (default: %1).")
                                             .arg(QStringLiteral(VEXIL_DEFAULT_PROBE_IMAGE)),
                                         QStringLiteral("FILE"), QStringLiteral(VEXIL_DEFAULT_PROBE_IMAGE));
    const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("No line per request."));
    const QCommandLineOption surveyOption(
        QStringLiteral("survey"),
        QStringLiteral("Serve nothing: print the uninstall survey answers (count per reason, the comments) of the "
                       "counter hits file given in place of TREE, or else of the --hits file."));
    parser.addOptions(
        {settingsOption, portOption, listenOption, hitsOption, hitsMaxOption, probeOption, quietOption, surveyOption});
    parser.addPositionalArgument(QStringLiteral("TREE"), QStringLiteral("The server tree to serve."));

    // parse() rather than process(), so errors and --help are handled here with this tool's exit
    // codes instead of Qt's own.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"), kExitUsage);
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        say(parser.helpText());
        return 0;
    }
    // Exactly one positional argument is required, both when serving and for --survey.
    if (parser.positionalArguments().size() != 1)
        return fail(QStringLiteral("expected one TREE to serve (see --help)"), kExitUsage);

    const QFileInfo tree(parser.positionalArguments().first());
    // Checked before the directory test, because --survey takes a file in place of TREE and needs
    // no settings or probe image.
    if (parser.isSet(surveyOption))
        return printSurvey(tree, parser.value(hitsOption));
    if (!tree.isDir())
        return fail(QStringLiteral("the tree %1 is not a directory").arg(QDir::toNativeSeparators(tree.filePath())));

    QString error;
    vexil::server::BuildSettings settings;
    // Settings are read only when serving; a missing signing constant, digest or port ends the
    // program here with exit 1.
    if (!vexil::server::readBuildSettings(parser.value(settingsOption), &settings, &error))
        return fail(error);

    vexil::server::ServerConfig config;
    // The canonical path resolves links and '..', so the tree root printed and handed to the
    // server is absolute.
    config.treeRoot = tree.canonicalFilePath();
    config.signingConstant = settings.signingConstant;
    config.accessLog = !parser.isSet(quietOption);
    config.listenAddress = parser.value(listenOption);
    // The default is the settings' devPort, already checked to be 1..65535; --port may also be 0,
    // which the help text describes as any free port.
    config.port = settings.devPort;
    if (parser.isSet(portOption)) {
        bool ok = false;
        config.port = parser.value(portOption).toInt(&ok);
        if (!ok || config.port < 0 || config.port > 65535)
            return fail(QStringLiteral("bad port \"%1\"").arg(parser.value(portOption)), kExitUsage);
    }
    // A bad address exits with 2 before the probe image is read.
    if (addressKind(config.listenAddress) < 0)
        return fail(QStringLiteral("bad address \"%1\"").arg(config.listenAddress), kExitUsage);
    if (!readProbeImage(parser.value(probeOption), settings.probeImageMd5, &config.probeImage, &error))
        return fail(error);

    bool sizeGiven = false;
    const qint64 hitsMax = parser.value(hitsMaxOption).toLongLong(&sizeGiven);
    // Values below 4096 bytes are refused; toLongLong also fails on text such as "64M", giving the
    // same usage error.
    if (!sizeGiven || hitsMax < 4096)
        return fail(QStringLiteral("bad --hits-max \"%1\": a number of bytes, at least 4096").arg(parser.value(hitsMaxOption)),
                    kExitUsage);
    vexil::server::CounterLog counterLog;
    // Made absolute so that the path printed at start, and the FILE.1 beside it, name the same
    // place whatever relative form was given.
    if (!counterLog.open(QFileInfo(parser.value(hitsOption)).absoluteFilePath(), &error, hitsMax))
        return fail(error);
    // The server only gets a pointer; counterLog is declared before server, so it is destroyed
    // after it.
    config.counterLog = &counterLog;

    vexil::server::ProductServer server(config);
    // Bound before anything is announced, so that with port 0, server.port() below shows the port
    // actually taken.
    if (!server.bind(&error))
        return fail(error);
    // Warns only for a valid non-loopback address; addressKind was already checked to be 0 or 1.
    if (addressKind(config.listenAddress) == 0)
        say(QStringLiteral("vexil-server: warning: serving plain HTTP beyond this machine"), stderr);
    const QString host = config.listenAddress.contains(QLatin1Char(':'))
                             ? QStringLiteral("[%1]").arg(config.listenAddress)
                             : config.listenAddress;
    say(QStringLiteral("vexil-server: serving %1 at http://%2:%3/")
            .arg(QDir::toNativeSeparators(config.treeRoot), host)
            .arg(server.port()));
    say(QStringLiteral("vexil-server: counter hits are recorded in %1").arg(QDir::toNativeSeparators(counterLog.path())));

    // This thread waits for SIGINT or SIGTERM, which the mask keeps from every other thread, then
    // asks the server to stop so that run() returns.
    std::thread([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    }).detach();

    // Blocks until stop() or a failure; its result alone decides between exit 0 and 1.
    const bool served = server.run();
    say(QStringLiteral("vexil-server: stopped"));
    return served ? 0 : kExitFailed;
}
