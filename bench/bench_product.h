#pragma once

// The product the benchmark installs: made from this machine's shared
// libraries (compressible binaries), pseudo-random bytes (what does not
// compress) and many small text files, then packed by vexil-pack into a
// server tree. Made once per work directory and reused while its description
// is unchanged.

#include <QString>
#include <QStringList>
#include <QVector>

namespace vexil::bench {

struct ProductShape {
    QString label;             // "product", "large"
    QString version;           // the version to publish
    qint64 binaryBytes = 0;    // copies of system shared libraries, in lib/
    qint64 randomBytes = 0;    // incompressible, in assets/
    int randomFiles = 0;
    int smallFiles = 0;        // in data/, 100..1900 bytes each
    qint64 repeatedBytes = 0;  // one package "large": blocks of one random block, in large/
    int repeatedFiles = 0;
    qint64 repeatedBlock = 0;
    QString describe() const;
};

struct PublishedPackage {
    QString name;
    QString version;
    QString digest;       // MD5, lower-case hex
    QString archive;      // path of the archive in the server tree
    qint64 archiveBytes = 0;
    qint64 dictionaryBytes = 0;  // the LZMA dictionary the archive's coder declares; 0 when unknown
    int blocks = 1;              // solid blocks in the archive
};

struct PublishedProduct {
    QString productDir;
    QString tree;
    QString version;
    qint64 unpackedBytes = 0;
    int files = 0;
    QVector<PublishedPackage> packages;  // manifest order
    qint64 largestDictionary() const;
};

struct ProductTools {
    QString vexil;        // the launcher packed with the product
    QString entryLibrary; // libvexilapp.so
    QString pack;         // vexil-pack
};

// Makes (or finds already made) the product of `shape` under `directory` and
// its server tree. False with a message on failure.
// The same packages in one solid block each, as vexil-pack wrote them before
// it split packages into blocks (LZMA2 -mx=9, dictionary 64 MiB): made once
// under the product's directory by 7zz from the published archives. Answers
// the archives' paths in manifest order; empty with a message on failure.
QStringList singleBlockArchives(const PublishedProduct& product, QString* error);

bool makeProduct(const ProductShape& shape, const QString& directory, const ProductTools& tools,
                 PublishedProduct* product, QString* error);

}  // namespace vexil::bench
