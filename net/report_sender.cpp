/*
 * Builds statistics report URLs and sends them in one of two ways. Queued reports go through
 * queueReport, which builds the URL from machineDescription plus extra items and hands it to
 * ReportSender::enqueue. The sender thread in State::run waits for work or stop, swaps the whole
 * queue out under the lock and performs each transfer outside it. State is shared through a
 * shared_ptr, so a thread detached after a stop that timed out keeps the state alive. Engine
 * reports go through sendEngineReport, which needs a non-empty updateContext and runs the transfer
 * and its diagnostic line on the calling thread.
 */
#include "net/report_sender.h"

#include "base/deploy_settings.h"
#include "net/http_client.h"
#include "net/update_context.h"
#include "platform/identity.h"
#include "vexil_config.h"

#include <QBuffer>
#include <QUrl>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vexil {

namespace {

// The installer's built-in version, sent as "cid"; the same text as the
// engine's default version.
const char kReportProgramVersion[] = "1.1.8";
const char kProductId[] = "vexil";
// The counter's answer is never read: a small bound keeps a hostile endpoint
// from filling memory with it.
constexpr qint64 kMaxReportAnswerBytes = 64 * 1024;

// The answer is written into a memory buffer that is thrown away on return. The body limit caps
// its size, and the status is ignored.
void sendOne(const QString& url)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HttpClient client(QUrl(url), &buffer, UseDiscovered, QString());
    client.setTimeLimit(transferLimits().reportTimeLimit);
    client.setBodyLimit(kMaxReportAnswerBytes);
    (void)client.perform();  // a report that fails is dropped
}

}  // namespace

// Shared by the owner and the thread, so that a thread left running after a
// stop that timed out still has its queue.
struct ReportSender::State {
    mutable std::mutex mutex;
    std::condition_variable wake;     // work or stop was signalled
    std::condition_variable finished; // the thread has ended
    QStringList queue;
    // A flag rather than a count: several enqueues before the thread wakes are all served by one
    // pass, because take() moves the whole queue.
    bool work = false;     // auto-reset: cleared when the thread takes it
    bool stopRequested = false;
    // started stays true after a stop, so start() never launches a second thread.
    bool started = false;
    // Set by the thread as it exits, or by start() when the thread could not be created.
    bool ended = false;
    std::thread thread;

    // The swap under the lock lets enqueue keep appending while the taken URLs are sent.
    QStringList take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList taken;
        taken.swap(queue);
        return taken;
    }

    void sendQueue()
    {
        for (const QString& url : take())
            sendOne(url);
    }

    // Takes the shared_ptr by value, so the state outlives its owner as long as the thread runs.
    // The stopping pass still sends the queue once more, so URLs appended before stop() are sent
    // too.
    static void run(std::shared_ptr<State> self)
    {
        for (;;) {
            bool stopping = false;
            {
                std::unique_lock<std::mutex> lock(self->mutex);
                self->wake.wait(lock, [&] { return self->work || self->stopRequested; });
                // A pending work signal is served before the stop signal.
                if (self->work)
                    self->work = false;
                else
                    stopping = true;
            }
            self->sendQueue();
            if (stopping)
                break;
        }
        // ended is set under the mutex, so that the wait_for predicate in stop() sees it.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ended = true;
        self->finished.notify_all();
    }
};

ReportSender::ReportSender() : state_(std::make_shared<State>()) {}

ReportSender::~ReportSender()
{
    (void)stop();
}

void ReportSender::start()
{
    // The lock is held across thread creation; the new thread waits on the mutex until start()
    // returns.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started)
        return;
    state_->started = true;
    try {
        state_->thread = std::thread(&State::run, state_);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "report sender: cannot start its thread: %s\n", error.what());
        state_->ended = true;
    }
}

bool ReportSender::stop(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // True for a sender that never started, failed to start, or was already stopped, because
    // stop() moves the thread out.
    if (!state_->thread.joinable())
        return true;
    state_->stopRequested = true;
    state_->wake.notify_all();
    // wait_for answers the predicate's value when the time runs out, so ended is false only if the
    // thread is still working.
    const bool ended = state_->finished.wait_for(lock, limit, [&] { return state_->ended; });
    // Moved out under the lock, so a second stop() or the destructor finds nothing joinable.
    std::thread thread = std::move(state_->thread);
    lock.unlock();
    if (ended) {
        thread.join();
        return true;
    }
    thread.detach();  // it keeps its own reference to the state
    return false;
}

void ReportSender::enqueue(const QString& url)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.append(url);
    state_->work = true;
    state_->wake.notify_all();
}

QStringList ReportSender::takeQueued()
{
    return state_->take();
}

bool ReportSender::isRunning() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // After a stop that timed out the thread has been moved out, so this answers false while the
    // detached thread may still be sending.
    return state_->thread.joinable() && !state_->ended;
}

ReportSender& processReportSender()
{
    // Never destroyed: a sender thread that outlives the wait must not find
    // its owner gone during static clean-up.
    static ReportSender* sender = new ReportSender;
    return *sender;
}

void startReportSender()
{
    processReportSender().start();
}

bool stopReportSender(std::chrono::milliseconds limit)
{
    return processReportSender().stop(limit);
}

QString eventText(int32_t code)
{
    switch (code) {
    case 101: return QStringLiteral("InstallSetup");
    case 102: return QStringLiteral("InstallBegin");
    case 103: return QStringLiteral("InstallFails");
    case 104: return QStringLiteral("InstallSuccess");
    case 105: return QStringLiteral("UnInstallSetup");
    case 106: return QStringLiteral("UnInstallCancel");
    case 107: return QStringLiteral("UnInstallBegin");
    case 108: return QStringLiteral("UnInstallEnd");
    // For example, eventText(200) gives "InstallEvent_200".
    default: return QStringLiteral("InstallEvent_") + QString::number(code);
    }
}

