/*
 * Builds the two tables pop dialogs use, USB devices and snapshots, on TupalTableView, and fills
 * and reads them. Narrow unnamed spacer columns sit between the valued ones, and hidden columns
 * keep what the readers need back: bus port and state for USB, the snapshot id for snapshots.
 * Create* sets up view and model once. Fill* rebuilds every row, resets hover and choice, and
 * refits the columns. CheckedSnatshotId and UsbMapChanges read the result. The snapshot model
 * allows one checked row at a time, the view tints the row under the pointer, and the USB view
 * floats a tip over names and places.
 */
#include "TupalTable.h"

#include <syslog.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>

#include "BarLog.h"

namespace kimbal {

namespace {

// The hovered row gets kTint, and a row it leaves goes back to kWhite.
const QColor kWhite(255, 255, 255);
const QColor kTint(232, 245, 252);

const char kUsbTableStyle[] =
    "QHeaderView::section{background: #ECECED;border:none;color: "
    "black;}QTableView::item:selected{background: #E8F5FC;color: #000000;}QTableView{background: "
    "#FFFFFF;border: 1px solid #CCCCCC;}QScrollBar{background:rgba(255,255,255,40%);width:4px;}"
    "QScrollBar::handle{background:#D8D8D8; border:2px solid transparent; "
    "border-radius:5px;}QScrollBar::sub-line{height:0px;}QScrollBar::add-line{height:0px;}"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical{background: "
    "#ECECED;}QTableView::indicator:checked{image: "
    "url(:/png/nvabarres/check.png);}QTableView::indicator:unchecked{image: "
    "url(:/png/nvabarres/uncheck.png);}";

const char kSnapshotTableStyle[] =
    "QHeaderView::section{background: #ECECED;border:none;font-size:14px;color: "
    "black;}QTableView::item:selected{background: #E8F5FC;color: #000000;}QTableView{background: "
    "#FFFFFF;;border: 1px solid #CCCCCC;}QScrollBar{background:rgba(255,255,255,40%);width:4px;}"
    "QScrollBar::handle{background:#D8D8D8; border:2px solid "
    "transparent;border-radius:5px;}QScrollBar::sub-line{height:0px;}QScrollBar::add-line{height:"
    "0px;}QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical{background: "
    "#ECECED;}QTableView::indicator:checked{image: "
    "url(:/png/nvabarres/check.png);}QTableView::indicator:unchecked{image: "
    "url(:/png/nvabarres/uncheck.png);}";

// The tables belong to the pop dialog and share its translation context.
struct PopTexts {
    // The same context as the dialog, so the headers marked with "TupalPopDialog" translate here.
    Q_DECLARE_TR_FUNCTIONS(TupalPopDialog)
};

// USB columns: 1 is the map check, 3 the name, 5 the ids and 7 the place. 8 and 9 are hidden bus
// and state data. The even columns between are spacers.
enum { kColMap = 1, kColName = 3, kColIds = 5, kColPlace = 7, kColBus = 8, kColState = 9 };
// Snapshot columns: 1 is the check, 3 the name and 5 the time. 8 is the hidden snapshot id.
enum { kColSelect = 1, kColBackup = 3, kColTime = 5, kColSnapId = 8 };

// The widths of the shown columns, spacers included.
const std::vector<int> kUsbWidths = {5, 43, 8, 178, 8, 90, 8, 150};
// Both lists cover only the first eight columns. The hidden columns past them get no width from
// fitColumns.
const std::vector<int> kSnapshotWidths = {5, 43, 8, 156, 100, 146, 8, 118};
// What a spacer column keeps when its room goes to a value.
constexpr int kLeastSpacer = 8;

}  // namespace

// The tip belongs to the USB table only. It is a child of the dialog rather than of the view, so
// it is not clipped at the view's edges, and it stays hidden until a move over a name or place
// shows it.
TupalTableView::TupalTableView(QWidget* dialog, int tableKind)
    : QTableView(dialog), kind_(tableKind) {
    if (kind_ == kUsbTable) {
        tip_ = new QLabel(dialog);
        tip_->setStyleSheet("background:#F2F5F6;color:#888888;border: 1px solid #D8DEE1;");
        tip_->setFixedHeight(24);
        tip_->setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        tip_->setTextFormat(Qt::PlainText);
        tip_->hide();
    }
}

// Ignores -1 and rows past the end, so callers may pass hoverRow_ with no check. Every column of
// the row gets the colour.
void TupalTableView::paintRow(int row, const QColor& colour) {
    QAbstractItemModel* m = model();
    if (m == nullptr || row < 0 || row >= m->rowCount()) {
        return;
    }
    for (int c = 0; c < m->columnCount(); ++c) {
        m->setData(m->index(row, c), colour, Qt::BackgroundRole);
    }
}

// Forgets the row without repainting it: callers paint it white first where that matters.
void TupalTableView::resetHover() {
    hoverRow_ = -1;
    if (tip_ != nullptr) {
        tip_->hide();
    }
}

// Mouse tracking set in SetUpTable makes this run without a pressed button. The tip is placed at
// tipBase_ plus the cell's position in the viewport, 60 pixels lower.
void TupalTableView::mouseMoveEvent(QMouseEvent* event) {
    const QModelIndex at = indexAt(event->pos());
    if (at.isValid()) {
        if (tip_ != nullptr) {
            if (at.column() == kColName || at.column() == kColPlace) {
                tip_->setText(at.data(Qt::DisplayRole).toString());
                tip_->move(tipBase_.x() + columnViewportPosition(at.column()),
                           tipBase_.y() + rowViewportPosition(at.row()) + 60);
                tip_->adjustSize();
                tip_->show();
                tip_->raise();
            } else {
                tip_->hide();
            }
        }
        // The old row is whitened only when the pointer changes rows. The current row is tinted on
        // every move.
        if (hoverRow_ != at.row()) {
            paintRow(hoverRow_, kWhite);
        }
        paintRow(at.row(), kTint);
        hoverRow_ = at.row();
    } else {
        // Off every cell, for example below the last row: the tinted row is cleared and forgotten.
        paintRow(hoverRow_, kWhite);
        resetHover();
    }
    event->accept();
}

void TupalTableView::leaveEvent(QEvent* event) {
    paintRow(hoverRow_, kWhite);
    resetHover();
    event->accept();
}

// The widest delegate size hint among cells that have text or a check state. A column of only
// empty cells gives 0, which marks it as unfilled in fitColumns.
int TupalTableView::longestCell(int column) const {
    const QStyleOptionViewItem option = viewOptions();
    int longest = 0;
    for (int row = 0; row < model()->rowCount(rootIndex()); ++row) {
        const QModelIndex index = model()->index(row, column, rootIndex());
        if (!index.data(Qt::DisplayRole).toString().isEmpty() ||
            index.data(Qt::CheckStateRole).isValid()) {
            longest = std::max(longest, itemDelegate(index)->sizeHint(option, index).width());
        }
    }
    return longest;
}

// Starts each visible column at its configured width, never below its least, and then takes any
// excess from the columns with the most to spare. Example: USB widths sum to 490. In a view
// showing 470, over is 20; if the name column holds 178 against a least of 120, it is the most
// spare and drops to 158.
void TupalTableView::fitColumns(const std::vector<int>& widths) {
    QAbstractItemModel* m = model();
    if (m == nullptr) {
        return;
    }
    QHeaderView* header = horizontalHeader();
    // Model columns past the widths list are left at their current size.
    const int count = std::min(static_cast<int>(widths.size()), m->columnCount(rootIndex()));
    std::vector<int> least(static_cast<size_t>(count), 0);
    std::vector<int> sizes(static_cast<size_t>(count), 0);
    int lastFilled = -1;  // the last column with a title or a value
    for (int c = 0; c < count; ++c) {
        const auto at = static_cast<size_t>(c);
        if (isColumnHidden(c)) {
            continue;
        }
        const bool titled = !m->headerData(c, Qt::Horizontal).toString().isEmpty();
        const int cells = longestCell(c);
        // The least of a column is the widest of its header hint (if titled), its longest cell,
        // and min(width, 8). A 5-pixel spacer keeps 5, and a 100-pixel untitled one may shrink to
        // 8.
        least[at] = std::max(
            {titled ? header->sectionSizeHint(c) : 0, cells, std::min(widths[at], kLeastSpacer)});
        sizes[at] = std::max(widths[at], least[at]);
        // Untitled, empty columns after the last filled one are left out of the fit. For
        // snapshots, lastFilled is 5, so columns 6 and 7 keep their widths past it.
        if (titled || cells > 0) {
            lastFilled = c;
        }
    }
    // The width the view shows its columns in: a vertical scroll bar takes
    // its part when the rows are higher than the view.
    int shown = width() - 2 * frameWidth();
    const int headerHeight = std::max(header->minimumHeight(), header->sizeHint().height());
    int rowsHeight = 0;
    for (int r = 0; r < m->rowCount(rootIndex()); ++r) {
        rowsHeight += rowHeight(r);
    }
    // The total row height is compared with the room under the header. Rows of 40 in a view with
    // 200 pixels of room would show a scroll bar from the sixth row on.
    if (rowsHeight > height() - 2 * frameWidth() - headerHeight) {
        shown -= verticalScrollBar()->sizeHint().width();
    }
    // over starts at minus the room and ends as the excess of the filled columns over it. A
    // negative result means they fit and nothing shrinks.
    int over = -shown;
    for (int c = 0; c <= lastFilled; ++c) {
        over += sizes[static_cast<size_t>(c)];
    }
    // The room the values need, from the columns with the most to spare.
    while (over > 0) {
        size_t from = 0;
        int spare = 0;
        for (int c = 0; c <= lastFilled; ++c) {
            const auto at = static_cast<size_t>(c);
            if (sizes[at] - least[at] > spare) {
                spare = sizes[at] - least[at];
                from = at;
            }
        }
        if (spare == 0) {
            break;
        }
        const int taken = std::min(spare, over);
        sizes[from] -= taken;
        over -= taken;
    }
    // Every column is at its least and the values still do not fit, so the widest column alone
    // absorbs the rest, down to zero at most.
    if (over > 0 && lastFilled >= 0) {
        // Longer than the view holds: the widest column ends at its edge.
        const auto widest = std::max_element(sizes.begin(), sizes.begin() + lastFilled + 1);
        *widest -= std::min(over, *widest);
    }
    // Hidden columns keep whatever size they had.
    for (int c = 0; c < count; ++c) {
        if (!isColumnHidden(c)) {
            header->resizeSection(c, sizes[static_cast<size_t>(c)]);
        }
    }
}

TupalTableModel::TupalTableModel(QObject* parent, int checkColumn)
    : QStandardItemModel(parent), checkColumn_(checkColumn) {}

// Only the check column is user-checkable, and no cell is editable.
Qt::ItemFlags TupalTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    return index.column() == checkColumn_ ? f | Qt::ItemIsUserCheckable : f;
}

// The check column's state comes from states_, Unchecked by default, rather than from the items.
QVariant TupalTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return QVariant();
    }
    if (role == Qt::CheckStateRole && index.column() == checkColumn_) {
        return states_.value(index.row(), Qt::Unchecked);
    }
    return QStandardItemModel::data(index, role);
}

