#pragma once

#include "failure_box.hpp"

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QAction;
class QLabel;

namespace glix::ui {

class DirectoryList;
class FileList;
class HelpWindow;

// The main window: choose a folder and a level file, repair it with "Kill GLIXs",
// read the count in "GLIXs Killed". Frameless, with a raised border of its own, of a
// fixed size, opened at a fixed place (moved only as far as it takes to be wholly on
// screen); dragging its background moves it. Every control carries its layout name
// as its object name.
class MainWindow final : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(FailurePresenter presentFailure = showFailureBox, QWidget* parent = nullptr);
    ~MainWindow() override;

    static constexpr QRect kGeometry{163, 230, 473, 356};
    static constexpr int kBorderWidth = 3;
    // How far each further window of the program opens from the one before.
    static constexpr QPoint kCascadeStep{40, 40};

    // The pictures a window is made of, to be read ahead (readPicturesAhead).
    static QStringList pictures();

    // Moves the window PLACE steps down and right from its design position (still
    // wholly on screen), before it is shown: windows opened together all show.
    void cascade(int place);

    // Opens the folder of the level at LOCAL_PATH (the file system's bytes, absolute
    // or relative to the working folder) in the directory list and selects the level
    // in the file list, as if the user had chosen it. Returns false, changing
    // nothing, unless LOCAL_PATH names a regular "*.jed" file the file list shows.
    bool selectLevel(const QByteArray& localPath);

    // Tells whether other windows of the program are open, which the failure box
    // then names this one among.
    void setOthersOpen(std::function<bool()> othersOpen) { othersOpen_ = std::move(othersOpen); }

    enum class Opened { level, folder, folderOfFile, nothing };
    // Opens what LOCAL_PATH names: a level as selectLevel does, a folder in the
    // directory list, or the folder of any other file (which the file list does not
    // show). Nothing changes when LOCAL_PATH is not there.
    Opened openPath(const QByteArray& localPath);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The steps of building the window, in order.
    void setUpWindow();
    void addPictures();
    void addLists();
    void addButtons();
    void addCounter();
    void addUndo();

    // What the failure box says: the failure, and the others of a pack in its details.
    struct Failure {
        QString text;
        QString details;
    };
    void killGlixs();
    // The level NAME (empty: none is selected) of the file list's folder.
    std::optional<Failure> repairLevel(const QByteArray& name);
    // The levels NAMES of the file list's folder, in that order.
    std::optional<Failure> repairPack(const QList<QByteArray>& names);
    // Puts the selected level back as it was before its last repair, once the user
    // has said so.
    void putBack();
    void showHelp();
    // The level the window has selected, else its folder, as the user reads it.
    [[nodiscard]] QString shownWhat() const;
    void updateTitle();
    // The failure box, and the program ends after it.
    void presentFailureBox(const QString& text, const QString& details = {});
    void endProgram(int status);
    void placeOnScreen();

    FailurePresenter presentFailure_;
    std::function<bool()> othersOpen_;
    QWidget* inside_ = nullptr;
    DirectoryList* directoryList_ = nullptr;
    FileList* fileList_ = nullptr;
    QWidget* redBar_ = nullptr;
    QAbstractButton* killButton_ = nullptr;
    QAbstractButton* helpButton_ = nullptr;
    QAbstractButton* quitButton_ = nullptr;
    QLabel* counter_ = nullptr;
    QAction* undoAction_ = nullptr;
    HelpWindow* helpWindow_ = nullptr;
    // Where the pointer holds the window, from a press on its background until the
    // button is up.
    std::optional<QPoint> dragOffset_;
    // Where the window was when shown, while the window system may still report it
    // somewhere else.
    std::optional<QPoint> placedAt_;
    // Set while the input that queued up during a pass is delivered: clicks and keys
    // aimed at "Kill GLIXs" then are dropped.
    bool droppingKillInput_ = false;
    // Set by the second press of a double-click on "Kill GLIXs", and by each quick press
    // after it: its release is no click.
    bool dropNextKillRelease_ = false;
    // The last press on "Kill GLIXs", in the system's milliseconds, and whether it
    // went on a series of quick clicks that began with a double-click.
    quint64 lastKillPressAt_ = 0;
    bool inKillClickSeries_ = false;
};

} // namespace glix::ui
