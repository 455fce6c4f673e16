// vexil-bench: installs, reinstalls, launches, extracts and downloads with
// vexil and with the tools a person would use for the same work, alternating
// the sides run by run, and prints medians and the ratio of each pair.
//
//   vexil-bench [--quick] [--runs N] [--work DIR] [--no-large] [--no-links] [--links-only]
//               [--prepare]
//
// --quick makes a product of a few MB (for CI: the benchmark keeps working);
// without it the product is about 300 MB plus a 1 GB package for the memory
// figure (both are made once in the work directory and reused; --prepare
// only makes them). Nothing here asserts a time: the exit code is 0 when every run
// worked (installed, verified its digests, extracted), whatever the figures.
#include "bench/bench_process.h"
#include "bench/bench_product.h"
#include "bench/link_relay.h"
#include "bench/shaped_link.h"
#include "net/release_signature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexil::bench {
namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kMutexBusy = 255;  // vexil's -1: another install, update or uninstall holds the instance mutex

// Paths of every program the benchmark starts. The first five come from build definitions; run()
// fills in the rest from the bench's own directory or from PATH.
struct Programs {
    QString vexil = QStringLiteral(VEXIL_EXECUTABLE);
    QString pack = QStringLiteral(VEXIL_PACK);
    QString server = QStringLiteral(VEXIL_SERVER);
    QString settings = QStringLiteral(VEXIL_BUILD_SETTINGS);
    QString entryLibrary = QStringLiteral(SAMPLE_PRODUCT_LIBRARY);
    QString extractBench;
    QString downloadBench;
    QString minimal;
    QString minimalCore;
    QString minimalGui;
    QString minimalAll;
    QString bsdtar;
    QString sevenZip;
    QString curl;
    QString md5sum;
};

// ---------------------------------------------------------------- figures

double median(std::vector<double> values)
{
    // Returns -1 for no values, which ms() prints as "-" and addRatioRow leaves without a ratio.
    // E.g. {4,1,3,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One line of the printed table. Every cell is text; ratio, goal and verdict stay empty when a row
// has none.
struct Row {
    QString section;
    QString measure;
    QString mine;
    QString peer;
    QString ratio;
    QString goal;
    QString verdict;
};

Row makeRow(const QString& section, const QString& measure, const QString& mine, const QString& peer)
{
    Row row;
    row.section = section;
    row.measure = measure;
    row.mine = mine;
    row.peer = peer;
    return row;
}

// Rows, notes and the failure flag are gathered across every scenario and printed by finish(),
// whose exit code is g_failed.
std::vector<Row> g_rows;
std::vector<size_t> g_memoryRows;  // filled in with the frame baseline at the end
QStringList g_notes;
bool g_failed = false;

QString ms(double value)
{
    // A negative figure is one that was never measured.
    if (value < 0)
        return QStringLiteral("-");
    // Values of 100 ms and more lose the decimal: 123.4 gives "123 ms", while 12.34 gives "12.3
    // ms".
    return value >= 100 ? QString::number(value, 'f', 0) + QStringLiteral(" ms")
                        : QString::number(value, 'f', 1) + QStringLiteral(" ms");
}

QString mib(qint64 kib)
{
    // Takes KiB: 1536 gives "1.5 MiB". A negative figure prints "-".
    return kib < 0 ? QStringLiteral("-") : QString::number(double(kib) / 1024.0, 'f', 1) + QStringLiteral(" MiB");
}

void addRatioRow(const QString& section, const QString& measure, const QString& mineName, double mine,
                 const QString& peerName, double peer, double goal)
{
    Row row = makeRow(section, measure, mineName + QStringLiteral(" ") + ms(mine), peerName + QStringLiteral(" ") + ms(peer));
    // A ratio needs both figures positive, and a goal of 0 leaves goal and verdict empty. E.g. 540
    // ms against 600 ms gives 0.90, which is met under a goal of 1.0.
    if (mine > 0 && peer > 0) {
        const double ratio = mine / peer;
        row.ratio = QString::number(ratio, 'f', 2);
        if (goal > 0) {
            row.goal = QStringLiteral("<= %1").arg(goal, 0, 'f', 2);
            row.verdict = ratio <= goal ? QStringLiteral("met") : QStringLiteral("MISSED");
        }
    }
    g_rows.push_back(row);
}

void fail(const QString& message)
{
    // Marks the whole run failed and keeps the message for the notes at the end, as well as
    // printing it now. The flush keeps it in order with output that children write.
    g_failed = true;
    g_notes << QStringLiteral("FAILED: ") + message;
    std::printf("  FAILED: %s\n", qPrintable(message));
    std::fflush(stdout);
}

void progress(const QString& message)
{
    std::printf("  %s\n", qPrintable(message));
    std::fflush(stdout);
}

// ---------------------------------------------------------------- places

QString g_work;

// Gives an empty directory under runs/. The same name is wiped on every call, so each run starts
// without the files of the previous one.
QString fresh(const QString& name)
{
    const QString path = g_work + QStringLiteral("/runs/") + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

void removeTree(const QString& path)
{
    QDir(path).removeRecursively();
}

bool copyExecutable(const QString& source, const QString& target)
{
    QFile::remove(target);
    if (!QFile::copy(source, target))
        return false;
    // Only the owner gets read, write and execute; a failed copy or chmod gives false.
    return QFile(target).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A home of its own for each vexil run, as a new user has it. dataHome, when
// given, replaces the data folder (where the package cache lives).
QProcessEnvironment homeEnvironment(const QString& home, const QString& dataHome = QString())
{
    // Display and proxy variables are dropped, so the runs have no display and curl-style clients
    // reach the loopback server without a proxy.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.remove(QString::fromLatin1(name));
    const QString data = dataHome.isEmpty() ? home + QStringLiteral("/.local/share") : dataHome;
    // The directories are made before the run so that every XDG variable set below names a place
    // that exists.
    for (const QString& dir : {home + QStringLiteral("/.config"), data, home + QStringLiteral("/.cache"),
                               home + QStringLiteral("/xdg"), home + QStringLiteral("/tmp"),
                               home + QStringLiteral("/Desktop")})
        QDir().mkpath(dir);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), home + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), home + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("XDG_DESKTOP_DIR"), home + QStringLiteral("/Desktop"));
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    // A fixed locale for every child, whatever the caller's.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    return env;
}

// ---------------------------------------------------------------- the server

QString packageUrlAt(const QString& base, const PublishedPackage& p)
{
    return QStringLiteral("%1/vexil/pc/%2/%2_%3.7z").arg(base, p.name, p.version);
}

// Runs the server program as a child process for as long as the object lives. start() learns the
// address from the server's own output, and the destructor stops the child.
class Server {
public:
    ~Server() { stop(); }

