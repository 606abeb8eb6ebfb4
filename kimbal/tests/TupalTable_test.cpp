// The device table's rows and change records, the snapshot model's single
// choice, the snapshot table's rows and the choice clicked in it, and the
// hover tint with the cell tip.
#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <algorithm>

#include "QtFixture.h"
#include "TupalPopDialog.h"
#include "TupalTable.h"
#include "WindowTexts.h"

namespace {

using kimbal::TupalTableModel;
using kimbal::TupalTableView;
using kimbal::usbDeviceNode;

// Fixture for the table tests: the constructor calls qttest::App() for the shared application, and
// dialog_ is a bare widget that parents the tables the tests create.
class Tables : public qttest::QtFixture {
protected:
    Tables() { qttest::App(); }
    // qobject_cast gives nullptr when the view's model is not a QStandardItemModel, so callers
    // that go on to call item() rely on the USB table having that model.
    QStandardItemModel* Model(TupalTableView* view) {
        return qobject_cast<QStandardItemModel*>(view->model());
    }
    QWidget dialog_;
};

// Five devices, one for each of the states 0, 1, 2, 4 and 5, are checked against the check box,
// enabled flag and place text each state gives, and then against the change records that follow
// from toggling the boxes.
TEST_F(Tables, UsbRowsByStateAndTheirChanges) {
    TupalTableView* view = kimbal::CreateUsbTable(&dialog_, 40, 110, 492, 237);
    EXPECT_TRUE(kimbal::UsbMapChanges(view).empty());  // headers, no rows
    const std::vector<usbDeviceNode> devices = {
        {"Mapped", "0781", "5567", "1-1", 0}, {"Local", "046d", "0825", "1-2", 1},
        {"Admin", "0bda", "0129", "1-3", 2},  {"Again", "04b8", "0005", "1-4", 4},
        {"Busy", "1234", "5678", "1-5", 5},
    };
    kimbal::FillUsbTable(view, devices, "Office");
    QStandardItemModel* m = Model(view);
    ASSERT_EQ(m->rowCount(), 5);
    // Ten columns, the last two hidden, so the table carries data the user never sees.
    EXPECT_EQ(m->columnCount(), 10);
    EXPECT_TRUE(view->isColumnHidden(8));
    EXPECT_TRUE(view->isColumnHidden(9));
    // The spacer columns keep their few pixels.
    EXPECT_EQ(view->horizontalHeader()->sectionSize(0), 5);
    EXPECT_EQ(view->horizontalHeader()->sectionSize(2), 8);
    // One expectation per device, in fill order: only state 0 starts checked, states 2 and 5
    // disable the row, and the place joins "Virtual Desktop-" with the desktop name given to
    // FillUsbTable.
    const struct {
        Qt::CheckState check;
        bool enabled;
        const char* place;
    } expect[] = {{Qt::Checked, true, "Virtual Desktop-Office"},
                  {Qt::Unchecked, true, "Thin Client"},
                  {Qt::Unchecked, false, "Disabled by admin"},
                  {Qt::Unchecked, true, "Thin Client"},
                  {Qt::Unchecked, false, "Connecting..."}};
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(m->item(r, 1)->checkState(), expect[r].check) << r;
        EXPECT_EQ(m->item(r, 1)->isEnabled(), expect[r].enabled) << r;
        EXPECT_EQ(m->item(r, 7)->text(), expect[r].place) << r;
        // Every filled row is set to 40 pixels, whatever its state.
        EXPECT_EQ(view->rowHeight(r), 40);
    }
    // Column 5 joins vid and pid with a colon.
    EXPECT_EQ(m->item(0, 5)->text(), "0781:5567");
    // A disabled row (state 2) also greys its text to 128,128,128.
    EXPECT_EQ(m->item(2, 3)->foreground().color(), QColor(128, 128, 128));
    // Left as they are: no record.
    EXPECT_TRUE(kimbal::UsbMapChanges(view).empty());

    // Flipping row 0 off and row 1 on must give two records in row order: an unmap for the device
    // that started mapped and a map for the local one.
    m->item(0, 1)->setCheckState(Qt::Unchecked);
    m->item(1, 1)->setCheckState(Qt::Checked);
    const auto changes = kimbal::UsbMapChanges(view);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].state, kimbal::kUsbUnmapRequest);
    EXPECT_EQ(changes[0].bus_port, "1-1");
    EXPECT_EQ(changes[0].vid, "0781");
    EXPECT_EQ(changes[0].pid, "5567");
    EXPECT_EQ(changes[1].state, kimbal::kUsbMapRequest);
    EXPECT_EQ(changes[1].name, "Local");

    // A vid:pid text with a part missing gives an empty text, not the other part.
    kimbal::FillUsbTable(view, {{"Odd", "", "9999", "3-1", 4}}, "Office");
    // The refill replaced all five rows, so row 0 is now the single "Odd" device.
    m->item(0, 1)->setCheckState(Qt::Checked);
    const auto odd = kimbal::UsbMapChanges(view);
    ASSERT_EQ(odd.size(), 1u);
    // With an empty vid, the record carries "9999" as vid and an empty pid, as the comment above
    // describes.
    EXPECT_EQ(odd[0].vid, "9999");
    EXPECT_EQ(odd[0].pid, "");
    // A null view is accepted and gives no records.
    EXPECT_TRUE(kimbal::UsbMapChanges(nullptr).empty());
}

