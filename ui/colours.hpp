#pragma once

#include <QColor>

namespace glix::ui {

// The windows' own colours: red and white on black.
inline const QColor kBlack(0, 0, 0);
inline const QColor kRed(255, 0, 0);
inline const QColor kWhite(255, 255, 255);
// The classic 3D shades of the main window's border and of the lists' sunken edges.
inline const QColor kFace(192, 192, 192);
inline const QColor kShadow(128, 128, 128);
inline const QColor kDarkShadow(64, 64, 64);
// Entries that are there but not the usual kind: hidden folders, unreadable folders.
inline const QColor kDimRed(150, 0, 0);
inline const QColor kGrey(128, 128, 128);

} // namespace glix::ui
