// The bar's USB devices: the reports merged into its list, the device table
// of the USB dialog and the map orders its OK sends to corvel.
#include <syslog.h>

#include "BarLog.h"
#include "StdinSignals.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

namespace kimbal {

void Tupalbar::receiveUsbDevice(const DataSignal& signal, int parsed) {
    if (usbList_.parseJsonDataForUsbDevice(&signal, parsed) != 0) {
        return;
    }
    if (usbDialogOpen_ && usbTable_) {
        FillUsbTable(usbTable_.data(), usbList_.devices(), QString::fromStdString(settings_.title));
    }
}

void Tupalbar::fillUsbDialog(TupalPopDialog* dialog) {
    const QPoint face = dialog->faceOrigin();
    usbTable_ = CreateUsbTable(dialog, face.x() + 40, face.y() + 110, 492, 237);
    usbTable_->setTipBase(face + QPoint(40, 130));
    FillUsbTable(usbTable_.data(), usbList_.devices(), QString::fromStdString(settings_.title));
    usbTable_->show();
}

void Tupalbar::usbMapDialogButtonSlot() {
    const std::vector<usbDeviceNode> changes = UsbMapChanges(usbTable_.data());
    if (!changes.empty()) {
        processUsbOperationMsg(changes);
    }
    closePopDialog();
    usbDialogOpen_ = false;
}

void Tupalbar::processUsbOperationMsg(const std::vector<usbDeviceNode>& changes) {
    KIMBAL_LOG(LOG_INFO, "processusboperationmsg\n");
    for (const usbDeviceNode& node : changes) {
        const std::string message =
            UsbDeviceMapMessage(node.bus_port, node.vid, node.pid, node.state);
        KIMBAL_LOG(LOG_INFO, "usbMapDialogButtonSlot message:%s\n", message.c_str());
        // One connection per order; corvel answers none.
        sendSocketMessageToSpice(message);
    }
}

}  // namespace kimbal
