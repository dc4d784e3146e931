/*
 * Drives a preview window with three stacked views: the live picture, the grid of board pages and
 * one enlarged page. Live images go from the fetcher's thread straight to m_decoder and reach the
 * label through showDecoded, while touch, mouse and menu keys go to the event helper. Switching to
 * the board stops those workers, fetches a page list and fills the grid, whose thumbnails load a
 * few at a time through one shared page decoder. Saving fetches the checked pages again, one by
 * one. m_shuttingDown makes stopping wait for the workers and keeps the main window hidden.
 */
#include "ui/desktop_preview_tv_and_board.h"
#include "ui_desktop_preview_tv_and_board.h"

#include "core/preview/desktop_eventhelper.h"
#include "core/preview/imageloader.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "ui/desktop_preview_httputil.h"
#include "ui/desktop_preview_image_item.h"
#include "ui/desktop_preview_toolbar.h"
#include "ui/messagebox.h"
#include "ui/page_decoder.h"
#include "ui/preview_decoder.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEasingCurve>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {

const int kToolbarWidth = 75;
const int kToolbarHeight = 320;
// The page list is a short JSON text; anything near this size is not one.
const qint64 kMaxPageListBytes = 1024 * 1024;
// Bounds the search for a free folder name: the plain name first, then " (1)" up to " (99)".
const int kMaxFolderAttempts = 100;

bool isTouch(QEvent::Type type)
{
    return type == QEvent::TouchBegin || type == QEvent::TouchUpdate || type == QEvent::TouchEnd;
}

} // namespace

desktop_preview_tv_and_board::desktop_preview_tv_and_board(QWidget *mainWindow)
    : QWidget(nullptr), ui(new Ui::desktop_preview_tv_and_board), m_mainWindow(mainWindow)
{
    ui->setupUi(this);
    // The window is not visible yet, so Qt holds the resize event back until it is shown.
    // resizeEvent uses the toolbar, the button and the decoder, which are created below.
    resize(kWidth, kHeight);

    m_http = new desktop_preview_httputil(this);
    m_http->setMaxBodyBytes(kMaxPageListBytes);
    // The label follows the window and not the size of the picture it holds.
    ui->lbPreview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_ignoreTimer = new QTimer(this);
    m_ignoreTimer->setTimerType(Qt::PreciseTimer); // never earlier than 1000 ms after the last touch
    m_decoder = std::make_unique<PreviewDecoder>();
    m_pageDecoder = std::make_unique<PageDecoder>();
    // Queued, so the label is updated from this thread's event loop and not inside the decoder's
    // emit.
    connect(m_decoder.get(), &PreviewDecoder::decoded, this, &desktop_preview_tv_and_board::showDecoded,
            Qt::QueuedConnection);

    m_floatingButton = new QPushButton(this);
    m_floatingButton->resize(kButtonWidth, kButtonHeight);
    m_floatingButton->setStyleSheet(
        QStringLiteral("background-color:transparent;border-image: url(:/res/res/icon_arrow_left.png);"));
    m_floatingButton->move(width() - kButtonWidth, height() / 2 - kButtonHeight / 2);
    // The filter sees the button's mouse events before the button does: it can drag the button and
    // note the times that showToolBar checks.
    m_floatingButton->installEventFilter(this);

    m_toolbar = new desktop_preview_toolbar(this);
    m_toolbar->resize(kToolbarWidth, kToolbarHeight);
    m_toolbar->hide();

    computeToolbarPositions();
    m_showAnimation = new QPropertyAnimation(m_toolbar, "pos", this);
    m_hideAnimation = new QPropertyAnimation(m_toolbar, "pos", this);
    for (QPropertyAnimation *animation : {m_showAnimation, m_hideAnimation}) {
        animation->setDuration(kAnimationMs);
        animation->setEasingCurve(QEasingCurve::Linear);
    }
    m_showAnimation->setStartValue(m_hiddenPos);
    m_showAnimation->setEndValue(m_shownPos);
    m_hideAnimation->setStartValue(m_shownPos);
    m_hideAnimation->setEndValue(m_hiddenPos);

    connect(m_floatingButton, SIGNAL(clicked(bool)), this, SLOT(showToolBar()));
    connect(m_toolbar, SIGNAL(onMenuClicked(int)), this, SLOT(onMenuClicked(int)));
    // The arrow button comes back only when the toolbar has finished sliding out.
    connect(m_hideAnimation, SIGNAL(finished()), this, SLOT(showRightMenu()));
    connect(m_http, SIGNAL(onSuccess(QByteArray)), this, SLOT(getPagesSuccess(QByteArray)));
    connect(m_http, SIGNAL(onFailed()), this, SLOT(getPagesFailed()));
    m_pageViewHttp = new desktop_preview_httputil(this);
    // Only success is connected: if the page cannot be fetched again, the enlarged thumbnail
    // stays.
    connect(m_pageViewHttp, &desktop_preview_httputil::onSuccess, this, &desktop_preview_tv_and_board::pageViewLoaded);
    connect(ui->btnRefresh, SIGNAL(clicked(bool)), this, SLOT(loadPages()));
    connect(ui->btnDownload, SIGNAL(clicked(bool)), this, SLOT(downloadPages()));
    connect(ui->btnClose, SIGNAL(clicked(bool)), this, SLOT(onImagePreviewClose()));
    connect(m_ignoreTimer, SIGNAL(timeout()), this, SLOT(resetIgnoreMouse()));

    // While the program ends, closing this window must not bring the main window back.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            m_shuttingDown = true;
            endPageDecodes();
        });
}

