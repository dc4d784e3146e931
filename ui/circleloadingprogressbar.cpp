/*
 * Builds a row of an animation label and a caption once, in the constructor; later calls to
 * setLoadingText replace the caption alone.
 */
#include "ui/circleloadingprogressbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>

CircleLoadingProgressBar::CircleLoadingProgressBar(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout;
    m_image = new QLabel;
    m_image->setObjectName(QStringLiteral("image"));
    // The label owns the movie, so both go together. The empty format name lets Qt detect the
    // image type from the data.
    auto *movie = new QMovie(QStringLiteral(":/res/loader.gif"), QByteArray(), m_image);
    m_image->setMovie(movie);
    // A missing animation has no frames: the label stays empty.
    if (movie->isValid())
        movie->start();
    m_caption = new QLabel;
    m_caption->setObjectName(QStringLiteral("caption"));
    m_caption->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: white"));
    m_caption->setText(tr("str_loading"));
    layout->addStretch(0);
    layout->addWidget(m_image, 0, Qt::AlignHCenter);
    layout->addWidget(m_caption, 0, Qt::AlignHCenter);
    layout->addStretch(0);
    // Installing the layout makes this widget the parent of both labels, which were created
    // without one.
    setLayout(layout);
}

CircleLoadingProgressBar::~CircleLoadingProgressBar() = default;

void CircleLoadingProgressBar::setLoadingText(const QString &text)
{
    m_caption->setText(text);
}
