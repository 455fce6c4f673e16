#pragma once

#include "net/release_signature.h"

#include <QByteArray>
#include <QString>

#include <thread>

namespace vexil {

// What the installer accepts from the product server before it acts on it:
// the update answer and each manifest must be at most kMaxDocumentBytes and
// carry a detached signature (the document's URL + ".sig", without its query)
// made with the publisher's key built into the program.
constexpr qint64 kMaxDocumentBytes = 1024 * 1024;
constexpr qint64 kMaxSignatureBytes = 4096;

// "<url without query>.sig".
QString signatureUrl(const QString& documentUrl);

// The signature of a document, fetched on a thread of its own from the moment
// this is made, so that it travels beside the document (on a second
// connection) instead of a round trip after it. Make it just before the
// document's own transfer; check() waits for it. The destructor waits for a
// transfer that check() never waited for.
class SignatureFetch {
public:
    explicit SignatureFetch(const QString& documentUrl);
    ~SignatureFetch();
    SignatureFetch(const SignatureFetch&) = delete;
    SignatureFetch& operator=(const SignatureFetch&) = delete;

    // Checks the document against the fetched signature and the built-in
    // public key. Anything but Valid prints a diagnostic line on standard
    // output ("signature: refused <what> <version> from <url without query>:
    // <reason>").
    [[nodiscard]] SignatureCheck check(SignedKind kind, const QString& version, const QByteArray& document);

private:
    void fetch();
    void wait();

    QString documentUrl_;
    std::thread thread_;
    int status_ = 0;
    QByteArray signature_;  // the body of a 200 answer
};

}  // namespace vexil