desktop_preview_tv_and_board::~desktop_preview_tv_and_board()
{
    m_shuttingDown = true;
    // The fetcher calls the decoder directly from its own thread, so both workers, and those still
    // retiring, must have ended before the decoder is destroyed.
    if (m_imageLoader)
        m_imageLoader->stop();
    if (m_eventHelper)
        m_eventHelper->stop();
    m_imageLoader.reset();
    m_eventHelper.reset();
    m_retiring.finishAll();
    // Only now: a fetcher still ending may hand it one more image.
    m_decoder->stop();
    m_decoder.reset();
    endPageDecodes();
    // The thumbnails go before the decoder they use.
    clearLayout(ui->pageGridLayout);
    m_pageItems.clear();
    m_pageDecoder.reset();
    delete ui;
}

void desktop_preview_tv_and_board::computeToolbarPositions()
{
    const int W = width(), H = height();
    const int w = m_toolbar->width(), h = m_toolbar->height();
    // Both places are centred vertically. In a window of 1000 x 600 the toolbar of 75 x 320 hides
    // at (1000, 140), just past the right edge, and shows at (925, 140).
    m_hiddenPos = QPoint(W, (H - h) / 2);
    m_shownPos = QPoint(W - w, (H - h) / 2);
}

void desktop_preview_tv_and_board::setBoardMode(bool board)
{
    // Takes effect on the toolbar at the next startPreview, which reads it.
    m_boardMode = board;
}

bool desktop_preview_tv_and_board::isPreviewing() const
{
    return m_imageLoader != nullptr;
}

void desktop_preview_tv_and_board::startPreview(const QString &ip)
{
    m_ip = ip;
    // Workers already running are kept, so a repeated call does not start a second pair.
    if (!m_imageLoader) {
        m_imageLoader = std::make_unique<ImageLoader>(ip);
        // Travels with each image through the decoder, so showDecoded can tell which fetcher it
        // came from.
        const quint64 generation = ++m_fetchGeneration;
        // The size is set and the decoder started before the fetcher, whose first image may come
        // right away.
        m_decoder->setTargetSize(size() * devicePixelRatioF());
        m_decoder->start();
        connect(m_imageLoader.get(), &ImageLoader::imageLoadFailed, this,
                [] { QLOG_DEBUG() << "LoadImage failed...."; });
        // Straight from the fetcher's thread to the decoder: images never queue up
        // for this thread, however fast the receiver sends them.
        PreviewDecoder *decoder = m_decoder.get();
        connect(
            m_imageLoader.get(), &ImageLoader::imageLoadSuccess, this,
            [decoder, generation](const QByteArray &data) { decoder->submit(data, generation); },
            Qt::DirectConnection);
        m_imageLoader->start();
    }
    if (!m_eventHelper) {
        m_eventHelper = std::make_unique<desktop_eventhelper>(ip);
        m_eventHelper->start();
    }
    m_toolbar->setMode(m_boardMode ? desktop_preview_toolbar::ModeBoardButton : desktop_preview_toolbar::ModeNoButton);
    ui->stackedWidget->setCurrentWidget(ui->page_preview);
    // Without this attribute Qt delivers no touch events to the widget, and event() would have
    // none to forward.
    setAttribute(Qt::WA_AcceptTouchEvents);
    if (m_mainWindow)
        m_mainWindow->hide();
}

