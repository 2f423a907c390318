/*
 * Builds the frameless black help window from five word-wrapped labels at fixed rectangles. Four
 * of them are HidingLabel text blocks that hide the window when a left click ends inside them; the
 * fifth is a red footer. The constructor pins the window to kGeometry and sets the condensed font
 * before any label is made, so every label inherits it. addText gives each label its name, plain
 * text, wrapping, alignment, place and text colour. Escape hides the window too, and hideEvent
 * hands activation back to a visible parent.
 */
#include "help_window.hpp"

#include "colours.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>

namespace glix::ui {
namespace {

// A text block that hides its window when clicked (pressed and released inside it).
class HidingLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Any button but the left one disarms the click, so a right press followed by a left release
    // hides nothing.
    void mousePressEvent(QMouseEvent* event) override { pressed_ = event->button() == Qt::LeftButton; }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The release must be the left button, follow an armed press, and land inside the label;
        // dragging out before releasing cancels the click.
        const bool click
            = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        // Cleared on every release, so each click needs a fresh press.
        pressed_ = false;
        if (click)
            window()->hide();
    }

private:
    bool pressed_ = false;
};

QString usageText()
{
    // The %1 is filled with kContactAddress from the header.
    return QStringLiteral("To use GLIX Killer, just select the directory and filename and click Kill GLIXs. "
                          "Click it only once (rapidly clicking may corrupt your file!). "
                          "Please report any bugs to me via email at %1 so I can fix them. "
                          "(Note: While the GLIX Killer is processing the jed file, the red bar will "
                          "disappear)")
        .arg(QLatin1String(kContactAddress));
}

QString glixText()
{
    return QStringLiteral(
        "What are GLIXs? Besides a fine name for a breakfast cereal, they are also surfaces that "
        "appear solid (although you can walk right through them) in levels. They are glitches "
        "triggered by cleaving, and are hard to detect without playing the level or going "
        "through the whole level in 3D preview in Jed. Even then, they are annoying to fix, as "
        "you need to set the +GEO, Surface Flags, and Face Flags to 0 to reset. A lot of novice "
        "editors probably don't even know how to do this anyway.");
}

QString historyText()
{
    return QStringLiteral(
        "I've been meaning to write this program for about a year now, but hadn't figured out "
        "quite how to do it. After some brief tests, I found out what numbers were what in the "
        "surface lines in the .jed files. After writing a script to check for these GLIXs, I "
        "debugged it until the first working version ran under DOS. A few hours later I had "
        "moved it into a windowed version, so it's much easier to use, and voila - here it is.");
}

QString contactText()
{
    return QStringLiteral(
               "I find programming these utilities fun, and if any of you using this have an idea "
               "for another utility, lemme know. I better put my skills to work. Also, I'm willing "
               "to help with cogs, 3dos, levels, mats, etc. so gimme a mail at %1. Feel free to "
               "send comments as well. If you want a copy of the source code for this prog, email "
               "me and I can send you a copy if you are curious how it all works or whatever.")
        .arg(QLatin1String(kContactAddress));
}

// The quoted texts fill their fixed blocks to the last line in the small bitmap font
// they were written for; a condensed sans of the same size is what fits them here.
QFont textFont()
{
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setStretch(QFont::Condensed);
    font.setStyleHint(QFont::SansSerif);
    // The SansSerif hint picks a substitute when the named family is missing, and the condensed
    // stretch is still requested from it.
    font.setPointSizeF(7.5);
    return font;
}

QLabel* addText(QLabel* label, const char* name, const QString& text, const QRect& geometry,
                const QColor& colour)
{
    label->setObjectName(QString::fromLatin1(name));
    label->setText(text);
    // Plain text, so the help words are never parsed as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setGeometry(geometry);
    // Only WindowText changes, on a copy of the label's palette; the black background comes from
    // the window behind the label.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

} // namespace

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("Form2"));
    setAccessibleName(QStringLiteral("GLIX Killer help"));
    // StrongFocus lets the window take keyboard focus, so keyPressEvent receives Escape.
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(kGeometry);
    setFixedSize(kGeometry.size());
    // With Window set to kBlack, this fill paints the black behind the labels.
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, kBlack);
    setPalette(black);
    // Set before the labels exist, so each child inherits this font.
    setFont(textFont());

    // The labels are children of this window and are deleted with it. The blocks stack at y 16,
    // 80, 168 and 256, leaving gaps of 7 to 8 pixels (16+57=73 before 80), and the footer sits
    // below at 336.
    addText(new HidingLabel(this), "Label2", usageText(), {24, 16, 409, 57}, kWhite);
    addText(new HidingLabel(this), "Label3", glixText(), {24, 80, 409, 81}, kWhite);
    addText(new HidingLabel(this), "Label4", historyText(), {24, 168, 409, 81}, kWhite);
    addText(new HidingLabel(this), "Label5", contactText(), {32, 256, 409, 65}, kWhite);
    // A plain QLabel, so a click on the footer does not hide the window.
    addText(new QLabel(this), "Label1", QStringLiteral("GLIX Killer"), {128, 336, 233, 17}, kRed);
}

void HelpWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        hide();
    else
        QWidget::keyPressEvent(event);
}

void HelpWindow::hideEvent(QHideEvent* event)
{
    // Back to the main window, so the keyboard goes on where it was.
    if (QWidget* main = parentWidget(); main != nullptr && main->isVisible())
        main->activateWindow();
    // The base handler still runs after the parent is activated.
    QWidget::hideEvent(event);
}

} // namespace glix::ui
