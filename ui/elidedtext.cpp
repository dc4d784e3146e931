#include "ui/elidedtext.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QTextLayout>
#include <QTextOption>

namespace {

const char kFilterName[] = "elidedtext";

// Lives as the label's child and lays its text out again at every new size.
class LabelText : public QObject
{
public:
    explicit LabelText(QLabel *label) : QObject(label), m_label(label)
    {
        setObjectName(QLatin1String(kFilterName));
        label->installEventFilter(this);
    }

    void set(const QString &text, const QString &suffix, int lines)
    {
        m_text = text;
        m_suffix = suffix;
        m_lines = qMax(1, lines);
        refresh();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
            refresh();
        return false;
    }

private:
    void refresh()
    {
        const QFontMetrics metrics(m_label->font());
        // A pixel to spare: the label's own wrapping rounds its widths a little differently.
        const int room =
            m_label->contentsRect().width() - 2 * m_label->margin() - qMax(0, m_label->indent()) - 1;
        const int suffixWidth = metrics.horizontalAdvance(m_suffix);
        const QString shown = elidedtext::elided(m_text, m_label->font(), qMax(1, room - suffixWidth), m_lines);
        const QString full = shown + m_suffix;
        if (m_label->text() != full)
            m_label->setText(full);
    }

    QLabel *m_label;
    QString m_text;
    QString m_suffix;
    int m_lines = 1;
};

} // namespace

namespace elidedtext {

void show(QLabel *label, const QString &text, const QString &suffix, int lines)
{
    label->setTextFormat(Qt::PlainText);
    // The text is made to fit the width the layout gives; it must not ask for more.
    label->setMinimumWidth(1);
    label->setToolTip(plainToolTip(text + suffix));
    auto *filter = label->findChild<LabelText *>(QLatin1String(kFilterName), Qt::FindDirectChildrenOnly);
    if (!filter)
        filter = new LabelText(label);
    filter->set(text, suffix, lines);
}

QString elided(const QString &text, const QFont &font, int width, int lines)
{
    const QFontMetrics metrics(font);
    if (lines <= 1 || text.isEmpty())
        return metrics.elidedText(text, Qt::ElideRight, width);
    // Only as much as can show is laid out: a text of any length costs a few lines.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lastStart = 0;
    bool more = false;
    for (int n = 0; n < lines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lastStart = line.textStart();
        if (n == lines - 1)
            more = line.textStart() + line.textLength() < text.size();
    }
    layout.endLayout();
    if (!more)
        return text;
    return text.left(lastStart) + metrics.elidedText(text.mid(lastStart), Qt::ElideRight, width);
}

QString plainToolTip(const QString &text)
{
    // A tooltip guesses whether its text is markup; escaped and marked as markup it
    // shows exactly the characters it was given.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

} // namespace elidedtext
