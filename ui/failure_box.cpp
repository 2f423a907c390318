#include "failure_box.hpp"

#include <QApplication>
#include <QEvent>

namespace glix::ui {
namespace {

// Centres the box over a window each time it is shown, once its size is known.
class CentreOver final : public QObject {
public:
    CentreOver(QWidget& box, QWidget* over)
        : QObject(&box)
        , over_(over)
    {
        box.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && over_ != nullptr) {
            auto* box = static_cast<QWidget*>(watched);
            const QRect frame = box->frameGeometry();
            box->move(box->pos() + over_->frameGeometry().center() - frame.center());
        }
        return false;
    }

private:
    QWidget* over_;
};

} // namespace

void showFailureBox(QMessageBox& box) { box.exec(); }

std::unique_ptr<QMessageBox> makeFailureBox(const QString& message, QWidget* over)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QStringLiteral("GLIX Killer"),
                                             message, QMessageBox::Ok, over);
    box->setInformativeText(QStringLiteral("GLIX Killer ends when you click OK."));
    box->setPalette(QApplication::palette());
    box->setWindowModality(Qt::ApplicationModal);
    new CentreOver(*box, over);
    return box;
}

} // namespace glix::ui
