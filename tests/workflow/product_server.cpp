/*
 * Runs a local product server for whole-program tests. The constructor registers fixed routes for
 * the probe image, the update check and the counter. publish takes a packed tree of a version,
 * which packedTree builds once per test binary and caches, and copies it into this server's own
 * tree. serveTree then registers every file of that tree as a route under its relative path.
 * writeDeployIni points a vexil executable at the server, and counterEvents reads back the counter
 * hits that the server recorded.
 */
#include "product_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

namespace vexil::test {

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // An unreadable file is served as an empty body instead of failing the setup.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

ProductServer::ProductServer(const TempHome& home) : home_(home), tree_(home.makeDir("server-tree"))
{
    // These three routes exist before anything is published, so a run can get through the probe,
    // the update check and the counter with an empty tree.
    server_.setReply("/vexil/pc/t.gif", Reply::ok(fileBytes(PROBE_IMAGE), "image/gif"));
    server_.setReply("/vexil/pc/v.js", Reply::ok("{\"updateInfo\":\"\"}", "application/json"));
    server_.setReply("/ds/c/c.php", Reply::ok(""));
}

namespace {

// Packing the launcher is slow; each version is packed once per test binary
// and copied into the trees of the tests that publish it.
QString packedTree(const QString& version, const QString& sampleBuild)
{
    // The static dir lives until the test binary exits, so packed trees are shared across tests
    // and removed only at the end.
    static QTemporaryDir cache(QDir::tempPath() + "/vexil-packed-XXXXXX");
    const QString tree = cache.path() + "/" + version + "-" + sampleBuild;
    // An existing directory means this version and build were already packed successfully, because
    // a failed pack removes its tree at the next step.
    if (QFileInfo(tree).isDir())
        return tree;
    const QString product = cache.path() + "/product-" + version + "-" + sampleBuild;
    QDir().mkpath(product);
    // The product directory holds the library that vexil-pack is told to use as entry point, and a
    // copy of the vexil executable.
    if (!QFile::copy(QStringLiteral(SAMPLE_PRODUCT_DIR "/%1/libvexilapp.so").arg(sampleBuild),
                     product + "/libvexilapp.so")
        || !QFile::copy(VEXIL_EXECUTABLE, product + "/vexil"))
        return QString();
    QProcess pack;
    pack.setProcessChannelMode(QProcess::MergedChannels);
    pack.start(VEXIL_PACK, {"--entry", "libvexilapp.so", "--function", "VexilMain", product, version, tree});
    // Waits at most 120000 ms (two minutes). The tree is removed on failure so the check above
    // never treats a partial tree as a cached one.
    if (!pack.waitForFinished(120000) || pack.exitCode() != 0) {
        ADD_FAILURE() << "vexil-pack: " << pack.readAll().toStdString();
        QDir(tree).removeRecursively();
        return QString();
    }
    return tree;
}

}  // namespace

bool ProductServer::publish(const QString& version, const QString& sampleBuild)
{
    const QString packed = packedTree(version, sampleBuild);
    if (packed.isEmpty())
        return false;
    QDirIterator it(packed, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // Keeps the path relative to the packed tree. For example "<packed>/vexil/pc/x" becomes
        // "<tree_>/vexil/pc/x".
        const QString target = tree_ + source.mid(packed.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy refuses to overwrite, so an older copy from an earlier publish is removed
        // first.
        QFile::remove(target);
        QFile::copy(source, target);
    }
    // Every file in the tree is registered again, so versions published earlier stay served next
    // to the new one.
    serveTree();
    return true;
}

void ProductServer::serveTree()
{
    QDirIterator it(tree_, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The route is the path below tree_ and starts with "/", which matches the URL paths that
        // the constructor uses.
        const QString route = path.mid(tree_.size());
        if (route.contains("/."))
            continue;  // the packer's own files
        // The body is read now. A file changed on disk later is served with its old content until
        // serveTree runs again.
        server_.setReply(route, Reply::ok(fileBytes(path)));
    }
}

void ProductServer::writeDeployIni(const QString& directory) const
{
    // QSettings writes the file when this object is destroyed at the end of the method.
    QSettings deploy(directory + "/deploy.ini", QSettings::IniFormat);
    deploy.setValue("checkUrl", server_.baseUrl());
    // Downloads go to base + "/vexil", the prefix that the served routes such as manifestPath and
    // archivePath share.
    deploy.setValue("downloadPath", server_.baseUrl() + "/vexil");
    deploy.setValue("reportUrl", server_.baseUrl() + "/ds/c/c.php");
    deploy.setValue("lang", "en-US");
}

QString ProductServer::manifestPath(const QString& version) const
{
    // For example, "1.0.1" gives "/vexil/pc/manifest/1.0.1.xml". Tests use this route to replace
    // or inspect the manifest.
    return "/vexil/pc/manifest/" + version + ".xml";
}

QString ProductServer::archivePath(const QString& version) const
{
    return "/vexil/pc/core/core_" + version + ".7z";
}

QStringList ProductServer::counterEvents() const
{
    QStringList events;
    for (const RecordedRequest& request : server_.requests("/ds/c/c.php"))
        events << request.queryValue("ip");
    return events;
}

}  // namespace vexil::test