// The value is always stored in the items. For the check column, states_ and lastRow_ also keep
// one checked row. Example: with row 2 checked, checking row 4 unchecks row 2 in states_ and in
// its item, and lastRow_ becomes 4.
bool TupalTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid()) {
        return false;
    }
    QStandardItemModel::setData(index, value, role);
    if (role != Qt::CheckStateRole || index.column() != checkColumn_) {
        return true;
    }
    const int row = index.row();
    // Unchecking forgets the choice only when it is the remembered row.
    if (value.toInt() != Qt::Checked) {
        states_[row] = Qt::Unchecked;
        if (row == lastRow_) {
            lastRow_ = -1;
        }
        return true;
    }
    if (lastRow_ >= 0 && lastRow_ != row) {
        states_[lastRow_] = Qt::Unchecked;
        // lastIndex_ is persistent, so it goes invalid if its row is removed. Then only states_ is
        // cleared.
        if (lastIndex_.isValid()) {
            QStandardItemModel::setData(lastIndex_, Qt::Unchecked, Qt::CheckStateRole);
            // Signalled explicitly so that the view repaints the old row's check.
            emit dataChanged(lastIndex_, lastIndex_);
        }
    }
    states_[row] = Qt::Checked;
    lastRow_ = row;
    lastIndex_ = index;
    return true;
}

