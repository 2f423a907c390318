#include "window_progress.hpp"

#include <QLabel>
#include <QWidget>

namespace glix::ui {
namespace {
// The pass blocks the event loop, so nothing paints the counter but this observer,
// and no more often than a person can read it.
constexpr qint64 kCounterPaintIntervalMs = 100;
} // namespace

WindowProgress::WindowProgress(QWidget& redBar, QLabel& counter) : redBar_(redBar), counter_(counter) {}

void WindowProgress::busy()
{
    redBar_.hide();
    // Paint the gap now: the pass keeps the event loop from doing it until the end.
    if (QWidget* window = redBar_.parentWidget())
        window->repaint(redBar_.geometry());
}

void WindowProgress::no_longer_busy()
{
    if (latest_)
        counter_.setText(QString::number(*latest_));
    redBar_.show();
}

void WindowProgress::show_count(std::uint64_t count)
{
    // Called for every line. Setting the label costs more than the engine spends on
    // a line, so its text is set when it is painted and at the end of the pass;
    // whenever the counter is on screen it shows the latest count.
    if (latest_ == count)
        return;
    latest_ = count;
    if (!sincePainted_.isValid() || sincePainted_.hasExpired(kCounterPaintIntervalMs))
        paintLatest();
}

void WindowProgress::paintLatest()
{
    counter_.setText(QString::number(*latest_));
    counter_.repaint();
    sincePainted_.start();
}

} // namespace glix::ui
