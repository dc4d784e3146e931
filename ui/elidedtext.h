// Texts that come from a receiver, shown in a label within the room the layout
// gives it: cut with an ellipsis to at most a number of lines of the label's
// width, again whenever the label is resized or its font changes, and whole in
// the label's tooltip. The label never asks the layout for more width than its
// text already fits in.
#pragma once

#include <QString>

class QFont;
class QLabel;

namespace elidedtext {

// text, then suffix (kept whole, as a marker the user must see), on at most
// lines lines of the label; the label shows plain text.
void show(QLabel *label, const QString &text, const QString &suffix = QString(), int lines = 1);

// The start of text that fits lines lines of width pixels, word-wrapped as a
// label wraps, with an ellipsis at the end when something was left out.
QString elided(const QString &text, const QFont &font, int width, int lines);

// A tooltip that shows text as it is, never as markup.
QString plainToolTip(const QString &text);

} // namespace elidedtext
