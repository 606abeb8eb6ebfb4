// The two windows under the bar: the menu of session actions and the grid
// of desktop resources to switch to.
#pragma once

#include <QPointer>
#include <QScrollBar>
#include <QWidget>

#include <vector>

#include "TupalButton.h"

namespace kimbal {

class MenuListWidget : public QWidget {
public:
    explicit MenuListWidget(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

class ResourceWidget : public QWidget {
    Q_OBJECT
public:
    ResourceWidget();
    ~ResourceWidget() override;

    std::vector<TupalBarButton*>& entries() { return entries_; }
    QScrollBar* scrollBar();
    QScrollBar* existingScrollBar() const { return scroll_; }
    int scrollValue() const { return scrollValue_; }
    void setScrollValue(int value) { scrollValue_ = value; }
    // Moves every tile up by delta, hiding those outside the window.
    void scrollResourceEntries(int delta);

signals:
    void resourceWidgetClose();

public slots:
    void listOnePageRc(int value);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::vector<TupalBarButton*> entries_;
    QPointer<QScrollBar> scroll_;
    int scrollValue_ = 0;
    int wheel_ = 0;
};

}  // namespace kimbal
