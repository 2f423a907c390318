#include "failure_box.hpp"

#include <QApplication>
#include <QPointer>
#include <QScreen>

#include <algorithm>

namespace glix::ui {
namespace {

// Centred over a window each time it is shown, once its size is known.
class FailureBox final : public QMessageBox {
public:
    FailureBox(const QString& message, QWidget* over, const QRect& area)
        : QMessageBox(QMessageBox::Critical, QStringLiteral("GLIX Killer"), message, QMessageBox::Ok, over)
        , over_(over)
        , area_(area)
    {
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        // Placed from the window's centre alone: where the toolkit or a window
        // manager put the box before is no guide.
        const QRect area = area_.isValid() || over_ == nullptr ? area_ : over_->geometry();
        if (!area.isValid())
            return;
        // move() places the frame the window manager adds, so the frame is what is placed.
        const QSize outside = frameGeometry().size();
        QRect placed(area.center() - QPoint(outside.width() / 2, outside.height() / 2), outside);
        // A window dragged half off the screen must not take its box's OK button with it.
        const QScreen* screen = over_ != nullptr ? over_->screen() : this->screen();
        if (screen != nullptr) {
            const QRect free = screen->availableGeometry();
            placed.moveLeft(
                std::max(free.left(), std::min(placed.left(), free.right() + 1 - placed.width())));
            placed.moveTop(std::max(free.top(), std::min(placed.top(), free.bottom() + 1 - placed.height())));
        }
        move(placed.topLeft());
    }

private:
    QPointer<QWidget> over_;
    QRect area_;
};

} // namespace

void showFailureBox(QMessageBox& box) { box.exec(); }

std::unique_ptr<QMessageBox> makeFailureBox(const QString& message, QWidget* over, const QRect& area)
{
    auto box = std::make_unique<FailureBox>(message, over, area);
    box->setInformativeText(QStringLiteral("GLIX Killer ends when you click OK."));
    box->setPalette(QApplication::palette());
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

} // namespace glix::ui