    bool start(const Programs& programs, const QString& tree, const QString& hits)
    {
        log_ = hits + QStringLiteral(".out");
        QFile::remove(log_);  // the address is read from it: nothing stale may stand there
        // Port 0 lets the server pick a free port, which is why the address has to be read back
        // from its log.
        const QStringList arguments{QStringLiteral("--settings"), programs.settings, QStringLiteral("--port"),
                                    QStringLiteral("0"), QStringLiteral("--quiet"), QStringLiteral("--hits"), hits,
                                    tree};
        // The argument array is built before fork, so the child only has to call execv on ready C
        // strings.
        CStringsArgs args(programs.server, arguments);
        std::fflush(stdout);  // else the child writes our buffered lines again
        pid_ = fork();
        if (pid_ == 0) {
            const QByteArray out = QFile::encodeName(log_);
            FILE* f = freopen(out.constData(), "w", stdout);
            (void)f;
            // The child's stdout goes to the log file and stderr is joined to it, so everything it
            // prints lands where the parent polls.
            dup2(1, 2);
            execv(args.argv[0], args.argv.data());
            // Reached only when execv fails; 127 is the usual exit status for a program that could
            // not be started.
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        static const QRegularExpression at(QStringLiteral("at (http://127\\.0\\.0\\.1:\\d+)/"));
        // Polls up to 200 times, 50 ms apart (about 10 s), for the line naming the address. It
        // gives false if the line never appears, leaving the child running until stop().
        for (int i = 0; i < 200; ++i) {
            QFile file(log_);
            if (file.open(QIODevice::ReadOnly)) {
                const QRegularExpressionMatch m = at.match(QString::fromLocal8Bit(file.readAll()));
                if (m.hasMatch()) {
                    base_ = m.captured(1);
                    return true;
                }
            }
            QThread::msleep(50);
        }
        return false;
    }

    void stop()
    {
        // Terminates and reaps the child. pid_ is reset, so a second call, as from the destructor
        // after an explicit stop(), does nothing.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    QString base() const { return base_; }
    QString packageUrl(const PublishedPackage& p) const { return packageUrlAt(base_, p); }
    qint64 port() const { return base_.section(QLatin1Char(':'), -1).toLongLong(); }

private:
    // Every QByteArray is stored before any pointer into it is taken, so growing storage cannot
    // move bytes that argv already points at. argv ends with the null entry execv needs.
    struct CStringsArgs {
        std::vector<QByteArray> storage;
        std::vector<char*> argv;
        CStringsArgs(const QString& program, const QStringList& arguments)
        {
            storage.push_back(QFile::encodeName(program));
            for (const QString& a : arguments)
                storage.push_back(a.toLocal8Bit());
            for (QByteArray& s : storage)
                argv.push_back(s.data());
            argv.push_back(nullptr);
        }
    };

    pid_t pid_ = -1;
    QString base_;
    QString log_;
};

// ---------------------------------------------------------------- one install

struct InstallResult {
    // -1 marks a figure that was not measured.
    bool ok = false;
    double wallMs = -1;
    qint64 peakKib = -1;
};

// Counts reported as notes by finish(): mutex waits of vexil runs and restarted peer downloads.
int g_mutexRetries = 0;
int g_curlRestarts = 0;

// Points the vexil in `directory` at the server seen at `base`.
void writeDeploy(const QString& directory, const QString& base)
{
    QFile deploy(directory + QStringLiteral("/deploy.ini"));
    // Overwrites the file each time. The check URL, the package folder and the report URL all
    // derive from base.
    deploy.open(QIODevice::WriteOnly);
    deploy.write(
        QStringLiteral("[General]\ncheckUrl=%1\ndownloadPath=%1/vexil\nreportUrl=%1/ds/c/c.php\n").arg(base).toUtf8());
}

// One silent run of vexil under /usr/bin/time; retried while another run
// holds the instance mutex.
ProcessRun runVexil(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                    const QString& workingDirectory)
{
    RunOptions options;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    const QString time = timeProgram();
    ProcessRun run;
    for (int attempt = 0;; ++attempt) {
        // Runs under /usr/bin/time -v when it exists, so the peak memory can be parsed from its
        // output afterwards.
        run = time.isEmpty() ? runProgram(program, arguments, options)
                             : runProgram(time, QStringList{QStringLiteral("-v"), program} + arguments, options);
        // -1 is also a workflow's failure code, but every workflow run waits
        // a second before it ends; only a refused start ends sooner.
        if (run.exitCode != kMutexBusy || run.wallMs >= 900 || attempt >= 120)
            break;
        ++g_mutexRetries;
        QThread::sleep(5);
    }
    if (!time.isEmpty())
        run.maxRssKib = parseTimeMaxRss(run.output);
    return run;
}

// A silent install by vexil into a new directory, with the deploy.ini that
// points it at the benchmark's server. Retries while another run holds the
// instance mutex.
InstallResult vexilInstall(const Programs& programs, const PublishedProduct& product, const QString& base,
                           const QString& dataHome, QString* installDir = nullptr)
{
    InstallResult result;
    // The program and home directories have the same names on every call and are wiped first.
    const QString directory = fresh(QStringLiteral("vexil-install"));
    const QString home = fresh(QStringLiteral("vexil-home"));
    const QString program = directory + QStringLiteral("/vexil");
    if (!copyExecutable(programs.vexil, program)) {
        fail(QStringLiteral("cannot place vexil in %1").arg(directory));
        return result;
    }
    writeDeploy(directory, base);
    const ProcessRun run = runVexil(program, {QStringLiteral("install"), QStringLiteral("--silent"),
                                              QStringLiteral("--no-launch")},
                                    homeEnvironment(home, dataHome), home);
    // Success needs both a zero exit and the manifest of the installed version in its version
    // directory.
    const bool intact = QFileInfo::exists(QStringLiteral("%1/%2/manifest.xml").arg(directory, product.version));
    if (!run.ok() || !intact) {
        // Only the last 600 characters of the output go into the message.
        fail(QStringLiteral("vexil install exited with %1%2: %3")
                 .arg(run.exitCode)
                 .arg(intact ? QString() : QStringLiteral(" and left no intact version"))
                 .arg(run.output.right(600).trimmed()));
        return result;
    }
    result.ok = true;
    result.wallMs = run.wallMs;
    result.peakKib = run.maxRssKib;
    // installDir lets callers keep working on this installation, as measureLauncher and
    // vexilUpdate do.
    if (installDir)
        *installDir = directory;
    return result;
}

QString md5Output(const QString& output)
{
    // md5sum prints the digest, a space and the name. The first field, trimmed and lowercased, is
    // compared with the published digest.
    return output.section(QLatin1Char(' '), 0, 0).trimmed().toLower();
}

enum class Extractor { Bsdtar, SevenZip, Vexil };

QString extractorName(Extractor e)
{
    switch (e) {
    case Extractor::Bsdtar:
        return QStringLiteral("bsdtar -xf");
    case Extractor::SevenZip:
        return QStringLiteral("7zz x");
    case Extractor::Vexil:
        return QStringLiteral("extractArchive");
    }
    return QString();
}

ProcessRun extractWith(const Programs& programs, Extractor e, const QString& archive, const QString& target)
{
    RunOptions options;
    options.ownPeak = true;
    switch (e) {
    case Extractor::Bsdtar:
        return runProgram(programs.bsdtar, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), target}, options);
    case Extractor::SevenZip:
        return runProgram(programs.sevenZip,
                          {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-bso0"), QStringLiteral("-bsp0"),
                           QStringLiteral("-o") + target, archive},
                          options);
    case Extractor::Vexil:
        return runProgram(programs.extractBench, {archive, target}, options);
    }
    return {};
}

// The peers' install: for each package, curl -o into a cache, md5sum, and
// extraction into the version directory, one process after the other. With
// download false the archives are taken from `cache` as they are; with
// onlyFetch, that package is downloaded and the others taken from `cache`.
InstallResult peerInstall(const Programs& programs, const PublishedProduct& product, const QString& base,
                          Extractor extractor, bool download, const QString& cache, const QString& onlyFetch = QString())
{
    InstallResult result;
    // The timer covers every curl, md5sum and extraction in turn, as one sequence. The peak memory
    // is taken from the extractions only.
    const QString root = fresh(QStringLiteral("peer-install"));
    const QString versionDir = root + QLatin1Char('/') + product.version;
    QDir().mkpath(versionDir);
    QString downloads = root + QStringLiteral("/cache");
    QDir().mkpath(downloads);
    RunOptions options;
    qint64 peak = 0;
    QElapsedTimer timer;
    timer.start();
    for (const PublishedPackage& p : product.packages) {
        // E.g. with onlyFetch "app", only app is downloaded and every other package is read from
        // cache.
        const bool fetch = download && (onlyFetch.isEmpty() || onlyFetch == p.name);
        // Cached archives must be named name_version.7z, the layout that measureInstalls and
        // measureLink build.
        QString archive = (fetch ? downloads : cache) + QStringLiteral("/%1_%2.7z").arg(p.name, p.version);
        if (fetch) {
            const QStringList get{QStringLiteral("-sSf"), QStringLiteral("-o"), archive, packageUrlAt(base, p)};
            ProcessRun got = runProgram(programs.curl, get, options);
            // A person starts a broken download again.
            if (!got.ok()) {
                // One restart is counted and made; if the second attempt fails too, the install
                // fails.
                ++g_curlRestarts;
                got = runProgram(programs.curl, get, options);
            }
            if (!got.ok()) {
                fail(QStringLiteral("curl failed: %1").arg(got.output.trimmed()));
                return result;
            }
        }
        const ProcessRun sum = runProgram(programs.md5sum, {archive}, options);
        // Any digest mismatch ends the whole install as failed.
        if (!sum.ok() || md5Output(sum.output) != p.digest) {
            fail(QStringLiteral("md5sum of %1 does not match").arg(archive));
            return result;
        }
        const ProcessRun unpack = extractWith(programs, extractor, archive, versionDir);
        if (!unpack.ok()) {
            fail(QStringLiteral("%1 failed on %2: %3").arg(extractorName(extractor), archive, unpack.output.trimmed()));
            return result;
        }
        // Starting from 0, so the peak is never -1 after a successful install.
        peak = std::max(peak, unpack.maxRssKib);
    }
    result.wallMs = double(timer.nsecsElapsed()) / 1e6;
    result.ok = true;
    result.peakKib = peak;
    return result;
}

// ---------------------------------------------------------------- scenarios

struct Settings {
    bool quick = false;
    int runs = 5;
    bool large = true;
    bool links = true;         // the shaped-link rows
    bool linksOnly = false;    // only them
    QString namespaceError;    // why the benchmark has no network namespace of its own
    bool prepareOnly = false;  // make the products and stop
};

