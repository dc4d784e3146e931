// The older, simpler receiver preview: the receiver's screen stretched over
// the window, mouse input passed on to the receiver, and one button that
// switches between a centred 960 x 540 window and full screen. Closing it
// stops the workers and hides it; the object stays for the next start.
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class desktop_preview;
}
class desktop_eventhelper;
class ImageLoader;
class QPushButton;

class desktop_preview : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kWidth = 960;
    static constexpr int kHeight = 540;
    static constexpr int kButtonSide = 32;
    static constexpr int kButtonRightOffset = 42;
    static constexpr int kButtonTop = 10;
    static constexpr int kRecentreDelayMs = 100;

    explicit desktop_preview(QWidget *parent = nullptr);
    ~desktop_preview() override;

    void startPreview(const QString &ip);
    void stopPreview();
    bool isPreviewing() const;

    // For tests: the parts a user sees and presses, and the workers.
    QPushButton *resizeButton() const { return m_resizeButton; }
    Ui::desktop_preview *form() const { return ui; }
    bool isFullScreenState() const { return m_fullScreen; }
    ImageLoader *screenFetcher() const { return m_imageLoader.get(); }
    desktop_eventhelper *inputSender() const { return m_eventHelper.get(); }

public slots:
    void closeButtonEvent(bool checked = false);
    void toggleFullscreen();
    void showNormalWindow();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void showImage(const QByteArray &data);
    void styleResizeButton();

    Ui::desktop_preview *ui;
    QPushButton *m_resizeButton = nullptr;
    std::unique_ptr<ImageLoader> m_imageLoader;
    std::unique_ptr<desktop_eventhelper> m_eventHelper;
    bool m_fullScreen = false;
    // Images still queued from a fetcher that was stopped are not shown.
    quint64 m_fetchGeneration = 0;
};