void desktop_preview_tv_and_board::stopPreview()
{
    // The workers are asked to stop and go once they have ended (the input sender may
    // still be connecting); only the program's end waits for them.
    if (m_imageLoader) {
        // release() empties the pointer at once, so isPreviewing() is false and a new preview can
        // start while the old worker is still ending.
        m_retiring.retire(m_imageLoader.release(), this);
        // An image the old fetcher delivers from now on carries an outdated number; those already
        // waiting in the decoder are cleared next.
        ++m_fetchGeneration;
        m_decoder->clear();
    }
    if (m_eventHelper)
        m_retiring.retire(m_eventHelper.release(), this);
    if (m_shuttingDown)
        m_retiring.finishAll();
    ui->lbPreview->setText(tr("Loading..."));
}

void desktop_preview_tv_and_board::shutdown()
{
    // Set before stopPreview, which then waits for the retiring workers.
    m_shuttingDown = true;
    stopPreview();
    endPageDecodes();
}

void desktop_preview_tv_and_board::endPageDecodes()
{
    // A page half decoded is dropped: the program's end does not wait for it.
    m_pageDecoder->stop();
}

void desktop_preview_tv_and_board::showMainWindow()
{
    // The main window stays hidden while the program ends; otherwise closing the preview would
    // open it again.
    if (m_shuttingDown || QCoreApplication::closingDown() || !m_mainWindow)
        return;
    m_mainWindow->showNormal();
}

void desktop_preview_tv_and_board::closePreview()
{
    stopPreview();
    hide();
    showMainWindow();
}

void desktop_preview_tv_and_board::showDecoded()
{
    QImage image;
    quint64 generation = 0;
    // There may be nothing left to take, for example when stopPreview cleared the decoder after
    // this call had been queued.
    if (!m_decoder->take(&image, &generation))
        return;
    // Images of a stopped fetcher are old news.
    if (!m_imageLoader || generation != m_fetchGeneration)
        return;
    ui->lbPreview->setPixmap(QPixmap::fromImage(std::move(image)));
}

bool desktop_preview_tv_and_board::event(QEvent *event)
{
    if (isTouch(event->type())) {
        // The platform may also send mouse events made from the same touch. They are ignored until
        // kIgnoreMouseMs after the last touch event, or the receiver would get one gesture twice.
        // Each touch event starts the wait anew.
        m_ignoreMouse = true;
        m_ignoreTimer->stop();
        m_ignoreTimer->start(kIgnoreMouseMs);
        if (m_eventHelper)
            m_eventHelper->writeTouchEvent(this, event);
        // Accepting the event keeps the updates and the end of the touch coming to this widget.
        return true;
    }
    return QWidget::event(event);
}

void desktop_preview_tv_and_board::mousePressEvent(QMouseEvent *event)
{
    if (m_eventHelper && !m_ignoreMouse)
        m_eventHelper->writeMousePressMessage(this, event);
}

void desktop_preview_tv_and_board::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_eventHelper && !m_ignoreMouse)
        m_eventHelper->writeMouseReleaseMessage(this, event);
}

void desktop_preview_tv_and_board::mouseMoveEvent(QMouseEvent *event)
{
    if (m_eventHelper && !m_ignoreMouse)
        m_eventHelper->writeMouseMoveMessage(this, event);
}

void desktop_preview_tv_and_board::resetIgnoreMouse()
{
    QLOG_DEBUG() << "desktop_preview_tv_and_board::resetIgnoreMouse";
    // The timer repeats by default, so it is stopped here after its first time-out.
    m_ignoreTimer->stop();
    m_ignoreMouse = false;
}

