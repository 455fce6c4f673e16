/*
 * Parses and checks the request parts that the product server routes on. Paths are normalised
 * before routing. An update check's raw query is split into decoded items: its "n" must equal the
 * MD5 signature of its "pid", "sv" and "t" with the signing constant, and its "t" must lie near
 * the server's clock. The functions keep no state.
 */
#include "tools/server/request_check.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace vexil::server {

QueryItems parseQuery(const QString& rawQuery)
{
    QueryItems items;
    if (rawQuery.isEmpty())
        return items;
    // Empty pieces are skipped, so "a=1&&b" gives two items. Only the first "=" splits, so "k=a=b"
    // has the value "a=b", and a piece without "=" gets a null value. Key and value are decoded
    // after splitting, so an encoded "%3D" or "%26" stays inside them.
    for (const QString& piece : rawQuery.split(QLatin1Char('&'))) {
        if (piece.isEmpty())
            continue;
        const int equals = piece.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? piece : piece.left(equals);
        const QString value = equals < 0 ? QString() : piece.mid(equals + 1);
        items.append({QUrl::fromPercentEncoding(key.toUtf8()), QUrl::fromPercentEncoding(value.toUtf8())});
    }
    return items;
}

QString queryValue(const QueryItems& items, const QString& key, bool* found)
{
    for (const auto& item : items) {
        if (item.first == key) {
            if (found)
                *found = true;
            return item.second;
        }
    }
    if (found)
        *found = false;
    return QString();
}

bool verifyUpdateCheckSignature(const QueryItems& items, const QString& signingConstant)
{
    bool hasSignature = false;
    bool hasTime = false;
    // Lower-cased, so an upper-case hex digest matches the lower-case one computed below just as
    // well.
    const QByteArray sent = queryValue(items, QStringLiteral("n"), &hasSignature).toLower().toLatin1();
    const QString time = queryValue(items, QStringLiteral("t"), &hasTime);
    if (!hasSignature || !hasTime)
        return false;
    const QString text = QStringLiteral("pid=%1&sv=%2&t=%3&k=%4")
                             .arg(queryValue(items, QStringLiteral("pid")), queryValue(items, QStringLiteral("sv")),
                                  time, signingConstant);
    const QByteArray expected = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex();
    if (sent.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(sent[i] ^ expected[i]);
    return difference == 0;
}

bool isCurrentTimestamp(const QString& timestamp, const QDateTime& nowUtc, qint64 skewSeconds)
{
    static const QRegularExpression digits(QStringLiteral("^\\d{14}$"));
    if (!digits.match(timestamp).hasMatch())
        return false;
    QDateTime sent = QDateTime::fromString(timestamp, QStringLiteral("yyyyMMddHHmmss"));
    if (!sent.isValid())
        return false;
    sent.setTimeSpec(Qt::UTC);
    // Example: at 12:00 UTC a client in UTC+9 sends 21:00 local time. Read as UTC that is 32400 s
    // ahead, inside the window of -46800 to 54000 s that the default skew of 3600 gives.
    const qint64 ahead = nowUtc.secsTo(sent);  // the client's zone offset, give or take its clock
    constexpr qint64 kWestmost = -12 * 3600;
    constexpr qint64 kEastmost = 14 * 3600;
    return ahead >= kWestmost - skewSeconds && ahead <= kEastmost + skewSeconds;
}

QString normalizedRequestPath(const QString& path)
{
    QStringList kept;
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String(".."))
            return QString();
        kept.append(segment);
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

}  // namespace vexil::server
