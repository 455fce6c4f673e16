// The replace mode, run from a temporary copy of the executable.
#include "app/self_replace.h"
#include "base/arguments.h"
#include "platform/files.h"
#include "platform/process.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <functional>

namespace vexil {

namespace {

const QString kDeleteMarker = QStringLiteral("\"\"");
constexpr int kFirstGroup = 2;
constexpr int kGroupSize = 4;
constexpr unsigned long kRetryPauseMs = 200;

// The operation of one group, chosen once before its attempts.
std::function<bool()> groupOperation(const QString& target, const QString& source)
{
    if (source == kDeleteMarker) {
        // A link is deleted as a link, never what it points to.
        const QFileInfo info(target);
        if (info.isDir() && !info.isSymLink())
            return [target] { return removeTree(target); };
        return [target] { return QFile::remove(target); };
    }
    const bool replaceExisting = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
    return [source, target, replaceExisting] { return moveFile(source, target, replaceExisting); };
}

bool attempt(const std::function<bool()>& operation, int tries)
{
    for (int i = 0; i < tries; ++i) {
        if (operation())
            return true;
        QThread::msleep(kRetryPauseMs);
    }
    return false;
}

}  // namespace

int32_t runReplace(const char16_t*)
{
    const QStringList arguments = commandLineArguments();
    bool carryOn = true;
    int32_t lastResult = 0;
    for (int at = kFirstGroup; carryOn && at + kGroupSize - 1 < arguments.size(); at += kGroupSize) {
        if (arguments.at(at) == QLatin1String("--"))
            break;
        const QString& target = arguments.at(at);
        const QString& source = arguments.at(at + 1);
        // Text that is not a number counts as 0; so does a negative count.
        const int tries = std::max(0, arguments.at(at + 2).toInt());
        const QString& flag = arguments.at(at + 3);

        const bool done = attempt(groupOperation(target, source), tries);
        lastResult = done ? 0 : -1;
        carryOn = done || !flag.startsWith(QLatin1Char('0'));
    }
    if (!carryOn)
        return lastResult;
    return runAfterSeparator(arguments);
}

}  // namespace vexil