bool desktop_preview_tv_and_board::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    const QEvent::Type type = event->type();
    // How long the button was held comes from the events' own times: a press handled late,
    // or one whose repaint took long, is no longer a hold.
    if (widget && type == QEvent::MouseButtonRelease) {
        // The filter runs before the button handles the release and emits clicked(), so the time
        // is in place when showToolBar reads it.
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton)
            m_releaseTime = quint32(mouse->timestamp());
    }
    if (widget && (type == QEvent::MouseButtonPress || type == QEvent::MouseMove)) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Only the left button held alone starts or continues a drag.
        if (mouse->buttons() == Qt::LeftButton) {
            if (type == QEvent::MouseButtonPress) {
                // The offset between pointer and button stays fixed during a drag. With the button
                // at y = 200 and a press at 500 the offset is 300; moving to 530 puts the button
                // at 230, a distance of 30.
                m_pressOffset = mouse->globalPos() - widget->pos();
                m_pressTime = quint32(mouse->timestamp());
                // Until a release is seen, the hold counts as having no length.
                m_releaseTime = m_pressTime;
                m_startY = widget->y();
                m_moveDistance = 0;
            } else {
                const int newY = mouse->globalPos().y() - m_pressOffset.y();
                // Only y changes, so the button keeps its horizontal place.
                widget->move(widget->x(), newY);
                m_moveDistance = mouse->globalPos().y() - m_startY - m_pressOffset.y();
                QLOG_DEBUG() << "mButtonMoveDistance:" << m_moveDistance;
            }
        }
    }
    // The base class returns false, so the button still gets the event and can emit clicked().
    return QObject::eventFilter(watched, event);
}

void desktop_preview_tv_and_board::showToolBar()
{
    // A click also follows a long hold or a drag of the button; neither is meant to open the
    // toolbar. The distance is negative for a drag upwards, hence the absolute value below.
    if (platform::ticksSince(m_pressTime, m_releaseTime) > kClickMaxMs)
        return;
    if (qAbs(m_moveDistance) > kClickMaxDrag)
        return;
    // The end points are set again because a resize may have moved them since the last run.
    m_showAnimation->setStartValue(m_hiddenPos);
    m_showAnimation->setEndValue(m_shownPos);
    m_showAnimation->start();
    m_toolbar->show();
    m_floatingButton->hide();
}

void desktop_preview_tv_and_board::hideToolBar()
{
    // Sliding out only parks the toolbar beyond the right edge; it is not hidden. When the slide
    // ends, showRightMenu brings the arrow button back.
    m_hideAnimation->setStartValue(m_shownPos);
    m_hideAnimation->setEndValue(m_hiddenPos);
    m_hideAnimation->start();
}

void desktop_preview_tv_and_board::showRightMenu()
{
    m_floatingButton->show();
}

void desktop_preview_tv_and_board::hideRightMenu()
{
    m_floatingButton->hide();
}

void desktop_preview_tv_and_board::onMenuClicked(int hint)
{
    QLOG_DEBUG() << "Menu clicked " << hint;
    switch (hint) {
    case desktop_preview_toolbar::Back:
        // The key is dropped when no input sender runs, as on the board view after stopPreview.
        if (m_eventHelper)
            m_eventHelper->writeKeyMessage(4);
        break;
    case desktop_preview_toolbar::Home:
        if (m_eventHelper)
            m_eventHelper->writeKeyMessage(3);
        break;
    case desktop_preview_toolbar::BoardPage:
        // The toolbar now offers the way back to the live picture. The preview workers stop here,
        // as the page list comes through m_http and needs neither of them.
        m_toolbar->setMode(desktop_preview_toolbar::ModeMirrorButton);
        ui->stackedWidget->setCurrentWidget(ui->page_board);
        stopPreview();
        loadPages();
        break;
    case desktop_preview_toolbar::Close:
        hideToolBar();
        break;
    case desktop_preview_toolbar::Mirror:
        m_toolbar->setMode(desktop_preview_toolbar::ModeBoardButton);
        ui->stackedWidget->setCurrentWidget(ui->page_preview);
        // Reuses the address of the last start. startPreview also sets the toolbar's mode, so its
        // choice by m_boardMode is the one that stays.
        startPreview(m_ip);
        break;
    default:
        break;
    }
}