QString engineEventText(int32_t type)
{
    switch (type) {
    case 0: return QStringLiteral("ReportCheckSuccess");
    case 1: return QStringLiteral("ReportDownloadSuccess");
    case 2: return QStringLiteral("ReportDownloadFails");
    case 3: return QStringLiteral("ReportInstallSuccess");
    case 4: return QStringLiteral("ReportInstallFails");
    default: return QStringLiteral("Report_") + QString::number(type);
    }
}

// The order is fixed and is the order of the query. The os, user, computer and machine values are
// read on every call.
QList<QPair<QString, QString>> machineDescription()
{
    return {
        {QStringLiteral("key"), QString::fromLatin1(kProductId)},
        {QStringLiteral("cid"), QString::fromLatin1(kReportProgramVersion)},
        {QStringLiteral("os"), osName()},
        {QStringLiteral("dns"), userName()},
        {QStringLiteral("pc"), computerName()},
        {QStringLiteral("mac"), machineId()},
    };
}

QString buildReportUrl(const QString& endpoint, const QList<QPair<QString, QString>>& items)
{
    QString query;
    for (const auto& item : items) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        // Keys and values are both encoded, so a value "a b&c" is sent as "a%20b%26c".
        query += QString::fromLatin1(QUrl::toPercentEncoding(item.first));
        query += QLatin1Char('=');
        query += QString::fromLatin1(QUrl::toPercentEncoding(item.second));
    }
    // An endpoint that already has a query, such as "E?a=1", gets "&" instead:
    // "E?a=1&key=vexil&...".
    const QChar joiner = endpoint.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    return endpoint + joiner + query;
}

QString queuedReportUrl(const QMap<QString, QVariant>& extra)
{
    QList<QPair<QString, QString>> items = machineDescription();
    // QMap iterates in key order, so the extra items follow the machine description sorted by key.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        items.append({it.key(), it.value().toString()});
    return buildReportUrl(QString::fromLatin1(config::kCounterUrl), items);
}

void queueReport(const QMap<QString, QVariant>& extra)
{
    processReportSender().enqueue(queuedReportUrl(extra));
}

void reportEvent(int32_t code)
{
    queueReport({{QStringLiteral("ip"), eventText(code)}});
}

QString surveyComment(const QString& comment)
{
    const QString text = comment.trimmed();
    // Characters, not UTF-16 units: a pair is never cut in half.
    const QVector<uint> characters = text.toUcs4();
    // Counted in code points: a comment of 501 characters holding one surrogate pair is cut to 500
    // characters, never in the middle of that pair.
    if (characters.size() <= kSurveyCommentLimit)
        return text;
    return QString::fromUcs4(characters.constData(), kSurveyCommentLimit);
}

void reportUninstallSurvey(const QList<int>& reasons, const QString& comment)
{
    QMap<QString, QVariant> items{{QStringLiteral("ip"), QStringLiteral("reportUnInstallSeason")}};
    QStringList numbers;
    for (int reason : reasons)
        numbers << QString::number(reason);
    if (!numbers.isEmpty())
        items.insert(QStringLiteral("r"), numbers.join(QLatin1Char(',')));
    const QString text = surveyComment(comment);
    if (!text.isEmpty())
        items.insert(QStringLiteral("t"), text);
    queueReport(items);
}

namespace {

// Atomic because reports are printed from the sender thread as well as from the caller's thread.
std::atomic<bool> transferLinesShown{false};

}  // namespace

void setTransferLinesShown(bool shown)
{
    transferLinesShown = shown;
}

void printTransferLine(int32_t status, const QString& url)
{
    if (!transferLinesShown)
        return;
    std::printf("iRet=%d  url=%s\n", status, url.toUtf8().constData());
    std::fflush(stdout);
}

int32_t sendEngineReport(const QString& endpoint, int32_t type)
{
    // A copy taken under the context lock. An empty one means no update check stored anything, so
    // nothing is sent and the answer is -1.
    const QVariantMap context = updateContext();
    if (context.isEmpty())
        return -1;
    QList<QPair<QString, QString>> items = machineDescription();
    items.append({QStringLiteral("ip"), engineEventText(type)});
    items.append({QStringLiteral("lang"), context.value(QStringLiteral("updateLang")).toString()});
    const QString url = buildReportUrl(endpoint, items);

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HttpClient client(QUrl(url), &buffer, UseDiscovered, QString());
    // Sent inside the workflow: a stalled counter endpoint may cost it only this long.
    client.setTimeLimit(transferLimits().reportTimeLimit);
    client.setBodyLimit(kMaxReportAnswerBytes);
    // Whatever perform returns is passed back unchanged to the caller.
    const int32_t status = client.perform();
    printTransferLine(status, url);
    return status;
}

QString engineReportUrl()
{
    // The built-in counter URL is passed as the default for a missing "reportUrl".
    return deploySetting(QStringLiteral("reportUrl"), QString::fromLatin1(config::kCounterUrl));
}

void reportEngineEvent(int32_t type)
{
    // Checked here as well, so that no endpoint is looked up when the report would be skipped
    // anyway.
    if (updateContext().isEmpty())
        return;
    (void)sendEngineReport(engineReportUrl(), type);
}

}  // namespace vexil
