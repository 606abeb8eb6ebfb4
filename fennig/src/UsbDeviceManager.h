// The USB device manager window: one collapsible row per device with a radio
// entry per session the device may go to, the applications of each session
// beside it, and OK and Cancel. It only reports what the user clicks; the
// model and the map orders belong to the tray.
#pragma once

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QList>
#include <QListWidget>
#include <QObject>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "UsbMapping.h"

namespace fennig {

// Declared ahead because the entries, rows and control area all point back to the manager.
class USBDeviceManager;

// One radio entry of a row: a session with its applications.
struct AppGroup {
    // Creates a parentless widget containing a radio button registered in buttons under id, with
    // an icon list below it.
    AppGroup(USBDeviceManager* manager, QButtonGroup* buttons, int id, const AppGroupData& data);
    ~AppGroup();
    void Fill();

    QWidget* widget = nullptr;
    QVBoxLayout* layout = nullptr;
    QButtonGroup* buttons = nullptr;
    QRadioButton* radio = nullptr;
    QListWidget* list = nullptr;
    // Items are added straight to list, which deletes them when it is cleared.
    QList<QListWidgetItem*> items;
    USBDeviceManager* manager = nullptr;
    // The group data is held by value, with its name possibly replaced by a numbered one for
    // display.
    AppGroupData group;
    // The id of the radio in its group: the group's index in the manager's full list.
    int buttonId = -1;
};

// One device row. It owns its AppGroup entries and schedules its widget for deletion when it is
// destroyed.
class USBDeviceItem : public QObject {
    Q_OBJECT

public:
    USBDeviceItem(USBDeviceManager* manager, const USBDeviceData& device);
    ~USBDeviceItem() override;

    QWidget* widget() const { return mWidget; }
    QPushButton* nameButton() const { return mName; }
    QPushButton* foldButton() const { return mFold; }
    QWidget* body() const { return mBody; }
    bool folded() const { return mFolded; }
    const QList<AppGroup*>& entries() const { return mEntries; }
    // Shows or hides the body and switches the arrow image to match.
    void SetFolded(bool folded);

public slots:
    void SwitchBodyFoldStatus();
    void RadioButtonSlot();

private:
    QWidget* mWidget = nullptr;
    QWidget* mHeader = nullptr;
    QPushButton* mName = nullptr;
    QPushButton* mFold = nullptr;
    QWidget* mBody = nullptr;
    QGridLayout* mGrid = nullptr;
    USBDeviceManager* mManager = nullptr;
    QList<AppGroup*> mEntries;
    // Exclusive within this row only, so each device keeps its own choice.
    QButtonGroup* mButtons = nullptr;
    // A copy of the device as it was when the row was built. Its mappedSession is sent as the
    // current session in events.
    USBDeviceData mDevice;
    bool mFolded = true;
};

// The OK and Cancel area. Either button fires a controlaction event and then closes the manager.
class ManagerControlArea : public QObject {
    Q_OBJECT

public:
    explicit ManagerControlArea(USBDeviceManager* manager);
    QWidget* widget() const { return mWidget; }
    QPushButton* okButton() const { return mOk; }
    QPushButton* cancelButton() const { return mCancel; }

public slots:
    void OkButtonClicked();
    void CancelButtonClicked();

private:
    // Fires a controlaction event carrying the given action, then closes the manager.
    void Finish(const char* action);

    QWidget* mWidget = nullptr;
    QPushButton* mOk = nullptr;
    QPushButton* mCancel = nullptr;
    USBDeviceManager* mManager = nullptr;
};

// Holds the windows and the data lists. SetAppGroups and SetDevices only copy their input, and the
// panel is rebuilt from those copies on the next Show.
class USBDeviceManager : public QObject {
    Q_OBJECT

public:
    // The style sheet resource applied to the main widget in the constructor.
    static constexpr const char* kStyleSheet = "://Resources/qss/usbdevicemanageruieffect.qss";

    USBDeviceManager();
    ~USBDeviceManager() override;

    void SetAppGroups(const std::vector<AppGroupData>& groups);
    void SetDevices(const std::vector<USBDeviceData>& devices);
    void Show();
    void Close();
    void FireEvent(const USBManagerEvent& event);
    bool IsShown() const;

    // The rows read this list to decide which entries to build, so it must be set before Show.
    const std::vector<AppGroupData>& appGroups() const { return mGroups; }
    QWidget* backdrop() const { return mBackdrop; }
    QWidget* mainWidget() const { return mMain; }
    QLabel* tipsLabel() const { return mTips; }
    QLabel* emptyText() const { return mEmptyText; }
    // True after the constructor and after an empty rebuild, and false once rows are shown.
    bool noDevices() const { return mNoDevices != 0; }
    const QList<USBDeviceItem*>& rows() const { return mRows; }
    ManagerControlArea* controlArea() const { return mControl; }

signals:
    // Carries mappingaction and controlaction events out of the window.
    void UsbDeviceManagerEventFired(USBManagerEvent event);

private:
    void RebuildPanel();
    void ClearPanel();

    // Full-screen translucent window that parents the main widget. Deleting it deletes everything
    // inside it.
    QWidget* mBackdrop = nullptr;
    QWidget* mMain = nullptr;
    QVBoxLayout* mLayout = nullptr;
    QWidget* mTitleBar = nullptr;
    QLabel* mTitle = nullptr;
    QLabel* mTips = nullptr;
    QLabel* mSpacer = nullptr;
    QScrollArea* mScroll = nullptr;
    QWidget* mContent = nullptr;
    QVBoxLayout* mPanelLayout = nullptr;
    // 1 while the empty state is shown and 0 while device rows are shown.
    int mNoDevices = 1;
    // Both empty-state labels are null except while the empty state is shown.
    QLabel* mEmptyImage = nullptr;
    QLabel* mEmptyText = nullptr;
    QList<USBDeviceItem*> mRows;
    ManagerControlArea* mControl = nullptr;
    std::vector<AppGroupData> mGroups;
    std::vector<USBDeviceData> mDevices;
};

}  // namespace fennig
