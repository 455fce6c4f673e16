#include "tools/pack/version_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace vexil::pack {

namespace {

// Compares two runs of decimal digits as numbers, without converting them,
// so that no length of digits can overflow.
int compareDigitRuns(QString a, QString b)
{
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return QString::compare(a, b);
}

}  // namespace

bool isWellFormedVersion(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    return pattern.match(text).hasMatch();
}

int compareVersionNumbers(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        const int order = compareDigitRuns(left.value(i), right.value(i));
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace vexil::pack