// Runs each side once per round; the order turns round by round so that no
// side always goes first or last.
void alternate(int rounds, const std::vector<std::function<void()>>& sides)
{
    // With three sides the orders are 0,1,2 then 1,2,0 then 2,0,1, and repeat from there.
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < sides.size(); ++i) {
            // The pages the previous run wrote go to disk first: otherwise
            // the kernel writes them back during the next run and charges
            // that run (a 1 GB package doubled the next side's time).
            ::sync();
            sides[(i + size_t(round)) % sides.size()]();
        }
    }
}

struct InstallFigures {
    // Wall times of each successful run per side. Peaks are the largest value seen and stay -1
    // until one is set.
    std::vector<double> vexilCold, bsdtarCold, sevenCold, vexilCached, bsdtarCached, sevenCached;
    qint64 vexilColdPeak = -1, vexilCachedPeak = -1, bsdtarPeak = -1, sevenPeak = -1;
};

// Installs the product cold and cached with every side; leaves the cache of
// one cold vexil install in `warmData` for the cached runs.
bool measureInstalls(const Programs& programs, const PublishedProduct& product, const Server& server, int runs,
                     const QString& warmData, InstallFigures& f)
{
    // removeTree comes first because the rename below does not replace an existing directory.
    removeTree(warmData);
    // The first cold install also fills the cache the cached runs reuse.
    {
        const QString data = fresh(QStringLiteral("first-data"));
        const InstallResult first = vexilInstall(programs, product, server.base(), data);
        if (!first.ok)
            return false;
        // The parent of warmData must exist for the rename.
        QDir().mkpath(QFileInfo(warmData).path());
        if (!QDir().rename(data, warmData)) {
            fail(QStringLiteral("cannot keep the package cache at %1").arg(warmData));
            return false;
        }
    }
    // A flat folder with each published archive under the name peerInstall looks for. The cached
    // peer runs read from it.
    const QString cacheCopy = warmData + QStringLiteral("-flat");
    removeTree(cacheCopy);
    QDir().mkpath(cacheCopy);
    for (const PublishedPackage& p : product.packages)
        QFile::copy(p.archive, cacheCopy + QStringLiteral("/%1_%2.7z").arg(p.name, p.version));

    bool ok = true;
    auto keepPeak = [](qint64& into, qint64 value) { into = std::max(into, value); };
    progress(QStringLiteral("install from the server (%1 runs per side)").arg(runs));
    alternate(runs, {
        [&] {
            const QString data = fresh(QStringLiteral("cold-data"));
            const InstallResult r = vexilInstall(programs, product, server.base(), data);
            // ok becomes false for good after one failed run, but the remaining runs still go on.
            ok = ok && r.ok;
            if (r.ok) {
                f.vexilCold.push_back(r.wallMs);
                keepPeak(f.vexilColdPeak, r.peakKib);
            }
        },
        [&] {
            const InstallResult r = peerInstall(programs, product, server.base(), Extractor::Bsdtar, true, QString());
            ok = ok && r.ok;
            if (r.ok) {
                f.bsdtarCold.push_back(r.wallMs);
                keepPeak(f.bsdtarPeak, r.peakKib);
            }
        },
        [&] {
            const InstallResult r = peerInstall(programs, product, server.base(), Extractor::SevenZip, true, QString());
            ok = ok && r.ok;
            if (r.ok) {
                f.sevenCold.push_back(r.wallMs);
                keepPeak(f.sevenPeak, r.peakKib);
            }
        },
    });
    progress(QStringLiteral("install again with every archive in the cache"));
    alternate(runs, {
        [&] {
            // Every cached vexil run shares the same warmData folder, so each one finds the cache
            // the first cold install filled.
            const InstallResult r = vexilInstall(programs, product, server.base(), warmData);
            ok = ok && r.ok;
            if (r.ok) {
                f.vexilCached.push_back(r.wallMs);
                keepPeak(f.vexilCachedPeak, r.peakKib);
            }
        },
        [&] {
            const InstallResult r = peerInstall(programs, product, server.base(), Extractor::Bsdtar, false, cacheCopy);
            ok = ok && r.ok;
            if (r.ok)
                f.bsdtarCached.push_back(r.wallMs);
        },
        [&] {
            const InstallResult r = peerInstall(programs, product, server.base(), Extractor::SevenZip, false, cacheCopy);
            ok = ok && r.ok;
            if (r.ok)
                f.sevenCached.push_back(r.wallMs);
        },
    });
    return ok;
}

// The memory of vexil's install frame doing no work: a silent install over
// the installation just made ends with -100 right after the frame started.
qint64 g_frameBaselineKib = -1;

// Runs install once more over installDir, which already holds an installation, and takes the peak
// memory of that refused run as the frame's own baseline.
void measureFrameBaseline(const Programs& programs, const QString& installDir)
{
    RunOptions options;
    // The same home that vexilInstall made fresh for the installation just done.
    const QString home = g_work + QStringLiteral("/runs/vexil-home");
    options.environment = homeEnvironment(home);
    options.workingDirectory = home;
    const QString time = timeProgram();
    const QString program = installDir + QStringLiteral("/vexil");
    // A fresh copy of this build's program replaces the one in the installation.
    copyExecutable(programs.vexil, program);
    const QStringList arguments{QStringLiteral("install"), QStringLiteral("--silent"), QStringLiteral("--no-launch")};
    ProcessRun run;
    for (int attempt = 0; attempt < 120; ++attempt) {
        run = time.isEmpty() ? runProgram(program, arguments, options)
                             : runProgram(time, QStringList{QStringLiteral("-v"), program} + arguments, options);
        // The same mutex wait as in runVexil, at most 120 attempts; after that the last result
        // stands.
        if (run.exitCode != kMutexBusy || run.wallMs >= 900)
            break;
        ++g_mutexRetries;
        QThread::sleep(5);
    }
    // An exit code of -100 reaches the parent as 256 - 100 = 156.
    if (run.exitCode != 156) {  // -100: already installed
        g_notes << QStringLiteral("the frame baseline run ended with %1, not -100").arg(run.exitCode);
        return;
    }
    g_frameBaselineKib = time.isEmpty() ? run.maxRssKib : parseTimeMaxRss(run.output);
    g_notes << QStringLiteral("vexil's install frame alone (a silent install refused at once) peaks at %1 in %2")
                   .arg(mib(g_frameBaselineKib), ms(run.wallMs));
}

