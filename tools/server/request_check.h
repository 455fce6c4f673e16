#pragma once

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

}  // namespace vexil::server
