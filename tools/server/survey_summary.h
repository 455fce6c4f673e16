#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace vexil::server {

// The answers of the uninstall survey among recorded counter hits: the hits
// whose "ip" is "reportUnInstallSeason", with their ticked reasons ("r", the
// numbers joined by commas) and their comment ("t").
struct SurveySummary {
    int answers = 0;
    QMap<int, int> reasonCounts;  // reason number -> answers that ticked it
    QStringList comments;         // "<time>  <comment>", in the order recorded
    int unreadableLines = 0;      // lines that are no hit record
};

// Reads a counter log as CounterLog writes it, one JSON object a line.
SurveySummary summarizeSurvey(const QByteArray& log);

// The summary as text for a terminal: the number of answers, one line per
// reason with its count, then the comments, each on one line.
QString surveyReport(const SurveySummary& summary);

}  // namespace vexil::server
