#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

namespace vexil::test {

// Polls until the condition holds or the time has run out; the last answer.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return condition();
        QThread::msleep(10);
    }
    return true;
}

// The arguments the argv_dump helper wrote, NUL-separated, to a file.
inline QStringList readArgumentDump(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray& part : file.readAll().split('\0'))
        arguments << QString::fromUtf8(part);
    arguments.removeLast();  // after the last NUL
    return arguments;
}

}  // namespace vexil::test
