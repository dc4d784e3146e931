// A loading animation (":/res/loader.gif") beside a caption, centred in the
// widget. The resources hold no animation, so only the caption shows.
#pragma once

#include <QWidget>

class QLabel;

class CircleLoadingProgressBar : public QWidget
{
    Q_OBJECT
public:
    explicit CircleLoadingProgressBar(QWidget *parent = nullptr);
    ~CircleLoadingProgressBar() override;

    void setLoadingText(const QString &text);

private:
    QLabel *m_image = nullptr;
    QLabel *m_caption = nullptr;
};
