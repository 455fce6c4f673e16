// Text measurement and drawing with QPainter on the toolkit's own pixels.
// A QImage of Format_ARGB32_Premultiplied is byte for byte the toolkit's
// premultiplied BGRA on little-endian machines, so the surface is wrapped,
// not copied.
#include "ui/image.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>

namespace vexil {

namespace {

// Text is laid out at 96 dots per inch, as on the desktops the pictures were made for.
constexpr int kDotsPerMeter = 3780;

bool haveFonts()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// The system's general font family at 10 points, or sans-serif when the
// system names no family.
QFont textFont()
{
    const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QFont font;
    if (family.isEmpty()) {
        font.setFamily(QStringLiteral("sans-serif"));
        font.setStyleHint(QFont::SansSerif);
    } else {
        font.setFamily(family);
    }
    font.setPointSizeF(10.0);
    font.setStyle(QFont::StyleNormal);
    font.setWeight(QFont::Normal);
    return font;
}

QImage& measuringDevice()
{
    static QImage device = [] {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.setDotsPerMeterX(kDotsPerMeter);
        image.setDotsPerMeterY(kDotsPerMeter);
        return image;
    }();
    return device;
}

}  // namespace

Size measureText(const QString& text)
{
    if (!haveFonts())
        return {};
    const QFontMetricsF metrics(textFont(), &measuringDevice());
    const QSizeF box = metrics.size(Qt::TextSingleLine, text);
    return {static_cast<int32_t>(box.width()), static_cast<int32_t>(box.height())};
}

void drawText(const Image& image, const Rect& r, const QString& text, uint32_t color)
{
    if (!haveFonts() || !image.hasPixels() || text.isEmpty() || r.width() <= 0 || r.height() <= 0)
        return;
    QImage target(image.pixels(), image.width(), image.height(), image.width() * 4,
                  QImage::Format_ARGB32_Premultiplied);
    target.setDotsPerMeterX(kDotsPerMeter);
    target.setDotsPerMeterY(kDotsPerMeter);
    QPainter painter(&target);
    painter.setClipRect(QRect(r.left, r.top, r.width(), r.height()));
    painter.setFont(textFont());
    painter.setPen(QColor::fromRgba(color));
    painter.drawText(QRectF(r.left, r.top, 1e6, 1e6), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace vexil
