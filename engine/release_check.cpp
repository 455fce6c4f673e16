#include "engine/release_check.h"

#include "net/http_client.h"
#include "vexil_config.h"

#include <QBuffer>
#include <QUrl>
#include <cstdio>

namespace vexil {

QString signatureUrl(const QString& documentUrl)
{
    QUrl url(documentUrl);
    url.setQuery(QString());
    url.setFragment(QString());
    url.setPath(url.path() + QStringLiteral(".sig"));
    return url.toString();
}

SignatureCheck checkReleaseSignature(SignedKind kind, const QString& version, const QByteArray& document,
                                     const QString& documentUrl)
{
    const QString url = signatureUrl(documentUrl);
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    int status = 0;
    {
        HttpClient client(QUrl(url), &buffer, UseDiscovered, QString());
        client.setBodyLimit(kMaxSignatureBytes);
        status = client.perform();
    }
    const QByteArray signature = status == 200 ? buffer.data() : QByteArray();
    const SignatureCheck check =
        verifyRelease(QByteArray(config::kPublisherPublicKey), kind, version, document, signature);
    if (check != SignatureCheck::Valid) {
        // The document's address without its query: the update check's query
        // is shown only when asked (--verbose), with the transfer lines.
        QUrl document(documentUrl);
        document.setQuery(QString());
        std::printf("signature: refused %s %s from %s: %s (signature status %d)\n",
                    kind == SignedKind::UpdateAnswer ? "update answer" : "manifest", version.toUtf8().constData(),
                    document.toString().toUtf8().constData(), signatureCheckText(check), status);
        std::fflush(stdout);
    }
    return check;
}

}  // namespace vexil
