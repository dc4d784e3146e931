#include "ui/lineedit.h"

#include <QKeyEvent>

LineEdit::LineEdit(QWidget *parent) : QLineEdit(parent)
{
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
}

LineEdit::~LineEdit() = default;

void LineEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Backspace)
        emit keyBackSpace();
    // Writable only for the length of one key press.
    setReadOnly(false);
    QLineEdit::keyPressEvent(event);
    setReadOnly(true);
}
