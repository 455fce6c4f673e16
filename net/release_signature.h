#pragma once

#include <QByteArray>
#include <QString>

namespace vexil {

// Ed25519 signatures of what the publisher releases (OpenSSL's EVP
// interface). The update answer and each manifest travel with a detached
// signature file beside them ("v.js.sig", "<version>.xml.sig"): one line of
// base64. The signed bytes are a label naming what is signed and for which
// version, then the file exactly as served, so that a manifest signed for one
// version never passes as another version's, nor as an update answer.
//
// Keys travel as text: the public key as base64 of its DER form (one line,
// the build setting), the private key as a PEM file that stays with the
// publisher. Thread-safe; nothing is kept between calls.

enum class SignedKind {
    UpdateAnswer,  // v.js; the version it names
    Manifest,      // <version>.xml; the version it describes
};

enum class SignatureCheck {
    Valid,
    Missing,     // no signature file (or an empty one)
    Malformed,   // not one base64 line of a 64-byte signature
    Mismatch,    // a signature, but not of these bytes by this key
    BadKey,      // the built-in public key is unusable
};

// "vexil update answer <version>\n" or "vexil manifest <version>\n", then content.
QByteArray signedMessage(SignedKind kind, const QString& version, const QByteArray& content);

[[nodiscard]] SignatureCheck verifyRelease(const QByteArray& publicKeyText, SignedKind kind, const QString& version,
                                           const QByteArray& content, const QByteArray& signatureFile);

// A short English reason for a diagnostic line ("missing", "wrong signature", ...).
const char* signatureCheckText(SignatureCheck check);

// The publisher's side.
struct PublisherKeyPair {
    QByteArray privatePem;     // PKCS#8 PEM
    QByteArray publicKeyText;  // base64 of the DER public key, one line
};
[[nodiscard]] bool generatePublisherKey(PublisherKeyPair* pair, QString* error);
// The public key line of a private key in PEM form.
[[nodiscard]] bool publicKeyOf(const QByteArray& privatePem, QByteArray* publicKeyText, QString* error);
// The contents of the signature file: base64 of the signature and a newline.
[[nodiscard]] bool signRelease(const QByteArray& privatePem, SignedKind kind, const QString& version,
                               const QByteArray& content, QByteArray* signatureFile, QString* error);

}  // namespace vexil
