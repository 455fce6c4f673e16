#include "net/http_client.h"

#include "net/host_address.h"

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

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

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
            hash_.addData(data, static_cast<int>(size));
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
        inlineBytes_ = 0;
    }

    QByteArray result()
    {
        finish();
        return hash_.result();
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
            hash_.addData(batch.data(), static_cast<int>(batch.size()));
            lock.lock();
            queuedBytes_ -= qint64(batch.size());
            batch.clear();
            spare_.push_back(std::move(batch));
            changed_.notify_all();
        }
    }

    QCryptographicHash hash_{QCryptographicHash::Md5};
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

    std::unique_ptr<CURL, CurlDeleter> handle;
    QIODevice* sink = nullptr;
    BodyDigest digest;
    CURLcode lastCode = CURLE_OK;
    QByteArray urlText;     // libcurl keeps its own copy; held for clarity in a debugger
    QByteArray proxyText;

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
    transfer_->handle.reset(curl_easy_init());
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
    if (handle == nullptr)
        return;
    setHandleUrl(addressUrl_);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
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
    if (handle == nullptr) {
        transfer_->lastCode = CURLE_BAD_FUNCTION_ARGUMENT;
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    Transfer& t = *transfer_;
    t.rangeFrom = t.resumeLength > 0 && t.held > 0 && t.held < t.resumeLength ? t.held : 0;
    const QByteArray range = QByteArray::number(qint64(t.rangeFrom)) + '-';
    curl_easy_setopt(handle, CURLOPT_RANGE, t.rangeFrom > 0 ? range.constData() : nullptr);
    t.answer = Transfer::Answer::Undecided;
    t.contentRange.clear();

    t.lastCode = curl_easy_perform(handle);
    t.digest.finish();
    long code = 0;
    const bool answered = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK;
    // An answer without a body byte (a 416, a HEAD) is judged now.
    if (t.answer == Transfer::Answer::Undecided && code != 0)
        t.decideAnswer();
    if (t.lastCode != CURLE_OK)
        return static_cast<int32_t>(t.lastCode);
    if (!answered)
        return 0;
    return static_cast<int32_t>(code);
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
    setHandleUrl(usingAddressUrl_ ? addressUrl_ : hostUrl_);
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
    const int32_t first = runOnce();
    if (succeeded(first))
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
