#pragma once

#include <QGroupBox>

namespace glix::ui {

// A group frame drawn the classic way: an etched rectangle with its caption set into
// the top edge. Drawn here because styles derive the frame line from the background
// colour, which leaves it invisible on black.
class CaptionFrame final : public QGroupBox {
    Q_OBJECT

public:
    CaptionFrame(const QString& caption, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace glix::ui
