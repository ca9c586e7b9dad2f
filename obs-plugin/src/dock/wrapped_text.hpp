// Text laid out in lines of a given width, breaking at words where it can
// and anywhere in a word longer than the line: for the dock's controls that
// wrap their text instead of being cut or widening the dock.
#pragma once

#include <QFont>
#include <QPointF>
#include <QString>

class QPainter;

namespace kestrune {

// The height `text` takes in lines of `width` pixels.
int wrappedHeight(const QString& text, const QFont& font, int width);
// Draws it from `topLeft` in the painter's pen.
void drawWrapped(QPainter& painter, const QString& text, const QFont& font, int width,
                 QPointF topLeft);
// A button's text as it shows: "&&" is an "&", a single "&" marks a shortcut.
QString withoutMnemonic(const QString& text);

} // namespace kestrune
