#include "failure_box.hpp"

#include <QApplication>
#include <QPointer>

namespace glix::ui {
namespace {

// Centred over a window each time it is shown, once its size is known.
class FailureBox final : public QMessageBox {
public:
    FailureBox(const QString& message, QWidget* over)
        : QMessageBox(QMessageBox::Critical, QStringLiteral("GLIX Killer"), message,
                      QMessageBox::Ok, over)
        , over_(over)
    {
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        if (over_ != nullptr)
            move(pos() + over_->frameGeometry().center() - frameGeometry().center());
    }

private:
    QPointer<QWidget> over_;
};

} // namespace

void showFailureBox(QMessageBox& box) { box.exec(); }

std::unique_ptr<QMessageBox> makeFailureBox(const QString& message, QWidget* over)
{
    auto box = std::make_unique<FailureBox>(message, over);
    box->setInformativeText(QStringLiteral("GLIX Killer ends when you click OK."));
    box->setPalette(QApplication::palette());
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

} // namespace glix::ui