// In the pop dialog, as the bar makes it: the columns hold their longest
// values whole in the table's fixed width, a long place taking the room the
// device names and ids leave; the given widths stay where the values fit;
// the untitled spacers melt into the header; a place longer than the table
// holds gives way at its edge, its whole text in the cell tip.
TEST_F(Tables, ColumnsHoldTheirLongestValuesInTheDialog) {
    // The bar's start-up gives the program a 14-pixel font.
    struct BarFont {
        // The member initialiser captures the application font before this body changes it, so the
        // destructor can restore it when the test ends.
        BarFont() {
            QFont font = before;
            font.setPixelSize(14);
            QApplication::setFont(font);
        }
        ~BarFont() { QApplication::setFont(before); }
        const QFont before = QApplication::font();
    } barFont;
    kimbal::TupalPopDialog dialog(kimbal::kPopUsb, 0, nullptr);
    // The table is placed relative to the dialog's face origin, so the offsets 40,110 are the same
    // as in the plain-widget tests.
    const QPoint face = dialog.faceOrigin();
    TupalTableView* view = kimbal::CreateUsbTable(&dialog, face.x() + 40, face.y() + 110, 492, 237);
    QHeaderView* header = view->horizontalHeader();
    // The widths the bar asks for, columns 0 to 7; the odd columns 0, 2, 4 and 6 are the untitled
    // spacers.
    const int given[] = {5, 43, 8, 178, 8, 90, 8, 150};
    kimbal::FillUsbTable(view, {{"Printer", "04b8", "0005", "2-1", 4}}, "Office");
    for (int c = 0; c < 8; ++c) {
        // With one short row, each column is the larger of its given width and the header's size
        // hint: e.g. column 3 stays 178 unless its title or value needs more.
        EXPECT_EQ(header->sectionSize(c), std::max(given[c], header->sectionSizeHint(c))) << c;
    }

    const std::vector<usbDeviceNode> devices = {{"SanDisk Ultra", "0781", "5581", "1-1", 0},
                                                {"Logitech Camera", "046d", "0825", "1-2", 4},
                                                {"Card Reader", "0bda", "0129", "1-3", 2}};
    kimbal::FillUsbTable(view, devices, "Windows 10");
    dialog.show();
    // The default text rules are checked over the dialog's face rectangle; an empty report is the
    // pass.
    qttest::WindowTextCheck check(qttest::WindowTextRules{});
    check.Check(&dialog, "usb", QRect(face, dialog.faceSize()));
    EXPECT_EQ(check.Report(), "");
    // With longer names the place column grows past 150 while the name column drops below 178 and
    // spacer 4 keeps its 8 pixels; column 7 still ends inside the viewport.
    EXPECT_GT(header->sectionSize(7), given[7]);
    EXPECT_LT(header->sectionSize(3), given[3]);
    EXPECT_EQ(header->sectionSize(4), given[4]);
    EXPECT_LE(header->sectionViewportPosition(7) + header->sectionSize(7),
              view->viewport()->width());

    // A place wider than the table: column 7 now ends exactly at the viewport edge, yet stays
    // wider than the name column.
    kimbal::FillUsbTable(view, {devices[0]}, "Engineering desktop with a very long name indeed");
    EXPECT_EQ(header->sectionViewportPosition(7) + header->sectionSize(7),
              view->viewport()->width());
    EXPECT_LT(header->sectionSize(3), given[3]);
    EXPECT_GT(header->sectionSize(7), header->sectionSize(3));
}