namespace {

// What both tables share: place, headers and their fixed widths, no grid,
// no selection, no editing, no focus, and mouse moves without a pressed
// button.
TupalTableView* SetUpTable(TupalTableView* view, QStandardItemModel* model, int x, int y, int w,
                           int h, const std::vector<const char*>& headers,
                           const std::vector<int>& widths, const char* style) {
    view->setShowGrid(false);
    view->move(x, y);
    view->resize(w, h);
    model->setColumnCount(static_cast<int>(headers.size()));
    for (int c = 0; c < static_cast<int>(headers.size()); ++c) {
        const char* text = headers[static_cast<size_t>(c)];
        // Empty titles stay empty instead of going through tr.
        model->setHeaderData(c, Qt::Horizontal, text[0] != '\0' ? PopTexts::tr(text) : QString());
    }
    view->setModel(model);
    view->verticalHeader()->hide();
    QHeaderView* header = view->horizontalHeader();
    header->setMinimumHeight(32);
    // Together with the flags further down, headers cannot be clicked and rows cannot be selected,
    // edited or focused: the only interaction left is the check boxes and hover.
    header->setSectionsClickable(false);
    // The narrow spacer columns are narrower than the style's least section.
    header->setMinimumSectionSize(1);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::NoFocus);
    // Needed for the hover tint and the tip, which follow moves made without a pressed button.
    view->setMouseTracking(true);
    // Qt applies a new style sheet at once only to a polished widget: the
    // header of a view not yet polished in a dialog that has a style sheet
    // would keep the rules it read before and draw its sections in the plain
    // style, each spacer a sliver between the columns.
    view->ensurePolished();
    view->setStyleSheet(style);
    view->setWordWrap(false);
    header->ensurePolished();
    // Fixed sections cannot be dragged by the user. fitColumns still sets them through
    // resizeSection.
    for (int c = 0; c < static_cast<int>(widths.size()); ++c) {
        header->setSectionResizeMode(c, QHeaderView::Fixed);
    }
    return view;
}

}  // namespace