void measureLauncher(const Programs& programs, const PublishedProduct& product, const Server& server, int runs)
{
    progress(QStringLiteral("launcher: %1 starts per program").arg(runs));
    QString installDir;
    // Uses the default data folder. The installation is then moved to runs/launch, and the program
    // in it is replaced by this build's.
    const InstallResult install = vexilInstall(programs, product, server.base(), QString(), &installDir);
    if (!install.ok)
        return;
    measureFrameBaseline(programs, installDir);
    const QString launchDir = g_work + QStringLiteral("/runs/launch");
    removeTree(launchDir);
    QDir().rename(installDir, launchDir);
    // The installation placed the packed launcher; the figures are for this build's.
    const QString vexil = launchDir + QStringLiteral("/vexil");
    copyExecutable(programs.vexil, vexil);
    const QString library = QStringLiteral("%1/%2/libvexilapp.so").arg(launchDir, product.version);
    const QString home = fresh(QStringLiteral("launch-home"));
    const QString out = home + QStringLiteral("/entry-report.txt");
    RunOptions options;
    options.environment = homeEnvironment(home);
    options.workingDirectory = home;
    // Every side gets the same tail. out is the file runUntilFileAppears waits for, and it is
    // removed before every start.
    const QStringList tail{QStringLiteral("--out"), out, QStringLiteral("--exit"), QStringLiteral("0")};

    struct Side {
        QString name;
        QString program;
        QStringList arguments;
        std::vector<double> entry, exit;
        qint64 peak = 0;
    };
    // sides[0] is vexil and sides[1] the bare minimal launcher, the base every other side is
    // compared with. Each minimal variant is given the entry library and the name VexilMain.
    std::vector<Side> sides{
        {QStringLiteral("vexil"), vexil, tail, {}, {}, 0},
        {QStringLiteral("minimal"), programs.minimal, QStringList{library, QStringLiteral("VexilMain")} + tail, {}, {}, 0},
        {QStringLiteral("minimal+QtCore"), programs.minimalCore, QStringList{library, QStringLiteral("VexilMain")} + tail,
         {}, {}, 0},
        {QStringLiteral("minimal+QtWidgets"), programs.minimalGui,
         QStringList{library, QStringLiteral("VexilMain")} + tail, {}, {}, 0},
        {QStringLiteral("minimal+installer library's libraries"), programs.minimalAll,
         QStringList{library, QStringLiteral("VexilMain")} + tail, {}, {}, 0},
    };
    bool ok = true;
    std::vector<std::function<void()>> runners;
    for (Side& side : sides) {
        runners.push_back([&] {
            QFile::remove(out);
            const ProcessRun run = runUntilFileAppears(side.program, side.arguments, out, options);
            // Only the first failure is written as FAILED. ok false then leaves out every row of
            // this section.
            if (!run.ok() || run.markMs < 0) {
                if (ok)
                    fail(QStringLiteral("%1 did not run the entry function (exit %2): %3")
                             .arg(side.name)
                             .arg(run.exitCode)
                             .arg(run.output.trimmed()));
                ok = false;
                return;
            }
            side.entry.push_back(run.markMs);
            side.exit.push_back(run.wallMs);
            side.peak = std::max(side.peak, run.maxRssKib);
        });
    }
    // A few unmeasured starts first: the files are read from disk once.
    alternate(2, runners);
    // The warm-up figures are discarded before the measured rounds; the peaks are kept.
    for (Side& side : sides) {
        side.entry.clear();
        side.exit.clear();
    }
    alternate(runs, runners);
    if (!ok)
        return;

    const double base = median(sides[1].entry);
    const double vexilEntry = median(sides[0].entry);
    Row row = makeRow(QStringLiteral("4 launcher"), QStringLiteral("exec until the entry function runs"),
            QStringLiteral("vexil ") + ms(vexilEntry), QStringLiteral("minimal ") + ms(base));
    // E.g. vexil 12.0 ms against minimal 8.5 ms gives +3.5 ms, which is met under the 5 ms
    // allowance.
    row.ratio = QStringLiteral("+%1 ms").arg(vexilEntry - base, 0, 'f', 1);
    row.goal = QStringLiteral("<= +5 ms");
    row.verdict = vexilEntry - base <= 5.0 ? QStringLiteral("met") : QStringLiteral("MISSED");
    g_rows.push_back(row);
    Row exitRow = makeRow(QStringLiteral("4 launcher"), QStringLiteral("exec until the process has ended"),
                QStringLiteral("vexil ") + ms(median(sides[0].exit)),
                QStringLiteral("minimal ") + ms(median(sides[1].exit)));
    exitRow.ratio = QStringLiteral("+%1 ms").arg(median(sides[0].exit) - median(sides[1].exit), 0, 'f', 1);
    g_rows.push_back(exitRow);
    // Sides from index 2 on show what each set of linked libraries adds over the bare minimal
    // launcher.
    for (size_t i = 2; i < sides.size(); ++i) {
        Row lib = makeRow(QStringLiteral("4 launcher"), QStringLiteral("what linking costs: ") + sides[i].name,
                sides[i].name + QStringLiteral(" ") + ms(median(sides[i].entry)),
                QStringLiteral("minimal ") + ms(base));
        lib.ratio = QStringLiteral("+%1 ms").arg(median(sides[i].entry) - base, 0, 'f', 1);
        g_rows.push_back(lib);
    }
    removeTree(launchDir);
}

// What the peak memory of an extraction may reach: for the archive that needs
// most, the dictionaries of as many blocks as it has readers (one decoder
// each, one reader per core), + 32 MiB.
qint64 decodersMemoryLimit(const PublishedProduct& product)
{
    qint64 limit = 0;
    for (const PublishedPackage& p : product.packages) {
        // E.g. 4 blocks on 8 cores with a 64 MiB dictionary give 4 × 64 + 32 = 288 MiB. With 1
        // core it would be 96 MiB. The limit is the largest over all packages, in bytes.
        const qint64 readers = std::min<qint64>(p.blocks, std::max(1, QThread::idealThreadCount()));
        limit = std::max(limit, readers * p.dictionaryBytes + 32 * kMiB);
    }
    return limit;
}

// Each tool extracts every archive of a set, one process per archive: the
// archives vexil-pack publishes (several solid blocks when a package is large
// enough, which extractArchive decodes on every core) and the same packages in
// one solid block each (one reader, as before the blocks).
void measureExtraction(const Programs& programs, const PublishedProduct& product, int runs)
{
    QString error;
    // An empty list means the single-block set could not be made; error says why.
    const QStringList single = singleBlockArchives(product, &error);
    if (single.isEmpty()) {
        fail(error);
        return;
    }
    QStringList published;
    int blocks = 0;
    for (const PublishedPackage& p : product.packages) {
        published << p.archive;
        blocks += p.blocks;
    }
    progress(QStringLiteral("extraction alone (%1 runs per tool; %2 archives, %3 blocks in all)")
                 .arg(runs)
                 .arg(published.size())
                 .arg(blocks));
    struct Side {
        Extractor extractor;
        const QStringList* archives;
        std::vector<double> wall, cpu;
        qint64 peak = 0;
    };
    // The rows below rely on these indexes. 0 to 2 are extractArchive, bsdtar and 7zz on the
    // published archives; 3 and 4 are extractArchive and bsdtar on the single-block ones.
    std::vector<Side> sides{{Extractor::Vexil, &published, {}, {}, 0}, {Extractor::Bsdtar, &published, {}, {}, 0},
                            {Extractor::SevenZip, &published, {}, {}, 0}, {Extractor::Vexil, &single, {}, {}, 0},
                            {Extractor::Bsdtar, &single, {}, {}, 0}};
    bool ok = true;
    std::vector<std::function<void()>> runners;
    for (Side& side : sides) {
        runners.push_back([&] {
            // Every archive of a set goes into one fresh target. A side's figure for a round is
            // the sum over its archives.
            const QString target = fresh(QStringLiteral("extract"));
            double wall = 0;
            double cpu = 0;
            for (const QString& archive : *side.archives) {
                const ProcessRun run = extractWith(programs, side.extractor, archive, target);
                if (!run.ok()) {
                    fail(QStringLiteral("%1 failed on %2: %3").arg(extractorName(side.extractor), archive, run.output.trimmed()));
                    ok = false;
                    return;
                }
                wall += run.wallMs;
                cpu += run.cpuMs;
                side.peak = std::max(side.peak, run.maxRssKib);
            }
            side.wall.push_back(wall);
            side.cpu.push_back(cpu);
        });
    }
    alternate(runs, runners);
    if (!ok)
        return;
    const QString onCores = QStringLiteral("vexil-pack's archives, %1 cores").arg(QThread::idealThreadCount());
    // Goals of 0.60 and 0.75 of the peers' times on the multi-block archives, and 1.05 of bsdtar
    // with a single block each.
    addRatioRow(QStringLiteral("5 extraction"), onCores, QStringLiteral("extractArchive"), median(sides[0].wall),
                QStringLiteral("bsdtar -xf"), median(sides[1].wall), 0.60);
    addRatioRow(QStringLiteral("5 extraction"), onCores, QStringLiteral("extractArchive"), median(sides[0].wall),
                QStringLiteral("7zz x"), median(sides[2].wall), 0.75);
    addRatioRow(QStringLiteral("5 extraction"), QStringLiteral("one solid block per archive"),
                QStringLiteral("extractArchive"), median(sides[3].wall), QStringLiteral("bsdtar -xf"), median(sides[4].wall),
                1.05);
    // Both sides of the comparison are in KiB.
    const qint64 limitKib = decodersMemoryLimit(product) / 1024;
    Row memory = makeRow(QStringLiteral("5 extraction"), QStringLiteral("peak memory, vexil-pack's archives"),
                         QStringLiteral("extractArchive ") + mib(sides[0].peak),
                         QStringLiteral("dictionaries + 32 MiB: ") + mib(limitKib));
    memory.goal = QStringLiteral("<= limit");
    memory.verdict = sides[0].peak <= limitKib ? QStringLiteral("met") : QStringLiteral("MISSED");
    g_rows.push_back(memory);
    g_notes << QStringLiteral("extraction CPU time (median): vexil-pack's archives: extractArchive %1, bsdtar %2, 7zz %3; "
                              "one block: extractArchive %4, bsdtar %5")
                   .arg(ms(median(sides[0].cpu)), ms(median(sides[1].cpu)), ms(median(sides[2].cpu)),
                        ms(median(sides[3].cpu)), ms(median(sides[4].cpu)));
    g_notes << QStringLiteral("extraction peak memory: extractArchive %1 (one block: %2), bsdtar %3, 7zz %4 (largest dictionary %5)")
                   .arg(mib(sides[0].peak), mib(sides[3].peak), mib(sides[1].peak), mib(sides[2].peak),
                        mib(product.largestDictionary() / 1024));
}

