#include "Installer/FontCoverage.h"

#include <QGlyphRun>
#include <QTextLayout>

namespace sentrel::installer {

bool canDrawEveryCharacter(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    qsizetype glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        // Glyph 0 is a font's "missing" box: no font the fallback tried has the character.
        for (quint32 glyph : run.glyphIndexes()) {
            if (glyph == 0) return false;
        }
        glyphs += run.glyphIndexes().size();
    }
    return glyphs > 0 || text.isEmpty();
}

}  // namespace sentrel::installer
