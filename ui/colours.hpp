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
inline const QColor kNavy(0, 0, 128);
// Hidden folders: apart from the others, yet as easy to read on black (7.8:1).
inline const QColor kPaleRed(255, 112, 112);
// Entries that are there but cannot be chosen: the lines of an unreadable folder.
inline const QColor kGrey(128, 128, 128);
// The keyboard focus of a list and its current entry: white stands out from the black
// around it, from the navy of a selected entry and from the red names alike.
inline const QColor kFocusMark(255, 255, 255);

} // namespace glix::ui