// Clears the single-choice memory, which refers to row numbers a refill makes meaningless.
void TupalTableModel::resetChoice() {
    states_.clear();
    lastRow_ = -1;
    lastIndex_ = QPersistentModelIndex();
}

// The plain model is owned by the view. The ten headers make ten columns. Fitting the still empty
// table sizes the columns by their headers alone.
TupalTableView* CreateUsbTable(QWidget* dialog, int x, int y, int w, int h) {
    auto* view = new TupalTableView(dialog, TupalTableView::kUsbTable);
    SetUpTable(view, new QStandardItemModel(view), x, y, w, h,
               {"", QT_TRANSLATE_NOOP("TupalPopDialog", "Map"), "",
                QT_TRANSLATE_NOOP("TupalPopDialog", "Device Name"), "",
                QT_TRANSLATE_NOOP("TupalPopDialog", "VID:PID"), "",
                QT_TRANSLATE_NOOP("TupalPopDialog", "Mapped To"), "", ""},
               kUsbWidths, kUsbTableStyle);
    view->setColumnHidden(kColBus, true);
    view->setColumnHidden(kColState, true);
    view->fitColumns(kUsbWidths);
    return view;
}

// Nine columns, with the snapshot id in hidden column 8. The model, a TupalTableModel, is a child
// of the dialog rather than of the view.
TupalTableView* CreateSnatshotTable(QWidget* dialog, int x, int y, int w, int h) {
    auto* view = new TupalTableView(dialog, TupalTableView::kSnapshotTable);
    SetUpTable(view, new TupalTableModel(dialog, kColSelect), x, y, w, h,
               {"", QT_TRANSLATE_NOOP("TupalPopDialog", "Select"), "",
                QT_TRANSLATE_NOOP("TupalPopDialog", "Backup"), "",
                QT_TRANSLATE_NOOP("TupalPopDialog", "Time Backed Up"), "", "", ""},
               kSnapshotWidths, kSnapshotTableStyle);
    view->setColumnHidden(kColSnapId, true);
    view->fitColumns(kSnapshotWidths);
    return view;
}

