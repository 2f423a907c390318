#include "window_progress.hpp"

#include <QLabel>
#include <QWidget>

namespace glix::ui {
namespace {
// The event loop is blocked during a pass, so the counter is painted by hand, but
// no more often than a person can read it.
constexpr qint64 kCounterPaintIntervalMs = 100;
} // namespace

WindowProgress::WindowProgress(QWidget& redBar, QLabel& counter)
    : redBar_(redBar)
    , counter_(counter)
{
}

void WindowProgress::busy()
{
    redBar_.hide();
    // Paint the gap now: the pass keeps the event loop from doing it until the end.
    if (QWidget* window = redBar_.parentWidget())
        window->repaint(redBar_.geometry());
    sincePainted_.start();
}

void WindowProgress::no_longer_busy() { redBar_.show(); }

void WindowProgress::show_count(std::uint64_t count)
{
    // Called for every line of the level: touching the label only on a change keeps
    // millions of unchanged counts cheap.
    if (shown_ == count)
        return;
    shown_ = count;
    counter_.setText(QString::number(count));
    if (sincePainted_.isValid() && sincePainted_.hasExpired(kCounterPaintIntervalMs)) {
        counter_.repaint();
        sincePainted_.start();
    }
}

} // namespace glix::ui
