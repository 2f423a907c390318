#pragma once

#include "failure_box.hpp"

#include <QWidget>

class QLabel;

namespace glix::ui {

class DirectoryList;
class FileList;
class Form2;

// The main window: choose a folder and a level file, repair it with "Kill GLIXs",
// read the count in "GLIXs Killed". Frameless, with a raised border of its own, at a
// fixed place and size. Every control carries its layout name as its object name.
class Form1 final : public QWidget {
    Q_OBJECT

public:
    explicit Form1(FailurePresenter presentFailure = showFailureBox, QWidget* parent = nullptr);
    ~Form1() override;

    static constexpr QRect kGeometry{163, 230, 473, 356};
    static constexpr int kBorderWidth = 3;

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void killGlixs();
    void showHelp();
    void endProgram(int status);

    FailurePresenter presentFailure_;
    QWidget* inside_ = nullptr;
    DirectoryList* dir1_ = nullptr;
    FileList* file1_ = nullptr;
    QWidget* picture4_ = nullptr;
    QLabel* label1_ = nullptr;
    Form2* form2_ = nullptr;
};

} // namespace glix::ui