// The dynamic_cast makes this a no-op for a null view or for a table without a TupalTableModel,
// such as the USB one.
void FillSnatshotTable(TupalTableView* view, const std::vector<snatshotNode>& snapshots) {
    auto* model = view != nullptr ? dynamic_cast<TupalTableModel*>(view->model()) : nullptr;
    if (model == nullptr) {
        return;
    }
    // Hover and choice are reset before the row count changes, because the old row numbers could
    // point past the new rows.
    view->resetHover();
    model->resetChoice();
    model->setRowCount(static_cast<int>(snapshots.size()));
    for (int r = 0; r < static_cast<int>(snapshots.size()); ++r) {
        const snatshotNode& s = snapshots[static_cast<size_t>(r)];
        for (int c = 0; c < 9; ++c) {
            model->setItem(r, c, new QStandardItem());
        }
        model->item(r, kColSelect)->setCheckable(true);
        model->item(r, kColSelect)->setCheckState(Qt::Unchecked);
        model->item(r, kColBackup)->setText(QString::fromStdString(s.name));
        // snaptime counts seconds since the epoch and is shown in local time, with the date and
        // the hour:minute joined by one space.
        const QDateTime when = QDateTime::fromSecsSinceEpoch(s.snaptime, Qt::LocalTime);
        model->item(r, kColTime)
            ->setText(when.toString("yyyy-MM-dd") + " " + when.toString("hh:mm"));
        model->item(r, kColSnapId)->setText(QString::fromStdString(s.snapid));
        // Fixed row heights, which fitColumns sums to decide whether a scroll bar takes width.
        view->setRowHeight(r, 40);
    }
    view->fitColumns(kSnapshotWidths);
}

// The hidden id of the remembered checked row. Empty for a null view, a table without a
// TupalTableModel, no choice, or a row number past the current rows.
std::string CheckedSnatshotId(const TupalTableView* view) {
    auto* model = view != nullptr ? dynamic_cast<TupalTableModel*>(view->model()) : nullptr;
    if (model == nullptr || model->lastCheckedRow() < 0 ||
        model->lastCheckedRow() >= model->rowCount()) {
        return std::string();
    }
    return model->index(model->lastCheckedRow(), kColSnapId)
        .data(Qt::DisplayRole)
        .toString()
        .toStdString();
}

