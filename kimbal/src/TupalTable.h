// The tables of the bar's dialogs: a view that tints the row under the
// pointer (and, in the USB table, shows a cell's whole text in a tip), the
// single-choice model of the snapshot table, and the USB table's rows and
// the map and unmap orders read back from its check boxes, and the snapshot
// table's rows and the one snapshot chosen in it.
#pragma once

#include <QStandardItemModel>
#include <QTableView>
#include <QVector>

#include <vector>

#include "SnapshotRestore.h"
#include "UsbDeviceList.h"

class QLabel;

namespace kimbal {

class TupalTableView : public QTableView {
public:
    enum { kUsbTable = 1, kSnapshotTable = 2 };
    TupalTableView(QWidget* dialog, int tableKind);

    void setTipBase(QPoint base) { tipBase_ = base; }
    int hoverRow() const { return hoverRow_; }
    QLabel* tipLabel() const { return tip_; }
    void resetHover();
    // Sizes the shown columns: each at least its width in `widths`, a titled
    // one grown to its title and a column to its longest value. The room a
    // column takes beyond its width comes from the columns that need less
    // than theirs (the spacers down to a few pixels); when the values do not
    // fit at all, the widest column gives way and its cells are elided.
    void fitColumns(const std::vector<int>& widths);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void paintRow(int row, const QColor& colour);
    // What a column's widest cell needs, by its delegate.
    int longestCell(int column) const;

    int hoverRow_ = -1;
    int kind_;
    QPoint tipBase_;
    QLabel* tip_ = nullptr;
};

// At most one row checked: checking a row unchecks the one before.
class TupalTableModel : public QStandardItemModel {
public:
    TupalTableModel(QObject* parent, int checkColumn);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    int lastCheckedRow() const { return lastRow_; }
    // Before a refill: no row checked.
    void resetChoice();

private:
    int checkColumn_;
    int lastRow_ = -1;
    QPersistentModelIndex lastIndex_;
    QMap<int, int> states_;
};

// The USB table of kind 15: created on `dialog` at (x, y), w x h.
TupalTableView* CreateUsbTable(QWidget* dialog, int x, int y, int w, int h);
// Refills it; `title` names the current desktop in the "Mapped To" column.
void FillUsbTable(TupalTableView* view, const std::vector<usbDeviceNode>& devices,
                  const QString& title);
// One record per row whose check box differs from the device's state:
// state 6 to map it, 7 to take it back.
std::vector<usbDeviceNode> UsbMapChanges(const TupalTableView* view);

// The snapshot table of kind 8: created on `dialog` at (x, y), w x h, with a
// single-choice model owned by the dialog.
TupalTableView* CreateSnatshotTable(QWidget* dialog, int x, int y, int w, int h);
// Refills it, every row unchecked; times are shown in local time.
void FillSnatshotTable(TupalTableView* view, const std::vector<snatshotNode>& snapshots);
// The snapid of the checked row; empty when none is checked or there is no table.
std::string CheckedSnatshotId(const TupalTableView* view);

}  // namespace kimbal
