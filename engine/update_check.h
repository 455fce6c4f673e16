#pragma once

#include <QString>

namespace vexil {

// The "checkUrl" of deploy.ini, by default the product server base URL: the
// base of the update check.
QString checkBaseUrl();

// The update-check request, every value put in as plain text:
// "<base>/vexil/pc/v.js?n=<signature>&pid=vexil&sv=<source>&t=<timestamp>&uid=0",
// followed by "&cn=<language>" unless the language is zh-CN (in any letter case).
QString updateCheckUrl(const QString& baseUrl, const QString& signature, const QString& sourceVersion,
                       const QString& timestamp, const QString& language);

// The destination version named by an update-check answer's "updateInfo":
// a version text, or a manifest URL whose last segment is "<version>.xml".
// Empty when the body is not a JSON object or names no well-formed version.
QString destinationFromAnswer(const QByteArray& body);

// Asks the product server which version follows sourceVersion (normalized and
// signed before it is sent) and returns it, well-formed, or empty. Runs on the
// worker thread and waits for the transfer. An answer with status 200 stores
// the language in the update context (so the engine's statistics are sent);
// any other status empties it. Ends with printTransferLine.
// An answer longer than 1 MiB counts as a failed transfer. An answer that
// names a version must carry the publisher's signature ("v.js.sig" beside it,
// over the answer's bytes and that version); when it does not, the result is
// empty and *refused (when given) is set.
QString checkForUpdate(const QString& sourceVersion, const QString& language,
                       const QString& baseUrl = checkBaseUrl(), bool* refused = nullptr);

}  // namespace vexil