void measureDownload(const Programs& programs, const PublishedProduct& product, const Server& server, int runs)
{
    progress(QStringLiteral("download alone (%1 runs per side)").arg(runs));
    std::vector<double> mine, piped, toFile, teed;
    bool ok = true;
    // Every side downloads into the same target file, which each package overwrites.
    const QString target = fresh(QStringLiteral("download")) + QStringLiteral("/archive.7z");
    RunOptions options;
    alternate(runs, {
        [&] {
            double total = 0;
            for (const PublishedPackage& p : product.packages) {
                const ProcessRun run = runProgram(programs.downloadBench, {server.packageUrl(p), target}, options);
                // download_bench must print the published digest as md5=... for the run to count.
                if (!run.ok() || !run.output.contains(QStringLiteral("md5=") + p.digest)) {
                    fail(QStringLiteral("download_bench: %1").arg(run.output.trimmed()));
                    ok = false;
                    return;
                }
                total += run.wallMs;
            }
            mine.push_back(total);
        },
        [&] {
            double total = 0;
            for (const PublishedPackage& p : product.packages) {
                // The peers' pipelines run through a shell with every path quoted.
                const ProcessRun run = runShell(QStringLiteral("%1 -sSf %2 | %3")
                                                    .arg(shellQuote(programs.curl), shellQuote(server.packageUrl(p)),
                                                         shellQuote(programs.md5sum)),
                                                options);
                if (!run.ok() || md5Output(run.output) != p.digest) {
                    fail(QStringLiteral("curl | md5sum: %1").arg(run.output.trimmed()));
                    ok = false;
                    return;
                }
                total += run.wallMs;
            }
            piped.push_back(total);
        },
        [&] {
            double total = 0;
            for (const PublishedPackage& p : product.packages) {
                const ProcessRun run = runProgram(
                    programs.curl, {QStringLiteral("-sSf"), QStringLiteral("-o"), target, server.packageUrl(p)}, options);
                if (!run.ok()) {
                    fail(QStringLiteral("curl -o: %1").arg(run.output.trimmed()));
                    ok = false;
                    return;
                }
                total += run.wallMs;
            }
            toFile.push_back(total);
        },
        [&] {
            // The same work as HttpClient's: the body to a file and through MD5.
            double total = 0;
            for (const PublishedPackage& p : product.packages) {
                const ProcessRun run = runShell(QStringLiteral("%1 -sSf %2 | tee %3 | %4")
                                                    .arg(shellQuote(programs.curl), shellQuote(server.packageUrl(p)),
                                                         shellQuote(target), shellQuote(programs.md5sum)),
                                                options);
                if (!run.ok() || md5Output(run.output) != p.digest) {
                    fail(QStringLiteral("curl | tee | md5sum: %1").arg(run.output.trimmed()));
                    ok = false;
                    return;
                }
                total += run.wallMs;
            }
            teed.push_back(total);
        },
    });
    if (!ok)
        return;
    // Only the curl | md5sum comparison has a goal, 1.1; goal 0 on the other two leaves just the
    // ratio.
    addRatioRow(QStringLiteral("6 download"), QStringLiteral("all archives, with MD5"), QStringLiteral("HttpClient"),
                median(mine), QStringLiteral("curl | md5sum"), median(piped), 1.1);
    addRatioRow(QStringLiteral("6 download"), QStringLiteral("all archives, to a file with MD5"),
                QStringLiteral("HttpClient"), median(mine), QStringLiteral("curl | tee | md5sum"), median(teed), 0);
    addRatioRow(QStringLiteral("6 download"), QStringLiteral("all archives, to a file"), QStringLiteral("HttpClient"),
                median(mine), QStringLiteral("curl -o"), median(toFile), 0);
}

// ---------------------------------------------------------------- shaped link

constexpr double kWorkerPauseMs = 1000;  // vexil's worker waits this long after a workflow before the run ends

// A link rate in megabits per second and a round-trip time in milliseconds.
struct Link {
    int megabits;
    int rttMs;
    QString name() const { return QStringLiteral("%1 Mbit/s, %2 ms RTT").arg(megabits).arg(rttMs); }
};

// Writes a document the installer takes only when signed, and its signature
// by the development key pair of this build (as vexil-pack signs). False with
// a failure noted.
bool writeSigned(const QString& path, const QByteArray& bytes, SignedKind kind, const QString& version)
{
    QFile key(QStringLiteral(VEXIL_DEV_PRIVATE_KEY));
    QByteArray signature;
    QString error;
    // Without the development private key of this build nothing can be signed.
    if (!key.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("no development signing key %1 (a build with a publisher key given?)").arg(key.fileName()));
        return false;
    }
    if (!signRelease(key.readAll(), kind, version, bytes, &signature, &error)) {
        fail(QStringLiteral("cannot sign %1: %2").arg(path, error));
        return false;
    }
    // The document and its .sig are written as a pair. A short write of either is a failure.
    for (const auto& [name, content] : {std::pair{path, bytes}, std::pair{path + QStringLiteral(".sig"), signature}}) {
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
            fail(QStringLiteral("cannot write %1").arg(name));
            return false;
        }
    }
    return true;
}

// Rewrites the signed v.js answer naming version. writeSigned records its own failures, so the
// result is not checked here.
void announce(const PublishedProduct& product, const QString& version)
{
    (void)writeSigned(product.tree + QStringLiteral("/vexil/pc/v.js"),
                      QStringLiteral("{\"updateInfo\":\"%1\"}\n").arg(version).toUtf8(), SignedKind::UpdateAnswer,
                      version);
}

// The next version for the update rows: the product's manifest with its last
// package published again under the new version (the same bytes under a new
// name, so the update downloads and extracts it while the other packages come
// from the cache). False with a failure noted.
bool publishUpdate(const PublishedProduct& product, const QString& version, PublishedProduct* next)
{
    const QString pc = product.tree + QStringLiteral("/vexil/pc");
    QFile current(QStringLiteral("%1/manifest/%2.xml").arg(pc, product.version));
    if (!current.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("no manifest %1").arg(current.fileName()));
        return false;
    }
    QByteArray xml = current.readAll();
    *next = product;
    next->version = version;
    // Only the last package changes. Its archive is copied under the new version with the same
    // bytes.
    PublishedPackage& changed = next->packages.last();
    const QByteArray was = QStringLiteral("name=\"%1\" version=\"%2\"").arg(changed.name, product.version).toUtf8();
    const QByteArray root = QStringLiteral("version=\"%1\"").arg(product.version).toUtf8();
    const int rootAt = xml.indexOf(root);
    // The root version must occur before the first <Package, so it is the root element's attribute
    // and not one of a package's.
    if (!xml.contains(was) || rootAt < 0 || rootAt > xml.indexOf("<Package")) {
        fail(QStringLiteral("the manifest %1 is not in the form vexil-pack writes").arg(current.fileName()));
        return false;
    }
    // The package attribute is replaced first. It lies after rootAt, so rootAt still points at the
    // root's version text when that is replaced next.
    xml.replace(was, QStringLiteral("name=\"%1\" version=\"%2\"").arg(changed.name, version).toUtf8());
    xml.replace(rootAt, root.size(), QStringLiteral("version=\"%1\"").arg(version).toUtf8());
    changed.version = version;
    const QString archive = QStringLiteral("%1/%2/%2_%3.7z").arg(pc, changed.name, version);
    QFile::remove(archive);
    if (!QFile::copy(changed.archive, archive)) {
        fail(QStringLiteral("cannot publish %1 in %2").arg(version, pc));
        return false;
    }
    if (!writeSigned(QStringLiteral("%1/manifest/%2.xml").arg(pc, version), xml, SignedKind::Manifest, version))
        return false;
    // The archive path changes only once the manifest is signed and written.
    changed.archive = archive;
    return true;
}

void withdrawUpdate(const PublishedProduct& product, const PublishedProduct& next)
{
    // Removes the new manifest, its signature and the new archive, then announces the current
    // version again.
    QFile::remove(QStringLiteral("%1/vexil/pc/manifest/%2.xml").arg(product.tree, next.version));
    QFile::remove(QStringLiteral("%1/vexil/pc/manifest/%2.xml.sig").arg(product.tree, next.version));
    QFile::remove(next.packages.last().archive);
    announce(product, product.version);
}

