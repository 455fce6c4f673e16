/*
 * Turns a counter log of one JSON object per line into the uninstall-survey summary. Each survey
 * hit adds one to the answer count, its ticked reasons to the per-reason tallies and any comment
 * to the list; surveyReport then formats that summary as text.
 */
#include "tools/server/survey_summary.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vexil::server {

namespace {

// A comment on one line: line breaks and other control characters become blanks.
QString oneLine(QString text)
{
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}

}  // namespace

SurveySummary summarizeSurvey(const QByteArray& log)
{
    SurveySummary summary;
    for (const QByteArray& line : log.split('\n')) {
        // Blank lines, such as the one after a final newline, are skipped without counting as
        // unreadable. Objects that are not survey hits are skipped silently too.
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) {
            ++summary.unreadableLines;
            continue;
        }
        const QJsonObject hit = document.object();
        const QJsonObject items = hit.value(QStringLiteral("items")).toObject();
        if (items.value(QStringLiteral("ip")).toString() != QLatin1String("reportUnInstallSeason"))
            continue;
        ++summary.answers;
        // Example: "1, 3,,x,1" counts reason 1 twice and reason 3 once. The split drops the empty
        // piece and "x" fails toInt.
        const QStringList reasons =
            items.value(QStringLiteral("r")).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& reason : reasons) {
            bool number = false;
            const int value = reason.trimmed().toInt(&number);
            if (number)
                ++summary.reasonCounts[value];
        }
        const QString comment = items.value(QStringLiteral("t")).toString();
        if (!comment.trimmed().isEmpty())
            summary.comments << hit.value(QStringLiteral("time")).toString() + QStringLiteral("  ") + oneLine(comment);
    }
    return summary;
}

QString surveyReport(const SurveySummary& summary)
{
    QString text = QStringLiteral("survey answers: %1\n").arg(summary.answers);
    // QMap iterates in ascending key order, so reasons are listed by number.
    for (auto it = summary.reasonCounts.constBegin(); it != summary.reasonCounts.constEnd(); ++it)
        text += QStringLiteral("reason %1: %2\n").arg(it.key()).arg(it.value());
    text += QStringLiteral("comments: %1\n").arg(summary.comments.size());
    for (const QString& comment : summary.comments)
        text += comment + QLatin1Char('\n');
    return text;
}

}  // namespace vexil::server
