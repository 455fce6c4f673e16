/*
 * Computes the timestamp and MD5 signature that the update check attaches to its request.
 * requestSignature takes the current local time and passes it on to requestSignatureAt, which
 * depends only on its arguments and so gives the same result for the same version and time.
 */
#include "net/request_signature.h"

#include "vexil_config.h"

#include <QCryptographicHash>

namespace vexil {

RequestSignature requestSignature(const QString& version)
{
    return requestSignatureAt(version, QDateTime::currentDateTime());
}

RequestSignature requestSignatureAt(const QString& version, const QDateTime& localTime)
{
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    RequestSignature result;
    // Always 14 zero-padded digits, year first.
    result.timestamp = QString::asprintf("%04d%02d%02d%02d%02d%02d", date.year(), date.month(), date.day(),
                                         time.hour(), time.minute(), time.second());
    const QString signingText = QStringLiteral("pid=%1&sv=%2&t=%3&k=%4")
                                    .arg(QStringLiteral("vexil"), version, result.timestamp,
                                         QString::fromLatin1(config::kSigningConstant));
    result.signature = QString::fromLatin1(
        QCryptographicHash::hash(signingText.toUtf8(), QCryptographicHash::Md5).toHex());
    return result;
}

}  // namespace vexil
