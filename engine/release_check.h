#pragma once

#include "net/release_signature.h"

#include <QByteArray>
#include <QString>

namespace vexil {

// What the installer accepts from the product server before it acts on it:
// the update answer and each manifest must be at most kMaxDocumentBytes and
// carry a detached signature (the document's URL + ".sig", without its query)
// made with the publisher's key built into the program.
constexpr qint64 kMaxDocumentBytes = 1024 * 1024;
constexpr qint64 kMaxSignatureBytes = 4096;

// "<url without query>.sig".
QString signatureUrl(const QString& documentUrl);

// Fetches the signature of a document and checks it against the built-in
// public key. Anything but Valid prints a diagnostic line on standard output
// ("signature: refused <what> <version> from <url without query>: <reason>").
// Runs on the caller's thread and waits for the transfer.
[[nodiscard]] SignatureCheck checkReleaseSignature(SignedKind kind, const QString& version,
                                                   const QByteArray& document, const QString& documentUrl);

}  // namespace vexil
