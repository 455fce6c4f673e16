#pragma once

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace vexil::server {

using QueryItems = QList<QPair<QString, QString>>;

// Splits a raw query ("a=1&b=%20") into its items, percent-decoded as UTF-8,
// in the order sent. A "+" stays a "+".
QueryItems parseQuery(const QString& rawQuery);

// The first value of an item; `found` tells an absent item from an empty one.
QString queryValue(const QueryItems& items, const QString& key, bool* found = nullptr);

// The installer signs its update check with the MD5 of
// "pid=<pid>&sv=<sv>&t=<t>&k=<signing constant>" (UTF-8), sent as "n" in
// lower-case hexadecimal. True when the request's "n" is that digest of its own
// "pid", "sv" and "t" (an absent "sv" counts as empty; "n" and "t" must be
// there). The comparison does not stop early at the first differing digit.
bool verifyUpdateCheckSignature(const QueryItems& items, const QString& signingConstant);

// The update check's "t" is the client's local wall-clock time (14 digits,
// yyyyMMddhhmmss) without a zone. It is current when, read as if it were UTC,
// it lies within the span that the world's zones (UTC-12 to UTC+14) give
// around `nowUtc`, widened by `skew` on both sides for clocks that are off.
// A captured signed query thus stops working a day or so later instead of
// never; a text that is not such a time is never current.
bool isCurrentTimestamp(const QString& timestamp, const QDateTime& nowUtc, qint64 skewSeconds = 3600);

// A request path in the form routing sees: empty and "." segments dropped,
// so "//vexil/./pc/v.js" is "/vexil/pc/v.js". Empty (refused) when a segment
// is "..": such paths are never resolved.
QString normalizedRequestPath(const QString& path);

}  // namespace vexil::server
