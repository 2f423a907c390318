/*
 * Paints a group frame by hand: a dark rectangle with a light copy one pixel lower right for an
 * etched edge, and the title set into a blanked gap of its top line.
 */
#include "caption_frame.hpp"

#include <QPainter>

namespace glix::ui {
namespace {
constexpr int kCaptionIndent = 8;
constexpr int kCaptionPadding = 2;
} // namespace

CaptionFrame::CaptionFrame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

void CaptionFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));

    const QFontMetrics metrics(font());
    // The top line at half the text height runs through the caption; the 2 pixels spare keep the
    // light copy inside.
    const QRect edge = rect().adjusted(0, metrics.height() / 2, -2, -2);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawRect(edge);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(edge.translated(1, 1));

    const int captionWidth = metrics.horizontalAdvance(title()) + 2 * kCaptionPadding;
    const QRect captionArea(kCaptionIndent, 0, captionWidth, metrics.height());
    painter.fillRect(captionArea, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(captionArea, Qt::AlignCenter, title());
}

} // namespace glix::ui
