// The USB device mapping: libpellow's map control, the model it feeds and
// the device manager window.
#include "PeerRequests.h"
#include "SystemTray.h"
#include "Torvin/LogFile.h"
#include "UsbDeviceManager.h"
#include "libpellow.h"

namespace fennig {

void SystemTray::InitUsbMapping() {
    // The manager window is created and connected before the map-control check.
    // ProcessUSBManagerEvent can then run even when mMapControl stays null.
    mUsbDeviceManager = new USBDeviceManager();
    connect(mUsbDeviceManager, &USBDeviceManager::UsbDeviceManagerEventFired, this,
            &SystemTray::ProcessUSBManagerEvent);
    if (!mOptions.mapControl) {
        MV_LOGI("map control not started");
        return;
    }
    // One name for every user's tray: pellowd tells them apart by their user.
    mMapControl = libpellow_map_control_open("fennig_mapping_controller",
                                             &SystemTray::usb_mapping_info_cb, this);
    if (mMapControl == nullptr) {
        MV_LOGE("libpellow_map_control_open failed");
        return;
    }
    // If start fails, the handle is stopped, closed and reset to null, so later device-mapping
    // calls receive a null handle.
    if (libpellow_map_control_start(mMapControl) != 0) {
        MV_LOGE("libpellow_map_control_start %p failed", mMapControl);
        libpellow_map_control_stop(mMapControl);
        libpellow_map_control_close(mMapControl);
        mMapControl = nullptr;
    }
}

// This is a static callback. The context is the tray passed to libpellow_map_control_open.
void SystemTray::usb_mapping_info_cb(void* context, const char* text, size_t length) {
    // A null context or text, or an empty text, is refused, and so is any text longer than
    // kMaxMappingText.
    if (context == nullptr || text == nullptr || length == 0) {
        MV_LOGE("invaild param: priv:%p, info:%p, len:%u", context, static_cast<const void*>(text),
                static_cast<unsigned>(length));
        return;
    }
    if (length > kMaxMappingText) {
        MV_LOGE("mapping text of %zu bytes refused", length);
        return;
    }
    // The text is valid only during this call: the copy goes to the GUI
    // thread, and a copy still queued at the end is freed with the event.
    QByteArray copy(text, static_cast<int>(length));
    MV_LOGI("emit USBDeviceMappingInfoSignal:(%u):%s", static_cast<unsigned>(length),
            copy.constData());
    emit static_cast<SystemTray*>(context)->USBDeviceMappingInfoSignal(copy);
}

void SystemTray::USBDeviceMappingInfoSlot(QByteArray text) {
    MV_LOGI("mapping(%d):%s", text.size(), text.constData());
    // Update returns only the devices that are newly plugged. Each one gets a balloon if a notice
    // text exists for its vid and pid.
    std::vector<USBDeviceData> plugged = mUsbModel.Update(text.toStdString());
    for (const USBDeviceData& device : plugged) {
        QString notice;
        if (UsbPluginNoticeText(device.vid, device.pid, &notice)) {
            MV_LOGI("show new usb device plugin notify:%s", notice.toUtf8().constData());
            ShowBalloon(notice);
        }
    }
    // The open manager is refreshed in place; a closed one stays closed.
    if (mUsbManagerShown) {
        mUsbDeviceManager->SetAppGroups(mUsbModel.groups());
        mUsbDeviceManager->SetDevices(mUsbModel.devices());
        mUsbDeviceManager->Show();
    }
}

void SystemTray::ShowUsbManagerUISlot(int type) {
    // Types 0 and 3 open the local manager. Types 1, 2 and 4 send "usb_manage" to the kimbal
    // socket. Any other value shows UsbConflictText for that type; for example, type 5 shows
    // UsbConflictText(5).
    switch (type) {
        case 0:
        case 3:
            mUsbManagerShown = true;
            RefreshUsbMappingManagerUISlot();
            break;
        case 1:
        case 2:
        case 4:
            SendNotify("usb_manage", morvane::shared::kKimbalSocket);
            break;
        default:
            emit ShowTupalMessageDialogSignal(1, UsbConflictText(type));
            break;
    }
}

void SystemTray::RefreshUsbMappingManagerUISlot() {
    if (!mUsbManagerShown) {
        return;
    }
    // Groups are rebuilt before they are pushed, so the window shows the current model.
    mUsbModel.RebuildGroups();
    mUsbDeviceManager->SetAppGroups(mUsbModel.groups());
    mUsbDeviceManager->SetDevices(mUsbModel.devices());
    mUsbDeviceManager->Show();
}

void SystemTray::ProcessUSBManagerEvent(USBManagerEvent event) {
    // The handle is copied at event time. The lambda passes the device id, session and map value
    // to libpellow_map_device and returns its result to the model.
    void* handle = mMapControl;
    bool ended =
        mUsbModel.ProcessEvent(event, [handle](uint64_t id, const std::string& session, int map) {
            return libpellow_map_device(handle, id, session.c_str(), map);
        });
    // When the model reports the manager ended, the flag is cleared so later mapping updates no
    // longer reopen the window.
    if (ended) {
        mUsbManagerShown = false;
    }
}

}  // namespace fennig
