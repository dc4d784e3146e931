// A key combination that works anywhere in the desktop session: while it is
// registered, pressing it emits activated(), even when the program has no focus.
#pragma once

#include <QKeySequence>
#include <QObject>

#include <memory>

class GlobalShortcutPrivate;

class GlobalShortcut : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled)
    Q_PROPERTY(QKeySequence shortcut READ shortcut WRITE setShortcut)

public:
    explicit GlobalShortcut(QObject *parent = nullptr);
    explicit GlobalShortcut(const QKeySequence &shortcut, QObject *parent = nullptr);
    ~GlobalShortcut() override;

    // Gives up the current combination and takes the first key of the new
    // sequence; false when it cannot be had (unknown key, held elsewhere).
    bool setShortcut(const QKeySequence &shortcut);
    // The combination asked for last, registered or not.
    QKeySequence shortcut() const;
    bool isEnabled() const;

public slots:
    // Disabled, the combination stays taken but activated() is not emitted.
    void setEnabled(bool enabled = true);
    void setDisabled(bool disabled = true);

signals:
    void activated();

private:
    friend class GlobalShortcutPrivate;
    std::unique_ptr<GlobalShortcutPrivate> d;
};