// An update by vexil from `product` to `next` through the link: the
// installation of `product` is made first, untimed, straight from the server.
InstallResult vexilUpdate(const Programs& programs, const PublishedProduct& product, const PublishedProduct& next,
                          const QString& serverBase, const QString& linkBase)
{
    InstallResult result;
    // The untimed install must see the current version announced. The next version is announced
    // only for the update run, and the current one again after it.
    announce(product, product.version);
    const QString data = fresh(QStringLiteral("update-data"));
    QString directory;
    if (!vexilInstall(programs, product, serverBase, data, &directory).ok)
        return result;
    announce(product, next.version);
    // Only the update goes through the link; the first install went to serverBase directly.
    writeDeploy(directory, linkBase);
    const QString home = g_work + QStringLiteral("/runs/vexil-home");  // the installation's own
    const ProcessRun run = runVexil(directory + QStringLiteral("/vexil"),
                                    {QStringLiteral("update"), QStringLiteral("-sourceVersion"), product.version,
                                     QStringLiteral("-destVersion"), next.version, QStringLiteral("--no-launch")},
                                    homeEnvironment(home, data), home);
    announce(product, product.version);
    // Success needs the next version's manifest in the installation as well as a zero exit.
    if (!run.ok() || !QFileInfo::exists(QStringLiteral("%1/%2/manifest.xml").arg(directory, next.version))) {
        fail(QStringLiteral("vexil update exited with %1: %2").arg(run.exitCode).arg(run.output.right(600).trimmed()));
        return result;
    }
    result.ok = true;
    result.wallMs = run.wallMs;
    result.peakKib = run.maxRssKib;
    return result;
}

const PublishedPackage& largestPackage(const PublishedProduct& product)
{
    // Largest by archive size in bytes.
    return *std::max_element(product.packages.begin(), product.packages.end(),
                             [](const PublishedPackage& a, const PublishedPackage& b) {
                                 return a.archiveBytes < b.archiveBytes;
                             });
}

void addShapedRow(const Link& link, const QString& measure, const std::vector<double>& mine, const QString& peerName,
                  const std::vector<double>& peer, double goal)
{
    // The worker pause is taken off vexil's median before the ratio, as in the install rows.
    addRatioRow(QStringLiteral("7 shaped link"), link.name() + QStringLiteral(": ") + measure,
                QStringLiteral("vexil w/o pause"), median(mine) - kWorkerPauseMs, peerName, median(peer), goal);
}

// Install, update and a broken transfer through a relay that adds the link's
// round trip, on a loopback port limited to the link's rate.
void measureLink(const Programs& programs, const PublishedProduct& product, const Server& server, const Link& link,
                 int runs)
{
    progress(QStringLiteral("shaped link %1 (%2 runs per side)").arg(link.name()).arg(runs));
    LinkRelay relay;
    QString error;
    // The relay is given half the round trip, 30 for a 60 ms link.
    if (!relay.start(quint16(server.port()), link.rttMs / 2, &error)) {
        fail(error);
        return;
    }
    // A kernel without these queueing disciplines cannot give the rows.
    if (!shapeLoopbackPort(relay.port(), link.megabits, &error)) {
        g_notes << QStringLiteral("%1 left out: %2").arg(link.name(), error);
        return;
    }
    const QString linkBase = QStringLiteral("http://127.0.0.1:%1").arg(relay.port());
    const PublishedPackage& largest = largestPackage(product);
    // The request path of the largest archive, which breakNext matches to cut that transfer.
    const QByteArray largestPath = QStringLiteral("/vexil/pc/%1/%1_%2.7z").arg(largest.name, largest.version).toUtf8();

    // What the link gives one transfer.
    {
        QElapsedTimer timer;
        timer.start();
        const ProcessRun get = runProgram(programs.curl, {QStringLiteral("-sSf"), QStringLiteral("-o"),
                                                          QStringLiteral("/dev/null"), packageUrlAt(linkBase, largest)},
                                          RunOptions());
        // The rate in Mbit/s is bytes × 8 / 1000 / ms: 12,500,000 bytes in 1000 ms gives 100.
        if (get.ok())
            g_notes << QStringLiteral("%1: curl fetched %2 in %3, %4 Mbit/s")
                           .arg(link.name(), mib(largest.archiveBytes / 1024), ms(get.wallMs))
                           .arg(double(largest.archiveBytes) * 8 / 1000 / get.wallMs, 0, 'f', 1);
    }

    PublishedProduct next;
    // Raises the third part by one: 1.0.0 gives 1.0.1, and the first two parts stay.
    const QString nextVersion = product.version.section(QLatin1Char('.'), 0, 1) + QLatin1Char('.')
                                + QString::number(product.version.section(QLatin1Char('.'), 2).toInt() + 1);
    if (!publishUpdate(product, nextVersion, &next))
        return;
    // The peers' update takes the unchanged packages from this copy and fetches only the last one.
    const QString cache = fresh(QStringLiteral("link-cache"));
    for (const PublishedPackage& p : product.packages)
        QFile::copy(p.archive, cache + QStringLiteral("/%1_%2.7z").arg(p.name, p.version));

    std::vector<double> install, peerInstallMs, update, peerUpdate, broken, peerBroken;
    bool ok = true;
    auto keep = [&ok](const InstallResult& r, std::vector<double>& into) {
        ok = ok && r.ok;
        if (r.ok)
            into.push_back(r.wallMs);
    };
    // Arms the relay to close the largest archive's transfer after 60% of its bytes, before each
    // broken-transfer run.
    auto breakLargest = [&] { relay.breakNext(largestPath, largest.archiveBytes * 6 / 10); };
    auto checkBroke = [&](const QString& side) {
        if (!relay.broke())
            fail(QStringLiteral("%1: the link did not break the transfer of %2").arg(side, largest.name));
    };
    announce(product, product.version);
    // The install, update and broken-transfer rounds run one after another, each alternating vexil
    // and the peers.
    alternate(runs, {
        [&] { keep(vexilInstall(programs, product, linkBase, fresh(QStringLiteral("link-data"))), install); },
        [&] { keep(peerInstall(programs, product, linkBase, Extractor::Bsdtar, true, QString()), peerInstallMs); },
    });
    alternate(runs, {
        [&] { keep(vexilUpdate(programs, product, next, server.base(), linkBase), update); },
        [&] {
            keep(peerInstall(programs, next, linkBase, Extractor::Bsdtar, true, cache, next.packages.last().name),
                 peerUpdate);
        },
    });
    alternate(runs, {
        [&] {
            breakLargest();
            keep(vexilInstall(programs, product, linkBase, fresh(QStringLiteral("link-data"))), broken);
            checkBroke(QStringLiteral("vexil"));
        },
        [&] {
            breakLargest();
            keep(peerInstall(programs, product, linkBase, Extractor::Bsdtar, true, QString()), peerBroken);
            checkBroke(QStringLiteral("curl"));
        },
    });
    // The update, relay and shaping are undone before any row is added, also after a failed run.
    withdrawUpdate(product, next);
    relay.stop();
    unshapeLoopback();
    if (!ok)
        return;
    addShapedRow(link, QStringLiteral("install, empty cache"), install, QStringLiteral("curl+md5sum+bsdtar"),
                 peerInstallMs, 1.0);
    // Reported without a goal: the peers fetch the one changed package, where
    // an update also checks the connection and fetches and checks the signed
    // manifest before it.
    addShapedRow(link, QStringLiteral("update, %1 of %2 packages changed (%3)")
                           .arg(1)
                           .arg(product.packages.size())
                           .arg(mib(next.packages.last().archiveBytes / 1024)),
                 update, QStringLiteral("curl+md5sum+bsdtar"), peerUpdate, 0);
    addShapedRow(link, QStringLiteral("install, connection of %1 closed at 60%").arg(largest.name), broken,
                 QStringLiteral("curl again from 0+md5sum+bsdtar"), peerBroken, 0.75);
}

void addMemoryRow(const QString& measure, qint64 peakKib, const PublishedProduct& product)
{
    const qint64 limit = decodersMemoryLimit(product);
    Row row = makeRow(QStringLiteral("3 memory"), measure, QStringLiteral("vexil ") + mib(peakKib),
                      QStringLiteral("dictionaries + 32 MiB: ") + mib(limit / 1024));
    // The index is taken before push_back, so it is the new row's. run() later writes the
    // difference from the frame baseline into these rows.
    g_memoryRows.push_back(g_rows.size());
    row.goal = QStringLiteral("<= %1").arg(mib(limit / 1024));
    if (peakKib > 0)
        row.verdict = peakKib * 1024 <= limit ? QStringLiteral("met") : QStringLiteral("MISSED");
    g_rows.push_back(row);
}

// ---------------------------------------------------------------- output

QString readFirstMatch(const QString& path, const QString& prefix)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Takes the text after the first colon of the first matching line: "MemTotal:   16331912 kB"
    // gives "16331912 kB".
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix.toLatin1()))
            return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    }
    return QString();
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    // The first three fields of /proc/loadavg, the 1, 5 and 15 minute averages, or "?" when it
    // cannot be read.
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

