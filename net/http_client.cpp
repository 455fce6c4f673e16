#include "net/http_client.h"

#include "net/host_address.h"
#include "net/kept_connections.h"
#include "platform/ca_bundle.h"
#include "vexil_config.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFileDevice>
#include <QIODevice>

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vexil {

namespace {

std::mutex& proxyMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString& proxyValue()
{
    static QString value;
    return value;
}

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& limitsMutex()
{
    static std::mutex mutex;
    return mutex;
}

TransferLimits& limitsValue()
{
    static TransferLimits limits;
    return limits;
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("::1"))
        return true;
    const QStringList parts = host.split(QLatin1Char('.'));
    return parts.size() == 4 && parts[0] == QLatin1String("127")
           && std::all_of(parts.begin(), parts.end(), [](const QString& part) {
                  bool number = false;
                  const int value = part.toInt(&number);
                  return number && value >= 0 && value <= 255;
              });
}

// Starts the sink over for a second attempt: position 0 and nothing behind it,
// so a shorter second response cannot leave the first one's tail in place.
void emptySink(QIODevice* sink)
{
    if (sink == nullptr)
        return;
    sink->reset();
    if (auto* file = qobject_cast<QFileDevice*>(sink))
        file->resize(0);
    else if (auto* buffer = qobject_cast<QBuffer*>(sink))
        buffer->buffer().clear();
}

}  // namespace

QString discoveredProxy()
{
    std::lock_guard<std::mutex> lock(proxyMutex());
    return proxyValue();
}

void setDiscoveredProxy(const QString& proxy)
{
    std::lock_guard<std::mutex> lock(proxyMutex());
    proxyValue() = proxy;
}

QByteArray transferUrlText(const QUrl& url)
{
    return url.toEncoded();
}

TransferLimits transferLimits()
{
    std::lock_guard<std::mutex> lock(limitsMutex());
    return limitsValue();
}

void setTransferLimits(const TransferLimits& limits)
{
    std::lock_guard<std::mutex> lock(limitsMutex());
    limitsValue() = limits;
}

QString transportRefusal(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") && !url.host().isEmpty())
        return QString();
    if (scheme == QLatin1String("http") && !config::kReleaseBuild && isLoopbackHost(url.host()))
        return QString();
    if (scheme == QLatin1String("http"))
        return config::kReleaseBuild ? QStringLiteral("only https addresses are allowed")
                                     : QStringLiteral("http is allowed only on this machine (loopback); use https");
    return QStringLiteral("not an https address");
}

// The MD5 of a body, computed beside the transfer: receiving and writing a
// large body and hashing it each take about as long, so a body beyond the
// first kInlineBytes is handed, in batches, to a thread of its own while the
// transfer thread goes on receiving. A small body (a report, a probe, a
// manifest) is hashed in place and starts no thread. Used by the transfer's
// thread only; finish() waits until every byte handed over is hashed.
class BodyDigest {
public:
    ~BodyDigest() { finish(); }

    void add(const char* data, qint64 size)
    {
        if (size <= 0)
            return;
        // In order: once bytes wait for the thread, everything after them does too.
        if (!worker_.joinable() && pending_.empty() && inlineBytes_ + size <= kInlineBytes) {
            inlineBytes_ += size;
            hashData(data, size);
            return;
        }
        if (pending_.capacity() == 0)
            pending_.reserve(kBatchBytes + 16 * 1024);
        pending_.insert(pending_.end(), data, data + size);
        if (pending_.size() >= kBatchBytes)
            handOver();
    }

    // Every byte added so far is in the digest once this returns.
    void finish()
    {
        if (!pending_.empty())
            handOver();
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        worker_.join();
        closing_ = false;
    }

    void reset()
    {
        finish();
        hash_.reset();
        sha256_.reset();
        inlineBytes_ = 0;
    }

    QByteArray result()
    {
        finish();
        return hash_.result();
    }

    void withSha256() { withSha256_ = true; }

    QByteArray sha256Result()
    {
        finish();
        return withSha256_ ? sha256_.result() : QByteArray();
    }

private:
    static constexpr qint64 kInlineBytes = 1024 * 1024;
    static constexpr size_t kBatchBytes = 256 * 1024;
    static constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;  // the transfer waits beyond this

