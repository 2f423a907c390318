#pragma once

#include <QMessageBox>
#include <functional>
#include <memory>

namespace glix::ui {

// Shows the box that reports a failed repair pass and returns once the user has
// read it. Tests hand the main window their own, which looks at the box instead of
// waiting.
using FailurePresenter = std::function<void(QMessageBox& box)>;

// The default presenter: a modal run of the box.
void showFailureBox(QMessageBox& box);

// The box captioned with the program's title, saying that the program ends with it.
// It is its own window with the application's palette, so the black look of the
// main window never reaches it. It opens centred over AREA, by default OVER's place.
std::unique_ptr<QMessageBox> makeFailureBox(const QString& message, QWidget* over, const QRect& area = {});

} // namespace glix::ui
