#pragma once

#include <QWidget>

namespace glix::ui {

// The one address users write to, for bug reports and offers of help alike.
inline constexpr char kContactAddress[] = "glixkiller@example.org";

// The help and about window: four blocks of text and a footer on black, without a
// border. A click on any of the four blocks, or Escape, hides it; it is kept for the
// next showing.
class HelpWindow final : public QWidget {
    Q_OBJECT

public:
    explicit HelpWindow(QWidget* parent = nullptr);

    static constexpr QRect kGeometry{165, 230, 470, 355};

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};

} // namespace glix::ui