void printMachine(const QString& loadBefore)
{
    utsname name{};
    uname(&name);
    std::printf("machine: %s, %ld cores, %s memory; %s %s; %s\n",
                qPrintable(readFirstMatch(QStringLiteral("/proc/cpuinfo"), QStringLiteral("model name"))),
                sysconf(_SC_NPROCESSORS_ONLN),
                qPrintable(readFirstMatch(QStringLiteral("/proc/meminfo"), QStringLiteral("MemTotal"))), name.sysname,
                name.release, qPrintable(QSysInfo::prettyProductName()));
    std::printf("build: %s; load average before %s, after %s\n", VEXIL_BUILD_TYPE, qPrintable(loadBefore),
                qPrintable(loadAverage()));
}

void printTable()
{
    const QStringList headers{QStringLiteral("measure"), QStringLiteral("vexil (median)"),
                              QStringLiteral("peer (median)"), QStringLiteral("ratio"), QStringLiteral("goal"),
                              QStringLiteral("")};
    // Each column is as wide as its widest cell or header; leftJustified pads every cell to that
    // width.
    std::vector<int> widths(headers.size(), 0);
    auto cells = [](const Row& r) {
        return QStringList{r.section + QStringLiteral(": ") + r.measure, r.mine, r.peer, r.ratio, r.goal, r.verdict};
    };
    for (int i = 0; i < headers.size(); ++i)
        widths[size_t(i)] = headers[i].size();
    for (const Row& r : g_rows) {
        const QStringList c = cells(r);
        for (int i = 0; i < c.size(); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], int(c[i].size()));
    }
    auto printLine = [&](const QStringList& c) {
        QString line = QStringLiteral("|");
        for (int i = 0; i < c.size(); ++i)
            line += QLatin1Char(' ') + c[i].leftJustified(widths[size_t(i)]) + QStringLiteral(" |");
        std::printf("%s\n", qPrintable(line));
    };
    printLine(headers);
    QStringList rule;
    for (int w : widths)
        rule << QString(w, QLatin1Char('-'));
    printLine(rule);
    for (const Row& r : g_rows)
        printLine(cells(r));
}

QString findTool(const QString& name)
{
    const QString path = QStandardPaths::findExecutable(name);
    // A missing tool only records a failure. run() checks g_failed after looking for all of them,
    // so every missing tool is named.
    if (path.isEmpty())
        fail(QStringLiteral("%1 is not installed (./setup.sh --deps installs it)").arg(name));
    return path;
}

QString describePackages(const PublishedProduct& p)
{
    QStringList parts;
    for (const PublishedPackage& package : p.packages)
        parts << QStringLiteral("%1 %2 (LZMA2, dictionary %3)")
                     .arg(package.name, mib(package.archiveBytes / 1024), mib(package.dictionaryBytes / 1024));
    return QStringLiteral("%1 files, %2 unpacked; %3")
        .arg(p.files)
        .arg(mib(p.unpackedBytes / 1024))
        .arg(parts.join(QStringLiteral(", ")));
}

ProductShape linkShape()
{
    ProductShape shape;
    shape.label = QStringLiteral("link");
    shape.version = QStringLiteral("1.0.0");
    shape.binaryBytes = 24 * kMiB;
    shape.randomBytes = 12 * kMiB;
    shape.randomFiles = 4;
    shape.smallFiles = 2000;
    return shape;
}

// The shaped-link rows: with the quick product in quick mode, else with a
// product of a few tens of MB, so that a run on the slower link stays short.
void measureLinks(const Programs& programs, const Settings& settings, const ProductTools& tools,
                  const PublishedProduct* quickProduct, const Server* quickServer)
{
    // Full mode caps the shaped links at 3 runs each.
    const int runs = settings.quick ? settings.runs : std::min(settings.runs, 3);
    // 100 Mbit/s with a 20 ms round trip, and 20 Mbit/s with 60 ms.
    const Link links[] = {{100, 20}, {20, 60}};
    if (settings.quick) {
        for (const Link& link : links)
            measureLink(programs, *quickProduct, *quickServer, link, runs);
        return;
    }
    PublishedProduct linked;
    QString error;
    if (!makeProduct(linkShape(), g_work + QStringLiteral("/link"), tools, &linked, &error)) {
        fail(error);
        return;
    }
    std::printf("shaped-link product: %s\n", qPrintable(describePackages(linked)));
    Server linkServer;
    if (!linkServer.start(programs, linked.tree, g_work + QStringLiteral("/hits-link.jsonl"))) {
        fail(QStringLiteral("vexil-server did not start for the shaped-link product"));
        return;
    }
    for (const Link& link : links)
        measureLink(programs, linked, linkServer, link, runs);
}

// Prints the machine, the table and the notes; the exit code of the run.
int finish(const QString& loadBefore, const QString& productLine)
{
    // stable_sort keeps the order in which rows were added within a section. Sections sort by
    // their leading digit, 1 install to 7 shaped link.
    std::stable_sort(g_rows.begin(), g_rows.end(), [](const Row& a, const Row& b) { return a.section < b.section; });
    std::printf("\n");
    printMachine(loadBefore);
    if (!productLine.isEmpty())
        std::printf("product: %s\n", qPrintable(productLine));
    if (g_curlRestarts > 0)
        g_notes << QStringLiteral("the peers' curl broke %1 times and was started again from zero").arg(g_curlRestarts);
    if (g_mutexRetries > 0)
        g_notes << QStringLiteral("another installer held the instance mutex %1 times; those runs were retried")
                       .arg(g_mutexRetries);
    g_notes << QStringLiteral("times are wall-clock medians of whole processes; ratios compare medians of the same run");
    printTable();
    for (const QString& note : g_notes)
        std::printf("note: %s\n", qPrintable(note));
    // Only the runs tree is removed; the products in the work directory stay for the next run.
    removeTree(g_work + QStringLiteral("/runs"));
    return g_failed ? 1 : 0;
}


