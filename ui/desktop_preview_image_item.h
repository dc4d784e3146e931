// One board page in the page grid: a button that loads its image from the
// page URL by itself, paints it over its whole area, and carries a check box
// for picking the pages to save. It keeps the page only at the size it shows it
// (a receiver's page can be 8192 x 4608); whoever needs the page itself fetches
// it again.
#pragma once

#include "ui/page_decoder.h"

#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <memory>

namespace Ui {
class desktop_preview_image_item;
}
class desktop_preview_httputil;

class desktop_preview_image_item : public QPushButton
{
    Q_OBJECT
public:
    explicit desktop_preview_image_item(QWidget *parent = nullptr);
    ~desktop_preview_image_item() override;

    // Stores the URL and loads the page.
    void setUrl(const QString &url);
    // The two halves of setUrl, for a grid that bounds how many pages load at once.
    void setPageUrl(const QString &url) { m_url = url; }
    // A new load replaces one under way, which then reports nothing.
    void load();
    // Pages are decoded there (a grid shares one); without one the item has its own.
    void setDecoder(PageDecoder *decoder) { m_decoder = decoder; }
    QString url() const { return m_url; }
    QPixmap pixmap() const { return m_image; }
    // The last "/"-separated part of the URL; empty when it ends with "/".
    QString fileName() const;
    bool isChecked() const;
    bool isCheckBoxVisible() const;
    void setCheckBoxVisible(bool visible);

signals:
    void onClicked();
    // A load started by load() ended, whatever its outcome; once per load not replaced.
    void loadEnded();
    // The item grew past the picture it keeps: a new load would show it sharper.
    void reloadWanted();

public slots:
    void onPressed();
    void getPagesSuccess(QByteArray data);
    void getPagesFailed();
    void boxChecked(bool checked);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    PageDecoder *decoder();
    void decoded(const QImage &image, const QSize &original);

    Ui::desktop_preview_image_item *ui;
    bool m_boxState = false;
    QPixmap m_image;
    // m_image was decoded smaller than the page.
    bool m_reduced = false;
    bool m_reloadAsked = false;
    QString m_url;
    desktop_preview_httputil *m_http = nullptr;
    QPointer<PageDecoder> m_decoder;
    std::unique_ptr<PageDecoder> m_ownDecoder;
    quint64 m_decodeTicket = 0; // the decode of the current load, 0 when none
};