    // Batches are used again once hashed: a fresh buffer for every batch
    // would cost the transfer thread a page fault per page it copies.
    void handOver()
    {
        if (!worker_.joinable())
            worker_ = std::thread(&BodyDigest::work, this);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queuedBytes_ < kMaxQueuedBytes; });
        queuedBytes_ += qint64(pending_.size());
        queue_.push_back(std::move(pending_));
        pending_ = std::vector<char>();
        if (!spare_.empty()) {
            pending_ = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        changed_.notify_all();
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                return;  // closing, and everything is hashed
            std::vector<char> batch = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            hashData(batch.data(), qint64(batch.size()));
            lock.lock();
            queuedBytes_ -= qint64(batch.size());
            batch.clear();
            spare_.push_back(std::move(batch));
            changed_.notify_all();
        }
    }

    void hashData(const char* data, qint64 size)
    {
        hash_.addData(data, static_cast<int>(size));
        if (withSha256_)
            sha256_.addData(data, static_cast<int>(size));
    }

    QCryptographicHash hash_{QCryptographicHash::Md5};
    QCryptographicHash sha256_{QCryptographicHash::Sha256};
    bool withSha256_ = false;
    qint64 inlineBytes_ = 0;
    std::vector<char> pending_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    qint64 queuedBytes_ = 0;
    bool closing_ = false;
};

struct HttpClient::Transfer {
    // How the answer of a transfer that asked for a range relates to the
    // bytes the sink held; decided at its first body byte or at its end.
    enum class Answer { Undecided, Continues, Whole, Other };

    KeptHandle handle;  // back to the kept handles, with its connections, when the client ends
    QIODevice* sink = nullptr;
    BodyDigest digest;
    CURLcode lastCode = CURLE_OK;
    QByteArray urlText;     // libcurl keeps its own copy; held for clarity in a debugger
    QByteArray proxyText;
    QByteArray pinText;     // "host:port:address" of the first attempt
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> pinList{nullptr, curl_slist_free_all};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 bodyLimit = -1;  // -1: none; bounds the whole body, held bytes included
    bool overLimit = false;

    int64_t resumeLength = 0;  // > 0: the body's length, held bytes may be continued
    int64_t held = 0;          // body bytes in the sink from position 0, all in the digest
    int64_t rangeFrom = 0;     // the offset this attempt asked for; 0: no range
    int64_t resumedFrom = 0;
    Answer answer = Answer::Undecided;
    QByteArray contentRange;   // of the latest response's headers

    // Empties the sink and the digest: the body starts again from zero.
    void startOver()
    {
        emptySink(sink);
        digest.reset();
        held = 0;
        resumedFrom = 0;
    }

    void decideAnswer()
    {
        long code = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
        if (rangeFrom == 0) {
            answer = code == 200 ? Answer::Whole : Answer::Other;
            return;
        }
        const QByteArray expected = QByteArray("bytes ") + QByteArray::number(qint64(rangeFrom)) + '-'
                                    + QByteArray::number(qint64(resumeLength - 1)) + '/'
                                    + QByteArray::number(qint64(resumeLength));
        if (code == 206 && contentRange.simplified().toLower() == expected) {
            answer = Answer::Continues;
            if (resumedFrom == 0)
                resumedFrom = rangeFrom;
            return;
        }
        startOver();
        // A 200 that names a range is a slice, whatever its status says.
        answer = code == 200 && contentRange.isEmpty() ? Answer::Whole : Answer::Other;
    }

    static size_t writeBody(char* data, size_t size, size_t count, void* self)
    {
        auto* transfer = static_cast<Transfer*>(self);
        if (transfer->answer == Answer::Undecided)
            transfer->decideAnswer();
        // A range answered otherwise than asked: the transfer ends here and
        // the retry starts from zero, instead of receiving a body it cannot use.
        if (transfer->answer == Answer::Other && transfer->rangeFrom > 0)
            return 0;
        const qint64 offered = static_cast<qint64>(size * count);
        if (transfer->bodyLimit >= 0 && transfer->held + offered > transfer->bodyLimit) {
            transfer->overLimit = true;
            return 0;  // libcurl ends the transfer with its write error
        }
        qint64 accepted = transfer->sink != nullptr ? transfer->sink->write(data, offered) : -1;
        if (accepted < 0)
            accepted = 0;
        transfer->digest.add(data, accepted);
        transfer->held += accepted;
        return static_cast<size_t>(accepted);
    }

    // Keeps the Content-Range of the final response; the header lines of a
    // redirect come first and are forgotten at the next status line.
    static size_t readHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* transfer = static_cast<Transfer*>(self);
        const QByteArray line = QByteArray::fromRawData(data, static_cast<int>(size * count));
        if (line.startsWith("HTTP/"))
            transfer->contentRange.clear();
        else if (line.toLower().startsWith("content-range:"))
            transfer->contentRange = line.mid(int(sizeof("content-range:")) - 1).trimmed();
        return size * count;
    }
};

