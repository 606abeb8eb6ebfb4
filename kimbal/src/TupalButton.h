// The bar's two small widgets: a push button drawn by a normal and a hover
// style sheet that brings its own tooltip window (and, on resource tiles, a
// name label and a badge), and a label that shows its text elided and
// scrolls it while the cursor is over it.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

class QTimer;

namespace kimbal {

// Makes the bar's pictures (":/png/nvabarres/...") available; idempotent.
void InitBarResources();

// Off while the menu or the resource window is open: buttons other than
// tiles and menu entries show no tooltip then.
extern bool tooltipsEnabled;

// Frameless and past the window manager: tooltips, menus and dialogs.
constexpr Qt::WindowFlags kBypassFlags = Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint;

class TupalLabel : public QLabel {
    Q_OBJECT
    // An elided text that scrolls through its whole text under the pointer.
    Q_PROPERTY(bool scrollsWholeText READ scrollsWholeText)
public:
    TupalLabel(const QString& text, QWidget* parent);
    ~TupalLabel() override;

    void setId(int id) { id_ = id; }
    int id() const { return id_; }
    void setElideWidth(int width) { elideWidth_ = width; }
    void setClickable(bool clickable) { clickable_ = clickable; }
    // Set by the owner when the text is wider than the label.
    void setScrollFlag(bool scroll) { scroll_ = scroll; }
    int scrollIndex() const { return scrollIndex_; }
    bool scrolling() const;
    bool scrollsWholeText() const { return scroll_; }

signals:
    void clicked();

public slots:
    void textScrollSlot();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QTimer* scrollTimer_ = nullptr;
    QString fullText_;
    int id_ = 0;
    int elideWidth_ = 100;
    int scrollIndex_ = 0;
    bool clickable_ = false;
    bool scroll_ = false;
};

class TupalBarButton : public QPushButton {
    Q_OBJECT
public:
    enum Kind { kPlain = 0, kResourceTile = 2, kMenuEntry = 3 };

    TupalBarButton(const QString& text, QWidget* parent);
    ~TupalBarButton() override;

    void setNormalStyle(const QString& style);
    void setHoverStyle(const QString& style);
    const QString& normalStyle() const { return normalStyle_; }
    const QString& hoverStyle() const { return hoverStyle_; }

    void setTipText(const QString& text, int dx, int dy);
    void setLevelTipText(const QString& text, int dx, int dy, int level);
    QLabel* tipWindow() const { return tip_; }

    void setRcText(const QString& text, QWidget* parent);
    void showRcText();
    void hideRcText();
    void setBadgeText(const QString& text, QWidget* parent);
    void showBadge();
    void hideBadge();
    TupalLabel* badge() const { return badge_; }
    QLabel* rcText() const { return rcText_; }

    void setButtonKind(int kind) { kind_ = kind; }
    void setRcId(int id) { rcId_ = id; }
    int rcId() const { return rcId_; }
    // The hover look waits 500 ms, and only while *state is 2.
    void setStayMode(bool on, const int* watchedState) {
        stayMode_ = on;
        watched_ = watchedState;
    }

    void showHoverLook();
    void hideTipWindow();

public slots:
    void stayTimerSlot();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPoint tipPosition() const;
    // Entry steps after the stay wait: tile growth, hover look; whether a tooltip may show.
    bool hoverSteps();

    QString normalStyle_, hoverStyle_;
    QLabel* tip_ = nullptr;
    QLabel* rcText_ = nullptr;
    TupalLabel* badge_ = nullptr;
    int tipDx_ = 0, tipDy_ = 0;
    int kind_ = kPlain;
    QTimer* stayTimer_ = nullptr;
    int rcId_ = -1;
    bool stayMode_ = false;
    const int* watched_ = nullptr;
};

}  // namespace kimbal
