// A frameless, always-on-top white card in the middle of the primary screen
// with a title and one large message: it fades in, and fades out again after
// the display time or as soon as it is touched or clicked.
#pragma once

#include <QTimer>
#include <QWidget>

class QVariantAnimation;

namespace Ui {
class QToast;
}

class QToast : public QWidget
{
    Q_OBJECT
public:
    explicit QToast(QWidget *parent = nullptr);
    ~QToast() override;

    // Shows the message (as plain text) for that many milliseconds; a call
    // while the toast is up replaces the message and restarts the time.
    void showToast(const QString &message, int displayMs);
    void fadeIn();
    void fadeOut();
    // At once, without a fade.
    void hideToast();
    void centerOn(QWidget *other);

    static constexpr int kFadeMs = 350;
    static constexpr double kOpacity = 0.7;

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    // A quarter of the primary screen's width (at least 320), 16:9, centred.
    void placeOnScreen();
    QVariantAnimation *opacityAnimation(double from, double to);

    Ui::QToast *ui;
    QTimer m_timer;
};
