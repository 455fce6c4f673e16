#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <memory>

class QIODevice;

namespace vexil {

// Which proxy a client uses when the caller passes no explicit one.
enum ProxyMode : int32_t {
    UseDiscovered = 0,  // discoveredProxy() when it is set, otherwise none
    Direct = 1,         // none
};

// The process-wide proxy found by the last successful connectivity check;
// empty at start and after a check won by the direct route. Safe to read and
// write from any thread; clients read it once, when they are constructed.
QString discoveredProxy();
void setDiscoveredProxy(const QString& proxy);

// Process-wide bounds of every transfer. A transfer whose rate stays below
// lowSpeedBytesPerSecond for lowSpeedSeconds is aborted as failed, so that a
// server that stalls or drips never holds a transfer for ever; redirects are
// followed at most maxRedirects times. reportTimeLimit bounds a statistics
// report as a whole (both attempts): the workflow never waits longer for the
// counter endpoint. Set before clients are made (tests shorten them).
struct TransferLimits {
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 30;
    long maxRedirects = 5;
    std::chrono::milliseconds reportTimeLimit{3000};
};
TransferLimits transferLimits();
void setTransferLimits(const TransferLimits& limits);

// Empty when the URL may be fetched; otherwise why not, in English. https is
// always allowed; http only in a development build and only to a loopback
// host (127.0.0.0/8, ::1, "localhost"); nothing else.
QString transportRefusal(const QUrl& url);

// One HTTP GET (or a GET without body, for a size query) into a caller's
// device, on libcurl's easy interface.
//
// The first attempt goes to the server's IPv4 address resolved here, with the
// host name kept in the request and for the certificate check; the second
// (only when the first did not answer 200) to the URL as given, resolved by
// libcurl on a fresh connection. Certificates are always verified against
// the system's authorities; redirects never leave https once a transfer
// started on it. A URL that transportRefusal() refuses is never fetched: the
// operation fails at once with CURLE_UNSUPPORTED_PROTOCOL. The
// body streams into the sink and through an MD5 digest chunk by chunk. The
// sink is not owned: it must be open for writing and outlive the client; the
// client writes to it and rewinds it, the caller reads and closes it. A client
// is used by one thread for one operation; clients on different threads share
// only discoveredProxy(), libcurl's one-time global initialisation and the
// kept handles: a client borrows one (see borrowHandle) and gives it back when
// it ends, so a later client reuses the connections it left open.
//
// Status: the HTTP code of the last attempt when its transfer succeeded (only
// 200 means success to the callers, and 206 to those that resume), else libcurl's result code (below 100),
// or 0 when the response code could not be read.
class HttpClient {
public:
    HttpClient(const QUrl& url, QIODevice* sink, ProxyMode mode = UseDiscovered,
               const QString& proxy = QString());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Runs the GET with at most one retry (none after a refused URL or a body
    // past its bound, see setBodyLimit). Before the retry the digest is
    // reset and the sink is rewound and emptied (unless a resumable body goes
    // on, see resumeBody), so that after either attempt the sink holds exactly
    // the bytes the digest covers.
    [[nodiscard]] int32_t perform();

    // The same with no body requested; headers still arrive, the sink gets nothing.
    [[nodiscard]] int32_t performWithoutBody();

    // Lets perform() continue a body of `length` bytes whose first bytes the
    // sink (a file open for reading and writing) may already hold, from an
    // earlier run or from this operation's first attempt. Held bytes between 1
    // and length - 1 are fed to the digest first, exactly as received bytes
    // are, and the rest is asked for with "Range: bytes=<held>-". Only a 206
    // whose Content-Range is "bytes <held>-<length - 1>/<length>" continues
    // the sink; any other answer starts the body again from zero (a 200 is
    // taken whole in the same transfer). A sink that holds length bytes or
    // more starts empty. A transfer that breaks after its answer was accepted
    // is retried from the bytes received so far. Status 206 then means success.
    void resumeBody(int64_t length);

    // The first offset at which a ranged answer continued the body that the
    // sink holds after the last operation; 0 when it came in one answer.
    int64_t resumedFrom() const;

    // The length the server announced for the last response after a transfer
    // that succeeded; -1 when it announced none; 0 after a failed transfer.
    int64_t contentLength() const;

    // MD5 (16 bytes) of the body bytes the sink accepted in the last attempt.
    QByteArray bodyDigest() const;

    // Also digests the body with SHA-256 (call before perform()).
    void digestSha256Too();
    // SHA-256 (32 bytes) of the same bytes; empty unless asked for.
    QByteArray bodySha256() const;

    // A body longer than `bytes` (announced or received) fails the transfer
    // (CURLE_FILESIZE_EXCEEDED or CURLE_WRITE_ERROR); the sink then holds at
    // most `bytes` bytes. For a resumed body the bound is on its whole
    // length: the bytes the sink held count with the ones received. A body
    // that passed the bound is not asked for a second time. Call before perform().
    void setBodyLimit(qint64 bytes);
    // True when the last attempt ended because its body passed the limit.
    bool bodyTooLong() const;
    // The whole operation, both attempts together, ends after `limit`
    // (CURLE_OPERATION_TIMEDOUT); no second attempt starts once it has run out.
    void setTimeLimit(std::chrono::milliseconds limit);

    // Why the last attempt failed, for a diagnostic line: libcurl's message,
    // "HTTP status <code>", or empty after a 200.
    QString errorText() const;

    QUrl hostUrl() const { return hostUrl_; }
    QUrl addressUrl() const { return addressUrl_; }
    // Which URL the handle holds now: true for addressUrl().
    bool usingAddressUrl() const { return usingAddressUrl_; }
    // The proxy set on the handle; empty when none applies.
    QString effectiveProxy() const { return proxy_; }
    // Transfers run by the last operation (1 or 2).
    int attempts() const { return attempts_; }

private:
    struct Transfer;

    int32_t runOnce();
    bool succeeded(int32_t status) const;
    void keepHeldBytes();
    void prepareRetry();
    void setHandleUrl(const QUrl& url);
    void pinAddress(bool pinned);

    std::chrono::steady_clock::time_point deadline_{};
    bool hasDeadline_ = false;
    int32_t lastStatus_ = 0;
    QString refusal_;
    QUrl hostUrl_;
    QUrl addressUrl_;
    bool usingAddressUrl_ = true;
    QString proxy_;
    int attempts_ = 0;
    std::unique_ptr<Transfer> transfer_;
};

// The URL text libcurl is given for a URL: the fully encoded form, so that a
// blank or a non-ASCII character never reaches the request line unencoded;
// non-ASCII text travels as percent-encoded UTF-8.
QByteArray transferUrlText(const QUrl& url);

}  // namespace vexil