void desktop_preview_tv_and_board::resizeEvent(QResizeEvent *event)
{
    QLOG_DEBUG() << "Resize event..." << event;
    const int W = width(), H = height();
    // The positions depend on the window's size, so they are worked out again first. Each resize
    // closes the toolbar and puts the arrow button back in the middle of the right edge, undoing
    // an earlier drag.
    computeToolbarPositions();
    m_toolbar->move(m_shownPos);
    m_toolbar->hide();
    m_floatingButton->move(W - m_floatingButton->width(), H / 2 - m_floatingButton->height() / 2);
    m_floatingButton->show();
    ui->stackedWidget->resize(W, H);
    ui->lbPreview->resize(W, H);
    ui->lbLoadPages->resize(W, H);
    m_decoder->setTargetSize(size() * devicePixelRatioF());
    // The enlarged page is a background brush scaled to the window, which does not follow a resize
    // by itself.
    if (ui->stackedWidget->currentWidget() == ui->page_image)
        updateImage(m_pageImage);
    QWidget::resizeEvent(event);
}

void desktop_preview_tv_and_board::closeEvent(QCloseEvent *event)
{
    stopPreview();
    hide();
    showMainWindow();
    // Ignoring the event keeps the window object in its hidden state, ready for another preview.
    event->ignore();
}

// --- board pages -------------------------------------------------------------

QString desktop_preview_tv_and_board::boardBaseFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Telvano");
}

QString desktop_preview_tv_and_board::plainFileName(const QString &name)
{
    // A name is refused as a whole, never repaired: "a/b", ".." and names with control characters
    // give an empty string, which savePages counts as a failed page.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return QString();
    }
    return name;
}

QString desktop_preview_tv_and_board::savedPageName(const QString &name)
{
    // Extensions of images saved as anything but JPEG; others are part of the name.
    static const QStringList kOtherImages{"png", "bmp", "gif", "webp", "tif", "tiff", "ico", "ppm", "pgm", "pbm"};
    const QString plain = plainFileName(name);
    if (plain.isEmpty())
        return plain;
    // A dot in first place starts no extension. "page.png" becomes "page.jpg", "a.JPEG" stays,
    // "notes.v2" becomes "notes.v2.jpg" and ".png" becomes ".png.jpg".
    const int dot = plain.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? plain.mid(dot + 1).toLower() : QString();
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return plain;
    const QString stem = kOtherImages.contains(extension) ? plain.left(dot) : plain;
    return stem + QStringLiteral(".jpg");
}

QString desktop_preview_tv_and_board::freePath(const QString &folder, const QString &name)
{
    const QString first = folder + QLatin1Char('/') + name;
    if (!QFileInfo::exists(first))
        return first;
    // The number goes before the extension: when "a.jpg" exists, "a (1).jpg" is tried next, then
    // "a (2).jpg".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    for (int n = 1;; ++n) {
        const QString candidate = folder + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(n) + extension;
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

bool desktop_preview_tv_and_board::acceptedPageUrl(const QString &text) const
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    // QHostAddress takes only a literal address, so a host name gives a null one and is refused
    // without a lookup. An IPv4 address written in its IPv6-mapped form still matches the
    // receiver's.
    const QHostAddress host(url.host());
    return !host.isNull() && host.isEqual(QHostAddress(m_ip), QHostAddress::ConvertV4MappedToIPv4);
}

