/*
 * Signs and verifies release files with Ed25519 through OpenSSL's EVP interface. Both sides build
 * the bytes to sign with signedMessage, so a signature only matches the same kind, version and
 * content. verifyRelease decodes the one-line public key, checks the shape of the signature file,
 * then makes a single one-shot EVP_DigestVerify call. signRelease and publicKeyOf read a PEM
 * private key, and generatePublisherKey makes a new pair. Every OpenSSL object is held by a
 * unique_ptr with its own deleter, so each early return frees it, and the error queue is emptied
 * so a later message never reports an older failure.
 */
#include "net/release_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace vexil {

namespace {

// An Ed25519 signature is exactly this many bytes: decodeSignatureFile rejects any other decoded
// length, and signRelease sizes its stack buffer with it.
constexpr int kSignatureBytes = 64;  // Ed25519
// Bounds the trimmed line before any decoding; a 64-byte signature needs only 88 base64
// characters.
constexpr int kMaxSignatureFileBytes = 4096;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Takes the oldest code from OpenSSL's error queue, puts its text after `what` and empties the
// queue, so the next failure is not blamed on this one. With an empty queue the result is `what`
// alone.
QString opensslError(const char* what)
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text)) : QLatin1String(what);
}

Pkey publicKeyFromText(const QByteArray& text)
{
    // Decoded without the strict option, so whatever bytes come out must still parse as a DER
    // public key; if they don't, d2i_PUBKEY returns null and verifyRelease answers BadKey.
    const QByteArray der = QByteArray::fromBase64(text.trimmed());
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    Pkey key(d2i_PUBKEY(nullptr, &cursor, der.size()));
    // A key that parses but is of another type is dropped, so only Ed25519 keys pass.
    if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    // A failed parse leaves entries on the queue; clearing them keeps them out of a later
    // opensslError message.
    ERR_clear_error();
    return key;
}

Pkey privateKeyFromPem(const QByteArray& pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return Pkey();
    // The error queue is left as it is here, so that the caller's opensslError can report why the
    // PEM was refused.
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

QByteArray publicKeyText(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself and points der at it. The bytes
    // are copied into base64 before OPENSSL_free releases that buffer.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        return QByteArray();
    const QByteArray text = QByteArray(reinterpret_cast<const char*>(der), length).toBase64();
    OPENSSL_free(der);
    return text;
}

// The one base64 line of a signature file, decoded; empty when malformed.
QByteArray decodeSignatureFile(const QByteArray& file)
{
    const QByteArray line = file.trimmed();
    // Trimming drops the trailing newline that signRelease writes; a newline still inside the line
    // means the file holds more than one line.
    if (line.isEmpty() || line.size() > kMaxSignatureFileBytes || line.contains('\n'))
        return QByteArray();
    // With AbortOnBase64DecodingErrors any stray character fails the decode instead of being
    // skipped, and the result then tests false.
    auto decoded = QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kSignatureBytes)
        return QByteArray();
    return decoded.decoded;
}

}  // namespace

QByteArray signedMessage(SignedKind kind, const QString& version, const QByteArray& content)
{
    // For example, UpdateAnswer with version "2.0" gives "vexil update answer 2.0\n" followed by
    // the content bytes.
    const char* label = kind == SignedKind::UpdateAnswer ? "vexil update answer " : "vexil manifest ";
    return QByteArray(label) + version.toUtf8() + '\n' + content;
}

SignatureCheck verifyRelease(const QByteArray& publicKeyText, SignedKind kind, const QString& version,
                             const QByteArray& content, const QByteArray& signatureFile)
{
    // The key is checked first, so an unusable built-in key reports BadKey even when the signature
    // file is missing.
    const Pkey key = publicKeyFromText(publicKeyText);
    if (!key)
        return SignatureCheck::BadKey;
    // A file of only blanks counts as Missing, not as Malformed.
    if (signatureFile.trimmed().isEmpty())
        return SignatureCheck::Missing;
    const QByteArray signature = decodeSignatureFile(signatureFile);
    if (signature.isEmpty())
        return SignatureCheck::Malformed;
    const QByteArray message = signedMessage(kind, version, content);
    MdCtx context(EVP_MD_CTX_new());
    // The digest is null because Ed25519 hashes the message itself in one pass. Any failure,
    // including a failed context allocation, ends as Mismatch.
    const bool valid = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
                       && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                           static_cast<size_t>(signature.size()),
                                           reinterpret_cast<const unsigned char*>(message.constData()),
                                           static_cast<size_t>(message.size()))
                              == 1;
    ERR_clear_error();
    return valid ? SignatureCheck::Valid : SignatureCheck::Mismatch;
}

const char* signatureCheckText(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Valid:
        return "valid";
    case SignatureCheck::Missing:
        return "no signature";
    case SignatureCheck::Malformed:
        return "malformed signature";
    case SignatureCheck::Mismatch:
        return "signature does not match";
    case SignatureCheck::BadKey:
        return "unusable public key";
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return "unknown";
}

bool generatePublisherKey(PublisherKeyPair* pair, QString* error)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &raw) != 1) {
        *error = opensslError("cannot make an Ed25519 key");
        return false;
    }
    // The key takes ownership of raw only after keygen has succeeded.
    const Pkey key(raw);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        *error = opensslError("cannot write the private key");
        return false;
    }
    char* data = nullptr;
    // data points into the BIO's own buffer. QByteArray copies it before bio is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    pair->privatePem = QByteArray(data, static_cast<int>(length));
    pair->publicKeyText = publicKeyText(key.get());
    // By this point the private PEM is already stored in pair, even when the answer is false.
    return !pair->publicKeyText.isEmpty();
}

bool publicKeyOf(const QByteArray& privatePem, QByteArray* text, QString* error)
{
    const Pkey key = privateKeyFromPem(privatePem);
    if (!key) {
        *error = opensslError("not an Ed25519 private key in PEM form");
        return false;
    }
    *text = publicKeyText(key.get());
    return !text->isEmpty();
}

bool signRelease(const QByteArray& privatePem, SignedKind kind, const QString& version, const QByteArray& content,
                 QByteArray* signatureFile, QString* error)
{
    const Pkey key = privateKeyFromPem(privatePem);
    if (!key) {
        *error = opensslError("not an Ed25519 private key in PEM form");
        return false;
    }
    const QByteArray message = signedMessage(kind, version, content);
    unsigned char signature[kSignatureBytes];
    // Holds the buffer size going in, and the signature length written coming out.
    size_t length = sizeof signature;
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<size_t>(message.size()))
               != 1) {
        *error = opensslError("signing failed");
        return false;
    }
    *signatureFile = QByteArray(reinterpret_cast<const char*>(signature), static_cast<int>(length)).toBase64() + '\n';
    return true;
}

}  // namespace vexil
