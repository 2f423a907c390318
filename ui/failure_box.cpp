#include "failure_box.hpp"

#include <QApplication>

namespace glix::ui {

void showFailureBox(QMessageBox& box) { box.exec(); }

std::unique_ptr<QMessageBox> makeFailureBox(const QString& message, QWidget* over)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QStringLiteral("GLIX Killer"),
                                             message, QMessageBox::Ok, over);
    box->setPalette(QApplication::palette());
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

} // namespace glix::ui