void desktop_preview_tv_and_board::clearLayout(QLayout *layout)
{
    // Deleting a layout item does not delete its widget, so the widget is deleted separately. The
    // status label belongs to the form and survives, because loadPages puts it back. For a nested
    // layout the item is the layout itself, so it is emptied before it is deleted.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            QLOG_DEBUG() << " " << widget;
            if (widget != ui->lbLoadPages)
                delete widget;
        }
        if (QLayout *inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

void desktop_preview_tv_and_board::loadPages()
{
    clearLayout(ui->pageGridLayout);
    // Back into the grid, so that the status shows in the middle of the page.
    ui->pageGridLayout->addWidget(ui->lbLoadPages, 0, 0, 1, 2);
    ui->lbLoadPages->setVisible(true);
    ui->lbLoadPages->setText(tr("Loading..."));
    ui->pageGridLayout->update();
    m_pageItems.clear();
    // The thumbnails went with the grid, and their loads with them.
    m_waitingLoads.clear();
    m_loading.clear();
    // A list request still pending is replaced, so pressing refresh twice fills the grid once.
    m_http->get(QStringLiteral("http://") + m_ip + QStringLiteral(":8000/getPages"));
}

void desktop_preview_tv_and_board::getPagesSuccess(QByteArray data)
{
    QLOG_DEBUG() << "Load pages success: " << data.left(4096);
    // Cleared before parsing, so a bad answer leaves no addresses of the previous list.
    m_pageUrls.clear();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    const QJsonValue pages = document.object().value(QStringLiteral("board_pages"));
    // A missing key gives an undefined value, which is not an array, so it fails here like broken
    // JSON or a root that is no object.
    if (error.error != QJsonParseError::NoError || !document.isObject() || !pages.isArray()) {
        ui->lbLoadPages->setText(tr("Load failed!"));
        return;
    }
    const QJsonArray list = pages.toArray();
    if (list.size() > kMaxPages) {
        QLOG_INFO() << "Board pages: the receiver lists" << list.size() << "pages, the first" << kMaxPages
                    << "are shown";
    }
    for (const QJsonValue &element : list) {
        // The limit counts accepted addresses; refused entries do not use it up.
        if (m_pageUrls.size() >= kMaxPages)
            break;
        const QString url = element.toObject().value(QStringLiteral("board_page_url")).toString();
        if (!acceptedPageUrl(url)) {
            QLOG_DEBUG() << "Board page refused (not http(s) from the receiver):" << url;
            continue;
        }
        m_pageUrls.append(url);
        QLOG_DEBUG() << url;
    }
    // Entries that were all refused are a failure; a list that is really empty gets the hint to
    // open the board instead.
    if (m_pageUrls.isEmpty() && !list.isEmpty()) {
        ui->lbLoadPages->setText(tr("Load failed!"));
        return;
    }

    if (m_pageUrls.isEmpty()) {
        ui->lbLoadPages->setVisible(true);
        ui->lbLoadPages->setText(tr("Please open telvano board."));
    } else {
        ui->lbLoadPages->hide();
    }
    const int count = m_pageUrls.size();
    // Two columns, rounded up: 5 pages give 3 rows, and in the last one index 5 ends the inner
    // loop, leaving the right cell empty.
    const int rows = count / 2 + (count % 2);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 2; ++c) {
            const int i = 2 * r + c;
            if (i >= count)
                break;
            auto *item = new desktop_preview_image_item();
            connect(item, SIGNAL(onClicked()), this, SLOT(onPageClicked()));
            connect(item, &desktop_preview_image_item::loadEnded, this, &desktop_preview_tv_and_board::pageLoadEnded);
            connect(item, &desktop_preview_image_item::reloadWanted, this,
                    &desktop_preview_tv_and_board::pageReloadWanted);
            item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            item->setMinimumHeight(200);
            item->setCheckBoxVisible(false);
            // Set before any load starts, or the item would create a decoder of its own.
            item->setDecoder(m_pageDecoder.get());
            ui->pageGridLayout->addWidget(item, r, c);
            // Only stores the address: setUrl would load at once and pass by the limit that
            // queuePageLoad keeps.
            item->setPageUrl(m_pageUrls.at(i));
            m_pageItems.append(item);
            queuePageLoad(item);
        }
    }
}

void desktop_preview_tv_and_board::queuePageLoad(desktop_preview_image_item *item)
{
    // An item waits at most once, however often it asks for a reload.
    if (!m_waitingLoads.contains(item))
        m_waitingLoads.append(item);
    startPageLoads();
}

void desktop_preview_tv_and_board::startPageLoads()
{
    // Fills the free slots in the order of asking. It runs after each addition and after each
    // ended load, so the queue keeps moving without a timer.
    while (m_loading.size() < kMaxPageLoads && !m_waitingLoads.isEmpty()) {
        desktop_preview_image_item *item = m_waitingLoads.takeFirst();
        // The entry is null when its thumbnail was deleted while waiting; it takes no slot.
        if (!item)
            continue;
        // A thumbnail loading already gives up that load for this one: still one slot.
        m_loading.insert(item);
        item->load();
    }
}

