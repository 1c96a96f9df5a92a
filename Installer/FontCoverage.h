#pragma once
// Whether the system can draw a text: the status line shows its pictographs only where they
// would not come out as empty boxes.

#include <QFont>
#include <QString>

namespace sentrel::installer {

// True when the system's fonts, reached from `font` through Qt's font fallback, hold a glyph
// for every character of `text`.
bool canDrawEveryCharacter(const QString& text, const QFont& font);

}  // namespace sentrel::installer
