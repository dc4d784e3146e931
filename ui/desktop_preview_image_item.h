// One board page in the page grid: a button that loads its image from the
// page URL by itself, paints it over its whole area, and carries a check box
// for picking the pages to save.
#pragma once

#include <QPixmap>
#include <QPushButton>
#include <QString>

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

    void setUrl(const QString &url);
    QString url() const { return m_url; }
    QPixmap pixmap() const { return m_image; }
    // The last "/"-separated part of the URL; empty when it ends with "/".
    QString fileName() const;
    bool isChecked() const;
    bool isCheckBoxVisible() const;
    void setCheckBoxVisible(bool visible);

signals:
    void onClicked();

public slots:
    void onPressed();
    void getPagesSuccess(QByteArray data);
    void getPagesFailed();
    void boxChecked(bool checked);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Ui::desktop_preview_image_item *ui;
    bool m_boxState = false;
    QPixmap m_image;
    QString m_url;
    desktop_preview_httputil *m_http = nullptr;
};