void desktop_preview_tv_and_board::pageLoadEnded()
{
    // Only loads this grid started count (a thumbnail of an older grid is gone by now).
    m_loading.remove(static_cast<desktop_preview_image_item *>(sender()));
    // The load that ended has freed a slot for the next one waiting.
    startPageLoads();
}

void desktop_preview_tv_and_board::pageReloadWanted()
{
    if (auto *item = qobject_cast<desktop_preview_image_item *>(sender()))
        queuePageLoad(item);
}

void desktop_preview_tv_and_board::getPagesFailed()
{
    QLOG_DEBUG() << "Load pages failed: ";
    ui->lbLoadPages->setText(tr("Load failed!"));
}

void desktop_preview_tv_and_board::onPageClicked()
{
    auto *item = qobject_cast<desktop_preview_image_item *>(sender());
    if (!item)
        return;
    ui->stackedWidget->setCurrentWidget(ui->page_image);
    // The thumbnail at once, the page at the window's size when it has come again.
    m_pageImage = item->pixmap();
    updateImage(m_pageImage);
    m_pageViewUrl = item->url();
    // A decode of the page opened before must not replace this one.
    m_pageDecoder->cancel(std::exchange(m_pageViewTicket, 0));
    // Without a thumbnail nothing is fetched, and the view keeps its plain background.
    if (!m_pageImage.isNull())
        m_pageViewHttp->get(m_pageViewUrl);
    QLOG_DEBUG() << "onPageClicked: " << item;
}

void desktop_preview_tv_and_board::pageViewLoaded(QByteArray data)
{
    // The user may have closed the view during the download. The callback below checks again,
    // because the decode takes time too.
    if (ui->stackedWidget->currentWidget() != ui->page_image)
        return;
    m_pageDecoder->cancel(m_pageViewTicket);
    m_pageViewTicket = m_pageDecoder->submit(data, size() * devicePixelRatioF(), this,
                                             [this](const PageDecoder::Result &result) {
                                                 m_pageViewTicket = 0;
                                                 if (result.image.isNull() ||
                                                     ui->stackedWidget->currentWidget() != ui->page_image)
                                                     return;
                                                 m_pageImage = QPixmap::fromImage(result.image);
                                                 updateImage(m_pageImage);
                                             });
}