HttpClient::HttpClient(const QUrl& url, QIODevice* sink, ProxyMode mode, const QString& proxy)
    : hostUrl_(url), addressUrl_(url), transfer_(std::make_unique<Transfer>())
{
    initialiseCurlOnce();
    transfer_->handle = borrowHandle();
    transfer_->sink = sink;

    const QString address = resolveIPv4Address(url.host(QUrl::FullyDecoded));
    if (!address.isEmpty())
        addressUrl_.setHost(address);
    usingAddressUrl_ = true;

    if (!proxy.isEmpty())
        proxy_ = proxy;
    else if (mode == UseDiscovered)
        proxy_ = discoveredProxy();

    CURL* handle = transfer_->handle.get();
    refusal_ = transportRefusal(url);
    if (handle == nullptr || !refusal_.isEmpty())
        return;
    // The first attempt reaches the resolved address but keeps the host name
    // in the URL, so the Host header, the server name sent in TLS and the
    // certificate check all see the name the caller asked for.
    setHandleUrl(hostUrl_);
    if (!address.isEmpty() && address != url.host()) {
        const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
        transfer_->pinText = QStringLiteral("%1:%2:%3").arg(url.host(QUrl::FullyEncoded)).arg(port).arg(address).toUtf8();
        pinAddress(true);
    }
    const TransferLimits limits = transferLimits();
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // A transfer that starts on https stays on it through every redirect.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
    // libcurl before 7.85 (the portable build's) takes the same choice as bits.
    const long protocols = secure ? long(CURLPROTO_HTTPS) : long(CURLPROTO_HTTP | CURLPROTO_HTTPS);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, protocols);
#endif
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caBundle = systemCaBundle();
    if (!caBundle.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer_->errorBuffer);
    // Larger blocks: fewer calls into the sink and the digest per body.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer_.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::writeBody);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, transfer_.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::readHeader);
    // An empty proxy string keeps libcurl from taking http_proxy and friends
    // from the environment on its own: proxy settings reach a transfer only
    // through discovery (discoveredProxy) or the caller's explicit proxy.
    transfer_->proxyText = proxy_.toUtf8();
    curl_easy_setopt(handle, CURLOPT_PROXY, transfer_->proxyText.constData());
}

HttpClient::~HttpClient() = default;

// Pins the host name to the resolved address, or (for the second attempt)
// drops the pin again so that libcurl resolves the name itself.
void HttpClient::pinAddress(bool pinned)
{
    if (transfer_->pinText.isEmpty())
        return;
    const QByteArray entry = pinned ? transfer_->pinText
                                    : QByteArray("-") + transfer_->pinText.left(transfer_->pinText.lastIndexOf(':'));
    transfer_->pinList.reset(curl_slist_append(nullptr, entry.constData()));
    curl_easy_setopt(transfer_->handle.get(), CURLOPT_RESOLVE, transfer_->pinList.get());
}

void HttpClient::digestSha256Too()
{
    transfer_->digest.withSha256();
}

QByteArray HttpClient::bodySha256() const
{
    return transfer_->digest.sha256Result();
}

void HttpClient::setBodyLimit(qint64 bytes)
{
    transfer_->bodyLimit = bytes;
    if (transfer_->handle)
        curl_easy_setopt(transfer_->handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
}

bool HttpClient::bodyTooLong() const
{
    return transfer_->overLimit || transfer_->lastCode == CURLE_FILESIZE_EXCEEDED;
}

void HttpClient::setTimeLimit(std::chrono::milliseconds limit)
{
    deadline_ = std::chrono::steady_clock::now() + limit;
    hasDeadline_ = true;
}

QString HttpClient::errorText() const
{
    if (!refusal_.isEmpty())
        return QStringLiteral("refused %1: %2").arg(QString::fromUtf8(transferUrlText(hostUrl_)), refusal_);
    if (bodyTooLong())
        return QStringLiteral("the body is longer than %1 bytes").arg(transfer_->bodyLimit);
    if (transfer_->lastCode != CURLE_OK) {
        const QString detail = QString::fromUtf8(transfer_->errorBuffer);
        return detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(transfer_->lastCode)) : detail;
    }
    return succeeded(lastStatus_) ? QString() : QStringLiteral("HTTP status %1").arg(lastStatus_);
}

void HttpClient::setHandleUrl(const QUrl& url)
{
    transfer_->urlText = transferUrlText(url);
    if (transfer_->handle)
        curl_easy_setopt(transfer_->handle.get(), CURLOPT_URL, transfer_->urlText.constData());
}

