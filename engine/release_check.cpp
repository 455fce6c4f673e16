/*
 * Fetches a document's detached signature on a thread of its own while the caller transfers the
 * document, then verifies the document against it with the built-in publisher key. The constructor
 * starts fetch() at once, and check() joins that thread before it reads status_ and signature_, so
 * those fields are only read after fetch() has finished writing them. If no thread can be started,
 * the fetch runs inside the constructor instead.
 */
#include "engine/release_check.h"

#include "net/http_client.h"
#include "vexil_config.h"

#include <QBuffer>
#include <QUrl>
#include <cstdio>
#include <system_error>

namespace vexil {

QString signatureUrl(const QString& documentUrl)
{
    QUrl url(documentUrl);
    url.setQuery(QString());
    url.setFragment(QString());
    url.setPath(url.path() + QStringLiteral(".sig"));
    return url.toString();
}

SignatureFetch::SignatureFetch(const QString& documentUrl) : documentUrl_(documentUrl)
{
    try {
        // The lambda holds this, so the object must outlive the thread; the destructor's wait()
        // ensures that.
        thread_ = std::thread([this] { fetch(); });
    } catch (const std::system_error&) {
        fetch();  // no thread to spare: one transfer after the other, as it used to be
    }
}

SignatureFetch::~SignatureFetch()
{
    wait();
}

void SignatureFetch::fetch()
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    HttpClient client(QUrl(signatureUrl(documentUrl_)), &buffer, UseDiscovered, QString());
    client.setBodyLimit(kMaxSignatureBytes);
    status_ = client.perform();
    // On any other status signature_ stays empty, and verifyRelease gets an empty signature.
    if (status_ == 200)
        signature_ = buffer.data();
}

void SignatureFetch::wait()
{
    // joinable() is false after an earlier join or a fetch run inside the constructor, so both
    // check() and the destructor can call wait().
    if (thread_.joinable())
        thread_.join();
}

SignatureCheck SignatureFetch::check(SignedKind kind, const QString& version, const QByteArray& document)
{
    wait();
    const SignatureCheck check =
        verifyRelease(QByteArray(config::kPublisherPublicKey), kind, version, document, signature_);
    if (check != SignatureCheck::Valid) {
        // The document's address without its query: the update check's query
        // is shown only when asked (--verbose), with the transfer lines.
        QUrl document(documentUrl_);
        document.setQuery(QString());
        std::printf("signature: refused %s %s from %s: %s (signature status %d)\n",
                    kind == SignedKind::UpdateAnswer ? "update answer" : "manifest", version.toUtf8().constData(),
                    document.toString().toUtf8().constData(), signatureCheckText(check), status_);
        std::fflush(stdout);
    }
    return check;
}

}  // namespace vexil
