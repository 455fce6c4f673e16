#include "engine/update_check.h"

#include "base/deploy_settings.h"
#include "engine/release_check.h"
#include "engine/versions.h"
#include "net/http_client.h"
#include "net/report_sender.h"
#include "net/request_signature.h"
#include "net/update_context.h"
#include "vexil_config.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

namespace vexil {

namespace {

// The answer body: the announced number of bytes (all when none was
// announced), as UTF-8 text up to the first NUL.
QString answerText(const QByteArray& buffer, qint64 announcedLength)
{
    QByteArray body = announcedLength >= 0 ? buffer.left(static_cast<int>(qMin<qint64>(announcedLength, buffer.size())))
                                           : buffer;
    const int nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    return QString::fromUtf8(body);
}

}  // namespace

QString checkBaseUrl()
{
    return deploySetting(QStringLiteral("checkUrl"), QString::fromUtf8(config::kServerBaseUrl));
}

QString updateCheckUrl(const QString& baseUrl, const QString& signature, const QString& sourceVersion,
                       const QString& timestamp, const QString& language)
{
    QString url = QStringLiteral("%1/vexil/pc/v.js?n=%2&pid=%3&sv=%4&t=%5&uid=0")
                      .arg(baseUrl, signature, QStringLiteral("vexil"), sourceVersion, timestamp);
    if (language.compare(QLatin1String("zh-CN"), Qt::CaseInsensitive) != 0)
        url += QStringLiteral("&cn=") + language;
    return url;
}

QString destinationFromAnswer(const QByteArray& body)
{
    // A syntax error or a document that is not an object yields no fields.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject answer = document.isObject() ? document.object() : QJsonObject();
    QString destination = answer.value(QLatin1String("updateInfo")).toVariant().toString();

    if (destination.startsWith(QLatin1String("http")))
        destination = destination.mid(destination.lastIndexOf(QLatin1Char('/')) + 1);
    // A case-blind test but an exact-case removal: "1.0.2.XML" keeps its
    // suffix and is refused below.
    if (destination.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
        destination.remove(QStringLiteral(".xml"), Qt::CaseSensitive);
    return isValidVersion(destination) ? destination : QString();
}

QString checkForUpdate(const QString& sourceVersion, const QString& language, const QString& baseUrl, bool* refused)
{
    if (refused != nullptr)
        *refused = false;
    const QString sv = normalizeVersion(sourceVersion);
    const RequestSignature signed_ = requestSignature(sv);
    const QString url = updateCheckUrl(baseUrl, signed_.signature, sv, signed_.timestamp, language);

    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    int status = 0;
    qint64 announced = -1;
    // A server's answer names a version whenever it has one to give, and then
    // its signature is needed.
    SignatureFetch signature(url);
    {
        HttpClient client(QUrl(url), &buffer, UseDiscovered, QString());
        client.setBodyLimit(kMaxDocumentBytes);
        status = client.perform();
        announced = client.contentLength();
        if (status != 200)
            std::printf("update check: %s\n", client.errorText().toUtf8().constData());
    }
    printTransferLine(status, url);

    if (status != 200) {
        clearUpdateContext();
        return QString();
    }
    const QString destination = destinationFromAnswer(answerText(buffer.data(), announced).toUtf8());
    setUpdateContextValue(QStringLiteral("updateLang"), language);
    // An answer that names nothing is no worse than no answer; one that names
    // a version decides what gets installed, so only the publisher may give it.
    if (!destination.isEmpty()
        && signature.check(SignedKind::UpdateAnswer, destination, buffer.data()) != SignatureCheck::Valid) {
        if (refused != nullptr)
            *refused = true;
        return QString();
    }
    return destination;
}

}  // namespace vexil