int32_t HttpClient::runOnce()
{
    ++attempts_;
    CURL* handle = transfer_->handle.get();
    if (!refusal_.isEmpty()) {
        transfer_->lastCode = CURLE_UNSUPPORTED_PROTOCOL;
        return lastStatus_ = CURLE_UNSUPPORTED_PROTOCOL;
    }
    if (handle == nullptr) {
        transfer_->lastCode = CURLE_BAD_FUNCTION_ARGUMENT;
        return lastStatus_ = CURLE_BAD_FUNCTION_ARGUMENT;
    }
    Transfer& t = *transfer_;
    if (hasDeadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }
    t.rangeFrom = t.resumeLength > 0 && t.held > 0 && t.held < t.resumeLength ? t.held : 0;
    const QByteArray range = QByteArray::number(qint64(t.rangeFrom)) + '-';
    curl_easy_setopt(handle, CURLOPT_RANGE, t.rangeFrom > 0 ? range.constData() : nullptr);
    t.answer = Transfer::Answer::Undecided;
    t.contentRange.clear();
    t.errorBuffer[0] = '\0';
    t.overLimit = false;

    t.lastCode = curl_easy_perform(handle);
    t.digest.finish();
    long code = 0;
    const bool answered = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK;
    // An answer without a body byte (a 416, a HEAD) is judged now.
    if (t.answer == Transfer::Answer::Undecided && code != 0)
        t.decideAnswer();
    if (t.lastCode != CURLE_OK)
        return lastStatus_ = static_cast<int32_t>(t.lastCode);
    if (!answered)
        return lastStatus_ = 0;
    return lastStatus_ = static_cast<int32_t>(code);
}

bool HttpClient::succeeded(int32_t status) const
{
    return status == 200 || (status == 206 && transfer_->answer == Transfer::Answer::Continues);
}

// The bytes a resumable sink already holds are digested as if they had just
// arrived, through the same path as the body; a sink that cannot be read back
// starts empty.
void HttpClient::keepHeldBytes()
{
    Transfer& t = *transfer_;
    QIODevice* sink = t.sink;
    const int64_t size = sink != nullptr ? sink->size() : 0;
    t.digest.reset();
    t.held = 0;
    t.resumedFrom = 0;
    if (size <= 0 || size >= t.resumeLength || !sink->seek(0)) {
        t.startOver();
        return;
    }
    std::vector<char> block(256 * 1024);
    while (t.held < size) {
        const qint64 read = sink->read(block.data(), qint64(std::min<int64_t>(qint64(block.size()), size - t.held)));
        if (read <= 0) {
            t.startOver();
            return;
        }
        t.digest.add(block.data(), read);
        t.held += read;
    }
}

void HttpClient::prepareRetry()
{
    usingAddressUrl_ = !usingAddressUrl_;
    if (transfer_->handle) {
        pinAddress(usingAddressUrl_);
        // A new connection: the retry must not ride on the first attempt's.
        curl_easy_setopt(transfer_->handle.get(), CURLOPT_FRESH_CONNECT, 1L);
    }
    Transfer& t = *transfer_;
    // A body that broke after an accepted answer goes on from where it stopped.
    const bool continues = t.resumeLength > 0 && t.held > 0 && t.held < t.resumeLength
                           && t.answer != Transfer::Answer::Other;
    if (!continues)
        t.startOver();
}

int32_t HttpClient::perform()
{
    attempts_ = 0;
    if (transfer_->resumeLength > 0)
        keepHeldBytes();
    else
        transfer_->held = 0;  // the bound counts this operation's body only
    const int32_t first = runOnce();
    // A body past its bound is not asked for again: the server said what it sends.
    if (succeeded(first) || !refusal_.isEmpty() || bodyTooLong())
        return first;
    // A second attempt that could not even connect in what is left is not made.
    if (hasDeadline_ && deadline_ - std::chrono::steady_clock::now() < std::chrono::milliseconds(250))
        return first;
    prepareRetry();
    return runOnce();
}

int32_t HttpClient::performWithoutBody()
{
    CURL* handle = transfer_->handle.get();
    if (handle != nullptr)
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    const int32_t status = perform();
    if (handle != nullptr)
        curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
    return status;
}

int64_t HttpClient::contentLength() const
{
    if (transfer_->lastCode != CURLE_OK || !transfer_->handle)
        return 0;
    curl_off_t length = 0;
    if (curl_easy_getinfo(transfer_->handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return 0;
    return static_cast<int64_t>(length);
}

void HttpClient::resumeBody(int64_t length)
{
    transfer_->resumeLength = length;
}

int64_t HttpClient::resumedFrom() const
{
    return transfer_->resumedFrom;
}

QByteArray HttpClient::bodyDigest() const
{
    return transfer_->digest.result();  // complete: each attempt finishes its digest
}

}  // namespace vexil
