/*
 * Appends counter hits to a log file whose size is bounded by rotation. open stores the path and
 * the limit and opens through openFile. record formats the line with the static recordLine before
 * taking the mutex; under the mutex it rotates when the line would overflow the file, then writes
 * and flushes the line. rotate closes the file, moves it to FILE.1 and reopens through openFile,
 * which creates a fresh owner-only file.
 */
#include "tools/server/counter_log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace vexil::server {

namespace {

// A JSON string literal, escaped by Qt's writer.
QByteArray jsonString(const QString& text)
{
    // Serializing a one-element array compactly gives ["text"] with no spaces, so dropping the
    // first and last bytes leaves just the quoted, escaped string.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

}  // namespace

bool CounterLog::open(const QString& path, QString* error, qint64 maxBytes)
{
    file_.setFileName(path);
    maxBytes_ = maxBytes;
    return openFile(error);
}

bool CounterLog::openFile(QString* error)
{
    const QString path = file_.fileName();
    // Checked before open, which creates the file, so only a new file gets its mode set.
    const bool created = !file_.exists();
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot open %1 for the counter hits: %2").arg(path, file_.errorString());
        return false;
    }
    // The hits name users and machines: readable by the publisher only.
    if (created)
        file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

QByteArray CounterLog::recordLine(const QString& time, const QString& remote, const QString& path,
                                  const QString& rawQuery, const QueryItems& items)
{
    QByteArray line = "{\"time\":" + jsonString(time) + ",\"remote\":" + jsonString(remote)
                      + ",\"path\":" + jsonString(path) + ",\"query\":" + jsonString(rawQuery) + ",\"items\":{";
    QSet<QString> seen;
    for (const auto& item : items) {
        if (seen.contains(item.first))
            continue;
        if (!seen.isEmpty())
            line += ',';
        seen.insert(item.first);
        line += jsonString(item.first) + ':' + jsonString(item.second);
    }
    line += "}}\n";
    return line;
}

bool CounterLog::record(const QString& remote, const QString& path, const QString& rawQuery, const QueryItems& items)
{
    const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    const QByteArray line = recordLine(time, remote, path, rawQuery, items);
    std::lock_guard<std::mutex> guard(lock_);
    // Only a non-empty file is rotated, so a line longer than maxBytes goes alone into a fresh
    // file rather than rotating again. For example, with maxBytes 4096, a 4000-byte file and a
    // 200-byte line, 4200 > 4096, so the file rotates first.
    if (file_.size() > 0 && file_.size() + line.size() > maxBytes_ && !rotate())
        return false;
    return file_.write(line) == line.size() && file_.flush();
}

bool CounterLog::rotate()
{
    const QString path = file_.fileName();
    const QString older = path + QStringLiteral(".1");
    file_.close();
    QFile::remove(older);
    QFile::rename(path, older);  // when this fails the file starts over in place
    if (QFile::exists(path) && !QFile::resize(path, 0))
        return false;
    QString error;
    return openFile(&error);
}

}  // namespace vexil::server
