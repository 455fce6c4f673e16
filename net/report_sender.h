#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vexil {

// Statistics reports to the publisher's counter endpoint: one HTTP GET per
// report whose query carries the machine description ("key", "cid", "os",
// "dns", "pc", "mac") and the event; the response is ignored.
//
// User-interface reports are queued and sent by the report sender thread, so
// the caller never waits for the network. Engine reports are sent on the
// calling thread.

// A background thread that owns a queue of report URLs (display form). The
// queue is guarded by a lock taken only to append or to move the queue out;
// transfers run outside it. Reports queued before start() are sent as soon as
// the thread runs; reports queued after stop() are never sent. Each URL gets
// one HttpClient::perform (proxy mode UseDiscovered), bounded by the report
// time limit of transferLimits(); failed reports are dropped.
class ReportSender {
public:
    ReportSender();
    // Stops a running sender (waiting as stop() does) unless stop() ran.
    ~ReportSender();
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // Starts the thread; does nothing when it runs already or has been stopped.
    void start();

    // Asks the thread to send what is queued and end, and waits for it at most
    // `limit`. True when it ended (or never ran). False when the wait ran out:
    // the thread goes on in the background with its queue and its transfer,
    // and the caller should end the process at once (see stopReportSender).
    [[nodiscard]] bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Appends a report URL and wakes the thread. Never blocks on the network.
    void enqueue(const QString& url);

    // Moves the queued URLs out without sending them (for a sender that is not
    // running; the thread itself sends what it takes).
    QStringList takeQueued();

    bool isRunning() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process's sender, created on first use.
ReportSender& processReportSender();

// Start and stop of the process's sender, around the program entry:
//
//     startReportSender();
//     const int result = routine(tail);
//     if (!stopReportSender())
//         std::_Exit(result);   // the sender thread still holds a transfer
//     return result;
//
// stopReportSender waits at most 10 s and answers whether the thread ended.
void startReportSender();
[[nodiscard]] bool stopReportSender(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The "ip" text of a user-interface event code: 101 "InstallSetup" ... 108
// "UnInstallEnd", any other code "InstallEvent_<code>".
QString eventText(int32_t code);

// The "ip" text of an engine event type: 0 "ReportCheckSuccess" ... 4
// "ReportInstallFails", any other type "Report_<type>".
QString engineEventText(int32_t type);

// The six machine-description items, in their order, read anew on every call.
QList<QPair<QString, QString>> machineDescription();

// endpoint + "?" + the items joined by "&" as key=value. Values are
// percent-encoded as UTF-8 wherever the query syntax requires ("&", "=", "#",
// blanks, non-ASCII and other reserved characters always).
QString buildReportUrl(const QString& endpoint, const QList<QPair<QString, QString>>& items);

// The URL of a queued report: the built-in counter endpoint, the machine
// description, then the extra items in ascending key order.
QString queuedReportUrl(const QMap<QString, QVariant>& extra);

// Builds the report URL and queues it on the process's sender.
void queueReport(const QMap<QString, QVariant>& extra);

// queueReport with "ip" = eventText(code).
void reportEvent(int32_t code);

// The survey after an uninstall: queueReport with "ip" = "reportUnInstallSeason",
// "r" = the ticked reasons' numbers joined by commas and "t" = the comment
// (blanks at both ends removed, cut to kSurveyCommentLimit characters), each
// only when there is something to send.
constexpr int kSurveyCommentLimit = 500;
void reportUninstallSurvey(const QList<int>& reasons = {}, const QString& comment = QString());
QString surveyComment(const QString& comment);

// The diagnostic line of an engine report or an update check, "iRet=<status>
// url=<url>" on standard output, is printed only when asked (the switch
// --verbose): report URLs carry the user's and the machine's names, and a
// silent run's output is its progress. Off at start; any thread.
void setTransferLinesShown(bool shown);
void printTransferLine(int32_t status, const QString& url);

// Sends an engine report synchronously when updateContext() is not empty:
// "reportUrl" of deploy.ini (default: the built-in counter endpoint), the
// machine description, "ip" = engineEventText(type), "lang" = the context's
// "updateLang". Then printTransferLine with the status and the URL.
// The transfer ends within the report time limit of transferLimits(), so a
// stalled counter endpoint holds the workflow up only that long.
void reportEngineEvent(int32_t type);

// "reportUrl" of deploy.ini, by default the built-in counter endpoint.
QString engineReportUrl();

// The same with an explicit endpoint; returns the status, or -1 when nothing
// was sent because the update context is empty.
int32_t sendEngineReport(const QString& endpoint, int32_t type);

}  // namespace vexil
