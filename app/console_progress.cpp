#include "app/console_progress.h"

#include "platform/terminal.h"

#include <QVector>
#include <cstdio>

namespace vexil {

namespace {

// A terminal that does not tell its width is taken to have the classic one.
constexpr int kDefaultColumns = 80;
constexpr auto kPlainLineInterval = std::chrono::seconds(1);

int textColumns(const QString& text)
{
    int columns = 0;
    for (uint character : text.toUcs4())
        columns += characterColumns(character);
    return columns;
}

const char* modeName(RunMode mode)
{
    switch (mode) {
    case RunMode::Install: return "install";
    case RunMode::Update: return "update";
    case RunMode::Uninstall: return "uninstall";
    }
    return "run";
}

}  // namespace

ConsoleProgress::ConsoleProgress(RunMode mode) : mode_(mode), terminal_(standardOutputIsTerminal()) {}

QString ConsoleProgress::progressLine(const QString& message, float fraction, int columns)
{
    // The removal's fraction grows without a cap; the line shows at most 100.
    const double percent = fraction < 1.0f ? (fraction > 0.0f ? fraction * 100.0 : 0.0) : 100.0;
    const QString line = QString::asprintf("%5.1f%%  ", percent) + message;
    if (columns <= 0)
        return line;
    const QVector<uint> characters = line.toUcs4();
    int used = 0;
    int kept = 0;
    for (; kept < characters.size(); ++kept) {
        const int width = characterColumns(characters.at(kept));
        if (used + width > columns)
            break;
        used += width;
    }
    return QString::fromUcs4(characters.constData(), kept);
}

void ConsoleProgress::report(int code, const QString& message, float fraction)
{
    if (code != 0) {
        endTerminalLine();
        return;
    }
    if (terminal_) {
        const int columns = terminalColumns();
        // One column stays free: a line that fills the last one wraps on
        // some terminals, and the return would then go to the wrong row.
        drawOnTerminal(progressLine(message, fraction, (columns > 0 ? columns : kDefaultColumns) - 1));
        return;
    }
    const QString line = progressLine(message, fraction, 0);
    const auto now = std::chrono::steady_clock::now();
    if (line == lastLine_ || (printedAny_ && now - lastPrinted_ < kPlainLineInterval))
        return;
    write(line + QLatin1Char('\n'));
    lastLine_ = line;
    lastPrinted_ = now;
    printedAny_ = true;
}

void ConsoleProgress::finish(bool ok)
{
    if (!ok) {
        endTerminalLine();
        return;
    }
    const QString message = QStringLiteral("vexil: %1 finished").arg(QLatin1String(modeName(mode_)));
    if (shownColumns_ >= 0) {
        drawOnTerminal(message);
        endTerminalLine();
    } else {
        write(message + QLatin1Char('\n'));
    }
}

void ConsoleProgress::drawOnTerminal(const QString& line)
{
    const int columns = textColumns(line);
    // Blanks wipe what a longer line before left behind; no control
    // sequence, so that even a dumb terminal shows the line right.
    const int wipe = shownColumns_ > columns ? shownColumns_ - columns : 0;
    write(QLatin1Char('\r') + line + QString(wipe, QLatin1Char(' ')));
    shownColumns_ = columns;
}

void ConsoleProgress::endTerminalLine()
{
    if (shownColumns_ < 0)
        return;
    write(QStringLiteral("\n"));
    shownColumns_ = -1;
}

void ConsoleProgress::write(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace vexil
