#pragma once

#include "support/temp_home.h"
#include "support/test_server.h"

#include <QString>
#include <QStringList>

namespace vexil::test {

// A product server for whole-program tests: versions of the sample product
// are packed by vexil-pack into a tree and served, file by file, by a test
// server on 127.0.0.1 together with the probe image, the update-check answer
// and a counter endpoint. Tests script failures by replacing routes.
class ProductServer {
public:
    explicit ProductServer(const TempHome& home);

    // Packs the sample product of the given build (1.0.0 or 1.0.1) with the
    // launcher as `version` and serves it; the update check then names the
    // highest published version. False when vexil-pack failed.
    [[nodiscard]] bool publish(const QString& version, const QString& sampleBuild);

    // Writes a deploy.ini into the directory that points a vexil executable
    // there at this server.
    void writeDeployIni(const QString& directory) const;

    TestServer& http() { return server_; }
    QString tree() const { return tree_; }
    QString manifestPath(const QString& version) const;
    QString archivePath(const QString& version) const;
    // The "ip" of every counter hit, in arrival order.
    QStringList counterEvents() const;

private:
    void serveTree();

    const TempHome& home_;
    TestServer server_;
    QString tree_;
};

}  // namespace vexil::test
