// A line edit that only typed keys change (paste by shortcut included);
// drag and drop, the context menu's edit actions and input-method text find
// a read-only field. Reports Backspace before it is applied.
#pragma once

#include <QLineEdit>

class LineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit LineEdit(QWidget *parent = nullptr);
    ~LineEdit() override;

signals:
    // Before the Backspace key is applied, also when the field is empty.
    void keyBackSpace();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
