// The receiver preview: shows the receiver's own screen, passes mouse, touch
// and key input on to it, and browses and saves the pages of its whiteboard.
// A floating button on the right edge slides in the side toolbar. The main
// window creates it once and hides itself while the preview shows.
#pragma once

#include "core/workers/retirer.h"

#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace Ui {
class desktop_preview_tv_and_board;
}
class desktop_eventhelper;
class desktop_preview_httputil;
class desktop_preview_image_item;
class desktop_preview_toolbar;
class ImageLoader;
class PageDecoder;
class PreviewDecoder;
class QLayout;
class QPropertyAnimation;
class QPushButton;
class QTimer;

class desktop_preview_tv_and_board : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kWidth = 960;
    static constexpr int kHeight = 540;
    static constexpr int kButtonWidth = 45;
    static constexpr int kButtonHeight = 99;
    static constexpr quint32 kClickMaxMs = 500;
    static constexpr int kClickMaxDrag = 5;
    static constexpr int kIgnoreMouseMs = 1000;
    static constexpr int kAnimationMs = 200;
    static constexpr quint32 kSavePauseMs = 100;
    // What a receiver's page list may cost: pages listed, and pictures loading at once.
    static constexpr int kMaxPages = 100;
    static constexpr int kMaxPageLoads = 4;

    explicit desktop_preview_tv_and_board(QWidget *mainWindow);
    ~desktop_preview_tv_and_board() override;

    void setBoardMode(bool board);
    bool isPreviewing() const;
    void startPreview(const QString &ip);
    void stopPreview();
    void closePreview();
    // The program ends: stops the workers; from now on nothing shows the main window.
    void shutdown();

    // The folder under which saved pages go (Documents/Telvano).
    static QString boardBaseFolder();
    // A name for a saved page that cannot leave its folder: empty when the
    // receiver's name is not a plain file name.
    static QString plainFileName(const QString &name);
    // The name a page is saved under: the plain file name, its extension saying JPEG
    // (an image extension of another kind is replaced, anything else kept before it).
    static QString savedPageName(const QString &name);
    // path, or path with " (1)", " (2)" ... before the extension: a name not yet taken.
    static QString freePath(const QString &folder, const QString &name);

    // For tests: the parts a user sees and presses.
    QPushButton *floatingButton() const { return m_floatingButton; }
    desktop_preview_toolbar *toolbar() const { return m_toolbar; }
    const QList<desktop_preview_image_item *> &pageItems() const { return m_pageItems; }
    QStringList pageUrls() const { return m_pageUrls; }
    ImageLoader *screenFetcher() const { return m_imageLoader.get(); }
    desktop_eventhelper *inputSender() const { return m_eventHelper.get(); }
    Ui::desktop_preview_tv_and_board *form() const { return ui; }
    QString lastSaveFolder() const { return m_lastSaveFolder; }
    // Thumbnails whose load holds one of the grid's loading slots.
    int runningPageLoads() const { return m_loading.size(); }
    PageDecoder *pageDecoder() const { return m_pageDecoder.get(); }

public slots:
    void showToolBar();
    void hideToolBar();
    void showRightMenu();
    void hideRightMenu();
    void onMenuClicked(int hint);
    void onPageClicked();
    void getPagesSuccess(QByteArray data);
    void getPagesFailed();
    void onImagePreviewClose();
    void loadPages();
    void downloadPages();
    void clearLayout(QLayout *layout);
    void updateImage(QPixmap mp);
    void resetIgnoreMouse();

private slots:
    void pageLoadEnded();
    void pageReloadWanted();
    void pageViewLoaded(QByteArray data);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void showDecoded();
    void computeToolbarPositions();
    void showMainWindow();
    bool acceptedPageUrl(const QString &url) const;
    void savePages(const QList<desktop_preview_image_item *> &checked);
    void queuePageLoad(desktop_preview_image_item *item);
    void startPageLoads();
    // Fetches the page again (the grid keeps thumbnails only) and writes it whole to
    // path as JPEG, off this thread; false when it could not.
    bool savePage(const QString &url, const QString &path);
    void endPageDecodes();
    void reportSaveProblem(const QString &text);

    Ui::desktop_preview_tv_and_board *ui;
    QPushButton *m_floatingButton = nullptr;
    desktop_preview_toolbar *m_toolbar = nullptr;
    QPropertyAnimation *m_showAnimation = nullptr;
    QPropertyAnimation *m_hideAnimation = nullptr;
    QPoint m_hiddenPos;
    QPoint m_shownPos;
    QPointer<QWidget> m_mainWindow;
    std::unique_ptr<ImageLoader> m_imageLoader;
    std::unique_ptr<desktop_eventhelper> m_eventHelper;
    // Decodes the fetcher's images away from this thread; outlives every fetcher.
    std::unique_ptr<PreviewDecoder> m_decoder;
    // Stopped workers still ending; waited for on shutdown and destruction.
    WorkerRetirer m_retiring;
    // Images still queued from a fetcher that was stopped are not shown.
    quint64 m_fetchGeneration = 0;
    QString m_ip;
    QList<desktop_preview_image_item *> m_pageItems;
    QStringList m_pageUrls;
    desktop_preview_httputil *m_http = nullptr;
    QPixmap m_pageImage;
    // Decodes the board pages away from this thread, one at a time.
    std::unique_ptr<PageDecoder> m_pageDecoder;
    // Thumbnails waiting for their turn to load, and those loading now. A set, not a
    // count: a thumbnail that loads again while it loads still holds one slot.
    QList<QPointer<desktop_preview_image_item>> m_waitingLoads;
    QSet<desktop_preview_image_item *> m_loading;
    // Fetches the page shown on page_image at the window's size.
    desktop_preview_httputil *m_pageViewHttp = nullptr;
    QString m_pageViewUrl;
    quint64 m_pageViewTicket = 0;
    QPoint m_pressOffset;
    quint32 m_pressTime = 0; // event times, in ms
    quint32 m_releaseTime = 0;
    int m_startY = 0;
    int m_moveDistance = 0;
    bool m_ignoreMouse = false;
    bool m_boardMode = false;
    QTimer *m_ignoreTimer = nullptr;
    bool m_shuttingDown = false;
    QString m_lastSaveFolder;
};