void FillUsbTable(TupalTableView* view, const std::vector<usbDeviceNode>& devices,
                  const QString& title) {
    // qobject_cast accepts any QStandardItemModel, TupalTableModel included.
    auto* model = view != nullptr ? qobject_cast<QStandardItemModel*>(view->model()) : nullptr;
    if (model == nullptr) {
        return;
    }
    view->resetHover();
    model->setRowCount(static_cast<int>(devices.size()));
    for (int r = 0; r < static_cast<int>(devices.size()); ++r) {
        const usbDeviceNode& d = devices[static_cast<size_t>(r)];
        // Unlisted states keep the defaults: checked, enabled and placed on the thin client. A
        // mapped device is placed as "Virtual Desktop-" plus the title.
        bool checked = true, enabled = true;
        QString place = PopTexts::tr("Thin Client");
        switch (d.state) {
            case kUsbMapped:
                place = PopTexts::tr("Virtual Desktop") + "-" + title;
                break;
            case kUsbLocalFirst:
            case kUsbLocal:
                checked = false;
                break;
            case kUsbDisabled:
                checked = false;
                enabled = false;
                place = PopTexts::tr("Disabled by admin");
                break;
            case kUsbConnecting:
                checked = false;
                enabled = false;
                place = PopTexts::tr("Connecting...");
                break;
            default:
                break;
        }
        // Ten items per row, the two hidden data columns included.
        for (int c = 0; c < 10; ++c) {
            model->setItem(r, c, new QStandardItem());
        }
        QStandardItem* check = model->item(r, kColMap);
        check->setCheckable(true);
        check->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        check->setEnabled(enabled);
        model->item(r, kColName)->setText(QString::fromStdString(d.name));
        model->item(r, kColIds)
            ->setText(QString::fromStdString(d.vid) + ":" + QString::fromStdString(d.pid));
        model->item(r, kColPlace)->setText(place);
        model->item(r, kColBus)->setText(QString::fromStdString(d.bus_port));
        // The state is stored as a number so that UsbMapChanges can compare the check against it.
        model->item(r, kColState)->setText(QString::number(d.state));
        // Disabled rows are greyed in every column up to the bus column.
        if (d.state == kUsbDisabled) {
            for (int c = 0; c <= kColBus; ++c) {
                model->item(r, c)->setForeground(QColor(128, 128, 128));
            }
        }
        view->setRowHeight(r, 40);
    }
    view->fitColumns(kUsbWidths);
}

// Reports only the rows whose check disagrees with their mapped state. A checked row that is not
// mapped becomes a map request, and an unchecked mapped row becomes an unmap request. Disabled and
// connecting rows are unchecked and not mapped, so they are skipped.
std::vector<usbDeviceNode> UsbMapChanges(const TupalTableView* view) {
    std::vector<usbDeviceNode> changes;
    auto* model = view != nullptr ? qobject_cast<QStandardItemModel*>(view->model()) : nullptr;
    if (model == nullptr) {
        KIMBAL_LOG(LOG_INFO, "usb list table or model is null\n");
        return changes;
    }
    for (int r = 0; r < model->rowCount(); ++r) {
        const QStandardItem* check = model->item(r, kColMap);
        if (check == nullptr) {
            continue;
        }
        const bool checked = check->checkState() == Qt::Checked;
        const bool mapped = model->item(r, kColState)->text().toInt() == kUsbMapped;
        if (checked == mapped) {
            continue;
        }
        // Splits at the separator FillUsbTable put between vid and pid. Empty parts are dropped,
        // so an empty vid leaves the pid as the only part, and it is read as the vid.
        const QStringList ids =
            model->item(r, kColIds)->text().split(QChar(0x3a), Qt::SkipEmptyParts);
        usbDeviceNode node;
        node.name = model->item(r, kColName)->text().toStdString();
        node.vid = ids.size() > 0 ? ids[0].toStdString() : std::string();
        node.pid = ids.size() > 1 ? ids[1].toStdString() : std::string();
        node.bus_port = model->item(r, kColBus)->text().toStdString();
        node.state = checked ? kUsbMapRequest : kUsbUnmapRequest;
        changes.push_back(node);
    }
    return changes;
}

}  // namespace kimbal
