// Single-character icons from the icon font among the program's resources
// (":/res/fontawesome-webfont.ttf") on labels and buttons.
#pragma once

#include <QChar>
#include <QFont>
#include <QObject>

class QAbstractButton;
class QLabel;

class IconHelper : public QObject
{
public:
    // The argument is ignored: the helper belongs to the application object.
    explicit IconHelper(QObject *parent = nullptr);
    ~IconHelper() override;

    // The icon font at that point size on the widget, with the one character
    // as its text. The helper's font keeps the size for later calls.
    void setIcon(QLabel *label, QChar icon, int pointSize);
    void setIcon(QAbstractButton *button, QChar icon, int pointSize);

    QFont iconFont() const { return m_iconFont; }

private:
    QFont m_iconFont;
};