void desktop_preview_tv_and_board::updateImage(QPixmap mp)
{
    // Starts from the window's own palette, so a null pixmap clears the page shown before. The
    // picture is stretched to the window without keeping its proportions.
    QPalette pal = palette();
    if (!mp.isNull() && width() > 0 && height() > 0)
        pal.setBrush(QPalette::All, QPalette::Window,
                     QBrush(mp.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    ui->page_image->setPalette(pal);
}

void desktop_preview_tv_and_board::onImagePreviewClose()
{
    // The view changes first, then the download and the decode for it are dropped and the large
    // pixmap is released.
    ui->stackedWidget->setCurrentWidget(ui->page_board);
    m_pageViewHttp->cancel(); // nothing more to show it on
    m_pageDecoder->cancel(std::exchange(m_pageViewTicket, 0));
    m_pageImage = QPixmap();
}

void desktop_preview_tv_and_board::downloadPages()
{
    QList<desktop_preview_image_item *> checked;
    bool anyVisible = false;
    for (desktop_preview_image_item *item : qAsConst(m_pageItems)) {
        if (item->isCheckBoxVisible())
            anyVisible = true;
        if (item->isChecked())
            checked.append(item);
    }
    // The button works in two steps: the first press only shows the check boxes, and the next one
    // saves what is checked and hides them again.
    if (!checked.isEmpty() && anyVisible)
        savePages(checked);
    // Goes through m_pageItems anew and not through the checked list: events handled during the
    // save may have rebuilt the grid. Each change of visibility also clears the checks.
    for (desktop_preview_image_item *item : qAsConst(m_pageItems))
        item->setCheckBoxVisible(!anyVisible);
    ui->pageGridLayout->update();
}

void desktop_preview_tv_and_board::reportSaveProblem(const QString &text)
{
    QLOG_DEBUG() << "Saving board pages:" << text;
    showTextBox(text);
}

bool desktop_preview_tv_and_board::savePage(const QString &url, const QString &path)
{
    // A separate request for each page, with the default body limit of 32 MiB and not the smaller
    // one of the page list.
    desktop_preview_httputil http;
    // The local loop turns download and decode into one call that returns a result. The callbacks
    // refer to local variables, so they are bound to this loop and end with it.
    QEventLoop wait;
    bool saved = false;
    quint64 ticket = 0;
    connect(&http, &desktop_preview_httputil::onSuccess, &wait, [&](const QByteArray &data) {
        ticket = m_pageDecoder->submit(data, QSize(), &wait, [&](const PageDecoder::Result &result) {
            ticket = 0;
            saved = result.saved;
            wait.quit();
        }, path);
    });
    // A failed download ends the loop with saved still false.
    connect(&http, &desktop_preview_httputil::onFailed, &wait, &QEventLoop::quit);
    http.get(url);
    // The progress dialog is modal: while the page comes, only it answers the user.
    wait.exec();
    // The loop also ends when the program does: a page still decoding is dropped.
    m_pageDecoder->cancel(ticket);
    return saved;
}

void desktop_preview_tv_and_board::savePages(const QList<desktop_preview_image_item *> &checked)
{
    QLOG_DEBUG() << "Download files..." << checked.size();
    const QString base = boardBaseFolder();
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(base)) {
        reportSaveProblem(tr("The folder %1 could not be created.").arg(base));
        return;
    }
    // A new folder every time: a second save within the same second gets " (1)".
    const QString name = QStringLiteral("TelvanoBoard_") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    QString target;
    for (int n = 0; n < kMaxFolderAttempts && target.isEmpty(); ++n) {
        const QString candidate = base + QLatin1Char('/') + name + (n ? QStringLiteral(" (%1)").arg(n) : QString());
        if (QFileInfo::exists(candidate))
            continue;
        // The name was free, so a failure here has another cause and further names are not tried.
        if (!QDir().mkdir(candidate))
            break;
        target = candidate;
    }
    if (target.isEmpty()) {
        reportSaveProblem(tr("The folder %1 could not be created.").arg(base + QLatin1Char('/') + name));
        return;
    }
    m_lastSaveFolder = target;

    QProgressDialog dialog(this);
    dialog.setWindowIcon(QIcon(QStringLiteral(":/res/res/icon.png")));
    dialog.setWindowTitle(tr("Telvano"));
    dialog.setLabelText(tr("processing..."));
    dialog.setRange(0, checked.size());
    dialog.setModal(true);
    dialog.setCancelButtonText(tr("cancel"));
    dialog.show();

    // Events run between pages: a page list that arrives meanwhile rebuilds the grid.
    QList<QPointer<desktop_preview_image_item>> pages;
    // Guarded pointers, because deleted thumbnails would leave the plain ones in the checked list
    // dangling.
    for (desktop_preview_image_item *item : checked)
        pages.append(item);
    int failed = 0;
    for (int i = 0; i < pages.size(); ++i) {
        dialog.setValue(i);
        // Lets the dialog repaint and notice its cancel button before the pause below blocks this
        // thread.
        QCoreApplication::processEvents();
        // Pages not yet tried are not counted as failed, and those already saved stay in the
        // folder.
        if (dialog.wasCanceled())
            break;
        platform::sleepMs(kSavePauseMs);
        desktop_preview_image_item *item = pages.at(i);
        // The thumbnail went with a rebuilt grid and its address with it, so the page counts as
        // failed.
        if (!item) {
            ++failed;
            continue;
        }
        const QString file = savedPageName(item->fileName());
        if (file.isEmpty()) {
            ++failed;
            continue;
        }
        // One page in memory at a time, at its own size, and never on this thread.
        if (!savePage(item->url(), freePath(target, file)))
            ++failed;
    }
    // Without a folder window the user would not know where the pages are.
    platform::process().openAndReport(QStringLiteral("open"), target, this, [this, target](bool opened) {
        if (!opened)
            reportSaveProblem(tr("The pages were saved in %1; the folder could not be opened.")
                                  .arg(QDir::toNativeSeparators(target)));
    });
    dialog.close();
    // The total is the number of checked pages, even after a cancel: one failure out of 5 checked
    // reads "1 of 5".
    if (failed > 0)
        reportSaveProblem(tr("%1 of %2 pages could not be saved.").arg(failed).arg(checked.size()));
}