int run(const Settings& settings)
{
    const QString loadBefore = loadAverage();
    Programs programs;
    const QString here = QCoreApplication::applicationDirPath();
    programs.extractBench = here + QStringLiteral("/extract_bench");
    programs.downloadBench = here + QStringLiteral("/download_bench");
    programs.minimal = here + QStringLiteral("/minimal_launcher");
    programs.minimalCore = here + QStringLiteral("/minimal_launcher_qtcore");
    programs.minimalGui = here + QStringLiteral("/minimal_launcher_qtwidgets");
    programs.minimalAll = here + QStringLiteral("/minimal_launcher_vexillibs");
    programs.bsdtar = findTool(QStringLiteral("bsdtar"));
    programs.sevenZip = findTool(QStringLiteral("7zz"));
    programs.curl = findTool(QStringLiteral("curl"));
    programs.md5sum = findTool(QStringLiteral("md5sum"));
    // Every missing tool is reported before the run stops.
    if (g_failed)
        return 1;
    if (timeProgram().isEmpty())
        g_notes << QStringLiteral("/usr/bin/time is not installed: peak memory comes from wait4 (the same figure)");

    std::printf("vexil-bench (%s mode, %d runs per side, work directory %s)\n", settings.quick ? "quick" : "full",
                settings.runs, qPrintable(g_work));
    const ProductTools tools{programs.vexil, programs.entryLibrary, programs.pack};
    // The shaped rows need the benchmark's own network namespace, so --links-only fails without
    // it.
    if (settings.linksOnly && !inOwnNetworkNamespace()) {
        fail(QStringLiteral("no shaped links: %1").arg(settings.namespaceError));
        return 1;
    }
    // Full links-only mode makes its own link product, so the main product is not made.
    if (settings.linksOnly && !settings.quick && !settings.prepareOnly) {
        measureLinks(programs, settings, tools, nullptr, nullptr);
        return finish(loadBefore, QString());
    }
    ProductShape shape;
    shape.label = QStringLiteral("product");
    shape.version = QStringLiteral("1.0.0");
    ProductShape large;
    large.label = QStringLiteral("large");
    large.version = QStringLiteral("2.0.0");
    if (settings.quick) {
        shape.binaryBytes = 3 * kMiB;
        shape.randomBytes = 1 * kMiB;
        shape.randomFiles = 2;
        shape.smallFiles = 300;
        large.repeatedBytes = 16 * kMiB;
        large.repeatedFiles = 4;
        large.repeatedBlock = kMiB;
    } else {
        shape.binaryBytes = 180 * kMiB;
        shape.randomBytes = 100 * kMiB;
        shape.randomFiles = 10;
        shape.smallFiles = 20000;
        large.repeatedBytes = 1024 * kMiB;
        large.repeatedFiles = 16;
        large.repeatedBlock = 4 * kMiB;
    }
    QString error;
    PublishedProduct product;
    if (!makeProduct(shape, g_work + QStringLiteral("/product"), tools, &product, &error)) {
        fail(error);
        return 1;
    }
    std::printf("product: %s\n", qPrintable(describePackages(product)));
    // --prepare makes the products the settings ask for and stops without measuring.
    if (settings.prepareOnly) {
        PublishedProduct big;
        if (settings.large && !makeProduct(large, g_work + QStringLiteral("/large"), tools, &big, &error))
            fail(error);
        PublishedProduct linked;
        if (settings.links && !settings.quick
            && !makeProduct(linkShape(), g_work + QStringLiteral("/link"), tools, &linked, &error))
            fail(error);
        return g_failed ? 1 : 0;
    }
    Server server;
    if (!server.start(programs, product.tree, g_work + QStringLiteral("/hits.jsonl"))) {
        fail(QStringLiteral("vexil-server did not start"));
        return 1;
    }
    std::printf("server: %s\n", qPrintable(server.base()));
    std::fflush(stdout);
    if (settings.linksOnly) {
        measureLinks(programs, settings, tools, &product, &server);
        server.stop();
        return finish(loadBefore, describePackages(product));
    }

    InstallFigures f;
    // A failed install measurement leaves out every install, reinstall and memory row of the main
    // product.
    if (measureInstalls(programs, product, server, settings.runs, g_work + QStringLiteral("/runs/warm-data"), f)) {
        const QString vexil = QStringLiteral("vexil w/o pause");
        // E.g. a 3200 ms median becomes 2200 ms once the 1000 ms worker pause is taken off.
        const double cold = median(f.vexilCold) - kWorkerPauseMs;
        const double cached = median(f.vexilCached) - kWorkerPauseMs;
        addRatioRow(QStringLiteral("1 install"), QStringLiteral("silent install, empty cache"), vexil, cold,
                    QStringLiteral("curl+md5sum+bsdtar"), median(f.bsdtarCold), 1.0);
        addRatioRow(QStringLiteral("1 install"), QStringLiteral("silent install, empty cache"), vexil, cold,
                    QStringLiteral("curl+md5sum+7zz"), median(f.sevenCold), 0);
        addRatioRow(QStringLiteral("2 reinstall"), QStringLiteral("every archive cached"), vexil, cached,
                    QStringLiteral("md5sum+bsdtar"), median(f.bsdtarCached), 1.0);
        addRatioRow(QStringLiteral("2 reinstall"), QStringLiteral("every archive cached"), vexil, cached,
                    QStringLiteral("md5sum+7zz"), median(f.sevenCached), 0);
        addMemoryRow(QStringLiteral("install, empty cache (largest run)"), f.vexilColdPeak, product);
        addMemoryRow(QStringLiteral("install, archives cached (largest run)"), f.vexilCachedPeak, product);
        g_notes << QStringLiteral("peers' extraction peak memory: bsdtar %1, 7zz %2")
                       .arg(mib(f.bsdtarPeak), mib(f.sevenPeak));
    }

    if (settings.large) {
        PublishedProduct big;
        if (!makeProduct(large, g_work + QStringLiteral("/large"), tools, &big, &error)) {
            fail(error);
        } else {
            std::printf("large product: %s\n", qPrintable(describePackages(big)));
            Server bigServer;
            if (!bigServer.start(programs, big.tree, g_work + QStringLiteral("/hits-large.jsonl"))) {
                fail(QStringLiteral("vexil-server did not start for the large product"));
            } else {
                // Half the runs for the large product, and at least one.
                const int bigRuns = std::max(1, settings.runs / 2);
                InstallFigures b;
                if (measureInstalls(programs, big, bigServer, bigRuns, g_work + QStringLiteral("/runs/warm-large"), b)) {
                    const QString size = mib(big.unpackedBytes / 1024);
                    addMemoryRow(QStringLiteral("install of %1, empty cache").arg(size), b.vexilColdPeak, big);
                    addMemoryRow(QStringLiteral("install of %1, archives cached").arg(size), b.vexilCachedPeak, big);
                    addRatioRow(QStringLiteral("1 install"), QStringLiteral("%1 package, empty cache").arg(size),
                                QStringLiteral("vexil w/o pause"), median(b.vexilCold) - kWorkerPauseMs,
                                QStringLiteral("curl+md5sum+bsdtar"), median(b.bsdtarCold), 1.0);
                    addRatioRow(QStringLiteral("2 reinstall"), QStringLiteral("%1 package cached").arg(size),
                                QStringLiteral("vexil w/o pause"), median(b.vexilCached) - kWorkerPauseMs,
                                QStringLiteral("md5sum+bsdtar"), median(b.bsdtarCached), 1.0);
                    g_notes << QStringLiteral("large package, peers' extraction peak memory: bsdtar %1, 7zz %2")
                                   .arg(mib(b.bsdtarPeak), mib(b.sevenPeak));
                }
                // The large product's warm caches are removed as soon as its rows are done.
                removeTree(g_work + QStringLiteral("/runs/warm-large"));
                removeTree(g_work + QStringLiteral("/runs/warm-large-flat"));
            }
        }
    }

    // Launcher starts are many and short: 10 in quick mode, 40 otherwise.
    measureLauncher(programs, product, server, settings.quick ? 10 : 40);
    measureExtraction(programs, product, settings.runs);
    measureDownload(programs, product, server, settings.runs);
    if (settings.links && inOwnNetworkNamespace())
        measureLinks(programs, settings, tools, &product, &server);
    else if (settings.links)
        g_notes << QStringLiteral("shaped-link rows left out: %1").arg(settings.namespaceError);
    server.stop();

    if (g_frameBaselineKib > 0) {
        for (size_t i : g_memoryRows) {
            // The peak is read back from the vexil cell: "vexil 123.4 MiB" gives 123.4 × 1024 KiB.
            const qint64 peak = g_rows[i].mine.section(QLatin1Char(' '), 1, 1).toDouble() * 1024;
            g_rows[i].ratio = QStringLiteral("+%1 over frame").arg(mib(peak - g_frameBaselineKib));
        }
    }
    // The note gives the install times with the pause included, from the same medians.
    if (!f.vexilCold.empty()) {
        g_notes << QStringLiteral("vexil's install times leave out the 1000 ms its worker waits after the workflow "
                                  "before the run ends; with it: empty cache %1 (ratio %2), cached %3 (ratio %4)")
                       .arg(ms(median(f.vexilCold)))
                       .arg(median(f.vexilCold) / median(f.bsdtarCold), 0, 'f', 2)
                       .arg(ms(median(f.vexilCached)))
                       .arg(median(f.vexilCached) / median(f.bsdtarCached), 0, 'f', 2);
    }
    return finish(loadBefore, describePackages(product));
}

}  // namespace
}  // namespace vexil::bench

int main(int argc, char** argv)
{
    using namespace vexil::bench;
    Settings settings;
    // First, before any thread: the whole benchmark runs in a network
    // namespace of its own, whose loopback alone the shaped rows may limit
    // and where no other installer shares the instance mutex.
    if (!enterOwnNetworkNamespace(&settings.namespaceError) && inOwnNetworkNamespace()) {
        std::fprintf(stderr, "vexil-bench: %s\n", qPrintable(settings.namespaceError));
        return 1;
    }
    QCoreApplication app(argc, argv);
    QString work;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--quick")) {
            settings.quick = true;
        } else if (a == QLatin1String("--runs") && i + 1 < args.size()) {
            // --runs takes at least 1; text that is not a number counts as 0 and so gives 1.
            settings.runs = std::max(1, args[++i].toInt());
        } else if (a == QLatin1String("--work") && i + 1 < args.size()) {
            work = args[++i];
        } else if (a == QLatin1String("--no-large")) {
            settings.large = false;
        } else if (a == QLatin1String("--no-links")) {
            settings.links = false;
        } else if (a == QLatin1String("--links-only")) {
            settings.linksOnly = true;
        } else if (a == QLatin1String("--prepare")) {
            settings.prepareOnly = true;
        } else {
            std::fprintf(stderr, "usage: vexil-bench [--quick] [--runs N] [--work DIR] [--no-large] [--no-links]\n"
                                 "                   [--links-only] [--prepare]\n");
            return 2;
        }
    }
    // Quick mode defaults to 2 runs unless --runs was given.
    if (settings.quick && !args.contains(QStringLiteral("--runs")))
        settings.runs = 2;
    std::unique_ptr<QTemporaryDir> temporary;
    // A quick run without --work uses a temporary directory that is removed when main returns.
    // Otherwise the work directory persists, so full-size products are made only once.
    if (work.isEmpty() && settings.quick) {
        temporary = std::make_unique<QTemporaryDir>();
        work = temporary->path();
    } else if (work.isEmpty()) {
        work = QCoreApplication::applicationDirPath() + QStringLiteral("/work");
    }
    QDir().mkpath(work);
    // g_work is made absolute so its paths stay valid whatever a child's working directory.
    g_work = QFileInfo(work).absoluteFilePath();
    return run(settings);
}