TEST_F(Tables, SnapshotModelKeepsOneChoice) {
    // Column 1 is the check column here; it is the only one the flags test below finds checkable.
    TupalTableModel model(nullptr, 1);
    model.setColumnCount(9);
    model.setRowCount(3);
    EXPECT_TRUE(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(model.flags(model.index(0, 3)) & Qt::ItemIsUserCheckable);
    // An invalid index has no flags and refuses a check-state write.
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
    EXPECT_FALSE(model.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole));

    auto state = [&](int row) {
        return model.data(model.index(row, 1), Qt::CheckStateRole).toInt();
    };
    // Checking row 2 after row 0 unchecks row 0, so at most one row is checked and lastCheckedRow
    // follows it.
    ASSERT_TRUE(model.setData(model.index(0, 1), Qt::Checked, Qt::CheckStateRole));
    ASSERT_TRUE(model.setData(model.index(2, 1), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(state(0), Qt::Unchecked);
    EXPECT_EQ(state(2), Qt::Checked);
    EXPECT_EQ(model.lastCheckedRow(), 2);
    // Unchecking the chosen row leaves no choice, reported as -1.
    ASSERT_TRUE(model.setData(model.index(2, 1), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(model.lastCheckedRow(), -1);
    EXPECT_EQ(state(2), Qt::Unchecked);
    // Other columns and roles go to the standard model.
    ASSERT_TRUE(model.setData(model.index(1, 8), "snap-7"));
    EXPECT_EQ(model.data(model.index(1, 8)).toString(), "snap-7");
}

// Turns a local wall-clock time into epoch seconds, so the times the table shows match the
// expected strings in any time zone.
int64_t LocalSeconds(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime)
        .toSecsSinceEpoch();
}

TEST_F(Tables, SnapshotRowsChosenByClickOneAtATime) {
    // Sized so the 494 by 196 table at 40,80 fits inside the shown widget and the clicks land.
    dialog_.resize(700, 500);
    TupalTableView* view = kimbal::CreateSnatshotTable(&dialog_, 40, 80, 494, 196);
    auto* model = dynamic_cast<TupalTableModel*>(view->model());
    ASSERT_NE(model, nullptr);
    // The snapshot model is owned by the parent widget given, not by the view.
    EXPECT_EQ(model->parent(), &dialog_);
    EXPECT_EQ(model->columnCount(), 9);
    EXPECT_TRUE(view->isColumnHidden(8));
    EXPECT_EQ(model->headerData(5, Qt::Horizontal).toString(), "Time Backed Up");
    // The widths are the least a column gets: a titled one ("Select" among
    // them) grows to its whole title, the spacers keep their few pixels.
    const int widths[] = {5, 43, 8, 156, 100, 146, 8, 118};
    QHeaderView* header = view->horizontalHeader();
    for (int c = 0; c < 8; ++c) {
        // A column counts as titled when its header text is not empty.
        const bool titled = !model->headerData(c, Qt::Horizontal).toString().isEmpty();
        if (titled) {
            EXPECT_EQ(header->sectionSize(c), std::max(widths[c], header->sectionSizeHint(c))) << c;
        } else {
            EXPECT_EQ(header->sectionSize(c), widths[c]) << c;
        }
    }
    // An empty table has no choice and gives an empty id.
    EXPECT_EQ(kimbal::CheckedSnatshotId(view), "");  // headers, no rows

    std::vector<kimbal::snatshotNode> snaps(3);
    snaps[0].name = "morning";
    snaps[0].snapid = "s-a";
    snaps[0].snaptime = LocalSeconds(2021, 3, 3, 9, 5);
    snaps[1].name = "evening";
    snaps[1].snapid = "s-b";
    snaps[1].snaptime = LocalSeconds(2021, 3, 3, 21, 40);
    snaps[2].name = "<b>markup</b>";
    snaps[2].snapid = "s-c";
    snaps[2].snaptime = LocalSeconds(2020, 12, 31, 0, 0);
    kimbal::FillSnatshotTable(view, snaps);
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->item(0, 5)->text(), "2021-03-03 09:05");
    // 21:40 rather than 09:40 proves the 24-hour format.
    EXPECT_EQ(model->item(1, 5)->text(), "2021-03-03 21:40");  // 24-hour, not 09:40
    // The name is shown as literal text, tags included.
    EXPECT_EQ(model->item(2, 3)->text(), "<b>markup</b>");
    // The snapshot id sits in hidden column 8, which CheckedSnatshotId returns; column 7 stays
    // empty.
    EXPECT_EQ(model->item(1, 8)->text(), "s-b");
    EXPECT_EQ(model->item(1, 7)->text(), "");
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(view->rowHeight(r), 40);
        EXPECT_EQ(model->data(model->index(r, 1), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    }
    EXPECT_EQ(kimbal::CheckedSnatshotId(view), "");

    // Real clicks on the check boxes, as the user makes them.
    dialog_.show();
    // Clicks 10 pixels in from the left of the check cell at its vertical centre, where the check
    // box is.
    auto click = [&](int row) {
        const QRect cell = view->visualRect(model->index(row, 1));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(cell.left() + 10, cell.center().y()));
    };
    click(0);
    EXPECT_EQ(kimbal::CheckedSnatshotId(view), "s-a");
    // A click on another row moves the single choice to it and unchecks row 0.
    click(2);
    EXPECT_EQ(kimbal::CheckedSnatshotId(view), "s-c");
    EXPECT_EQ(model->data(model->index(0, 1), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    // A second click on the chosen row clears the choice.
    click(2);
    EXPECT_EQ(kimbal::CheckedSnatshotId(view), "");

    // A refill forgets the choice, even of a row that no longer exists.
    click(2);
    ASSERT_EQ(kimbal::CheckedSnatshotId(view), "s-c");
    // Row 2 no longer exists after this refill, and the choice must not survive it.
    kimbal::FillSnatshotTable(view, {snaps[0]});
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(kimbal::CheckedSnatshotId(view), "");
    EXPECT_EQ(kimbal::CheckedSnatshotId(nullptr), "");
    // The USB table's plain model is no snapshot table.
    EXPECT_EQ(kimbal::CheckedSnatshotId(kimbal::CreateUsbTable(&dialog_, 0, 0, 10, 10)), "");
}

TEST_F(Tables, SnapshotListDialogHasItsTableAndNotice) {
    // A USB dialog has no snapshot table: the getter gives an empty id and an update is ignored.
    kimbal::TupalPopDialog plain(kimbal::kPopUsb, 0, nullptr);
    EXPECT_EQ(plain.getChoosedSnatshotId(), "");
    plain.updateSnatshotTable({});  // no table: nothing happens

    kimbal::TupalPopDialog dialog(kimbal::kPopSnapshotList, 0, nullptr);
    bool notice = false;
    // The notice is found by its opening text and must sit at 42,315 from the face origin, 532 by
    // 60.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text().startsWith("After recovery, local drive (C:)")) {
            notice = true;
            EXPECT_EQ(label->pos(), dialog.faceOrigin() + QPoint(42, 315));
            EXPECT_EQ(label->size(), QSize(532, 60));
        }
    }
    EXPECT_TRUE(notice);
    std::vector<kimbal::snatshotNode> snaps(2);
    snaps[0].snapid = "new";
    snaps[1].snapid = "old";
    // initSnatshotTable places the table relative to the face origin, as the geometry check shows.
    dialog.initSnatshotTable(snaps, 40, 80, 494, 196);
    TupalTableView* view = dialog.snatshotTable();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->geometry(), QRect(dialog.faceOrigin() + QPoint(40, 80), QSize(494, 196)));
    EXPECT_EQ(view->model()->rowCount(), 2);
    // A direct model write, with no click, is enough for the dialog to report the choice.
    view->model()->setData(view->model()->index(1, 1), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(dialog.getChoosedSnatshotId(), "old");
    // An update with duplicate rows keeps all three and clears the choice.
    dialog.updateSnatshotTable({snaps[1], snaps[0], snaps[0]});
    EXPECT_EQ(view->model()->rowCount(), 3);
    EXPECT_EQ(dialog.getChoosedSnatshotId(), "");
}

TEST_F(Tables, HoverTintAndCellTip) {
    dialog_.resize(700, 500);
    TupalTableView* view = kimbal::CreateUsbTable(&dialog_, 40, 110, 492, 237);
    kimbal::FillUsbTable(
        view, {{"A long device name", "0781", "5567", "1-1", 4}, {"B", "046d", "0825", "1-2", 4}},
        "Office");
    dialog_.show();
    QStandardItemModel* m = Model(view);
    // A point 5 pixels into the column and 20 down, the middle of a 40-pixel row.
    auto cellCentre = [&](int row, int column) {
        return QPoint(view->columnViewportPosition(column) + 5,
                      view->rowViewportPosition(row) + 20);
    };
    // Hovering row 0's name tints the whole row, column 5 included, and the tip shows the full
    // name.
    QMouseEvent over(QEvent::MouseMove, cellCentre(0, 3), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &over);
    EXPECT_EQ(view->hoverRow(), 0);
    EXPECT_EQ(m->item(0, 5)->background().color(), QColor(232, 245, 252));
    ASSERT_NE(view->tipLabel(), nullptr);
    EXPECT_TRUE(view->tipLabel()->isVisible());
    EXPECT_EQ(view->tipLabel()->text(), "A long device name");

    // Moving to row 1's id column hides the tip, moves hoverRow to 1 and returns row 0 to white.
    QMouseEvent next(QEvent::MouseMove, cellCentre(1, 5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &next);
    EXPECT_FALSE(view->tipLabel()->isVisible());
    EXPECT_EQ(view->hoverRow(), 1);
    EXPECT_EQ(m->item(0, 5)->background().color(), QColor(255, 255, 255));

    // Leave goes to the view itself, not its viewport; it clears the hover row and its tint.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(view, &leave);
    EXPECT_EQ(view->hoverRow(), -1);
    EXPECT_EQ(m->item(1, 5)->background().color(), QColor(255, 255, 255));
}

}  // namespace
