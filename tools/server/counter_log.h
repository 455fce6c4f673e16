#pragma once

#include "tools/server/request_check.h"

#include <QFile>
#include <QString>

#include <mutex>

namespace vexil::server {

// Records counter endpoint hits, one JSON object per line:
//   {"time":"2024-05-01T09:04:07.123Z","remote":"127.0.0.1","path":"/ds/c/c.php",
//    "query":"key=vexil&cid=1.1.8&...","items":{"key":"vexil","cid":"1.1.8",...}}
// "items" keeps the order sent (the first value of a repeated key); "query" is
// the raw query. Each line is written and flushed whole, under a lock, so
// hits from several connections never interleave. Thread-safe.
//
// The log is bounded: a line that would take the file past maxBytes first
// moves the file to FILE.1 (replacing an older one) and starts a new file, so
// at most about twice maxBytes are ever kept, however many hits arrive.
class CounterLog {
public:
    static constexpr qint64 kDefaultMaxBytes = 64 * 1024 * 1024;

    // Opens the file for appending (created when missing).
    [[nodiscard]] bool open(const QString& path, QString* error, qint64 maxBytes = kDefaultMaxBytes);
    QString path() const { return file_.fileName(); }

    // False when the line could not be written.
    bool record(const QString& remote, const QString& path, const QString& rawQuery, const QueryItems& items);

    static QByteArray recordLine(const QString& time, const QString& remote, const QString& path,
                                 const QString& rawQuery, const QueryItems& items);

private:
    bool openFile(QString* error);
    bool rotate();

    std::mutex lock_;
    QFile file_;
    qint64 maxBytes_ = kDefaultMaxBytes;
};

}  // namespace vexil::server
