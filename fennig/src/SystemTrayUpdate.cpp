// The update prompt: upgrade now (pelgrim), open directly or cancel.
#include <arpa/inet.h>

#include <QAbstractButton>

#include "PeerRequests.h"
#include "SystemTray.h"
#include "SystemTrayShared.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "WindowPlace.h"

namespace fennig {

// Saves the request before anything else, because the three button slots take no arguments and
// answer with these stored values. The fields are set even when the address check below refuses
// the address and no box is shown.
void SystemTray::ShowUpgradeTipDialog(const std::string& address, int32_t port, int32_t eventId,
                                      int32_t rcId, const std::string& accessKey) {
    MV_LOGI("[UDM] show upgrade dialog");
    mUpgradeAddress = address;
    mUpgradePort = port;
    mUpgradeEventId = eventId;
    mUpgradeRcId = rcId;
    mUpgradeAccessKey = accessKey;
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
        MV_LOGE("upgrade vdc address is invalid");
        return;
    }
    // A prompt still open from an earlier request is closed and deleted. Only one box then exists,
    // and its button connections go with it, so old buttons cannot fire the slots again.
    if (mUpgradeBox != nullptr) {
        mUpgradeBox->close();
        delete mUpgradeBox;
        mUpgradeBox = nullptr;
    }
    // The flags leave a title bar without system buttons. The box is parented to the tray.
    mUpgradeBox =
        new QMessageBox(QMessageBox::Warning, TrayTexts::tr("Continue to open this resource?"),
                        TrayTexts::tr("If the client is not updated immediately, full "
                                      "functionality will not be available."),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this,
                        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // The standard Yes, No and Cancel buttons are reused as the three choices. Only their texts
    // change.
    QAbstractButton* upgrade = mUpgradeBox->button(QMessageBox::Yes);
    QAbstractButton* direct = mUpgradeBox->button(QMessageBox::No);
    QAbstractButton* cancel = mUpgradeBox->button(QMessageBox::Cancel);
    upgrade->setText(TrayTexts::tr("Upgrade now"));
    direct->setText(TrayTexts::tr("Open directly"));
    cancel->setText(TrayTexts::tr("Cancel"));
    mUpgradeBox->setDefaultButton(QMessageBox::Yes);
    // Pressing Escape activates Cancel, so it also sends the cancel message.
    mUpgradeBox->setEscapeButton(QMessageBox::Cancel);
    connect(upgrade, &QAbstractButton::clicked, this, &SystemTray::OnUpgradeBtnClicked);
    connect(direct, &QAbstractButton::clicked, this, &SystemTray::OnDirectOpenClicked);
    connect(cancel, &QAbstractButton::clicked, this, &SystemTray::SendLocalMsgCancelUpgrade);
    // The box is non-modal so the tray keeps handling its other events while the prompt waits.
    mUpgradeBox->setModal(false);
    mUpgradeBox->show();
    // The box adds a close button for its escape button when it is shown;
    // the prompt is answered by its three buttons alone.
    mUpgradeBox->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // setWindowFlags hides a visible widget, so the box must be shown again after the flags are
    // reset.
    mUpgradeBox->show();
    // Centring happens after the final show, on the screen the tray runs on.
    CentreOnScreen(mUpgradeBox, mScreenId);
}

void SystemTray::OnUpgradeBtnClicked() {
    MV_LOGI("[UDM] upgrade now");
    torvin::SpawnOptions options;
    // Port and screen are passed as decimal text; for example, port 443 and screen 1 become "-p
    // 443 -s 1".
    pid_t child =
        torvin::Runner().Spawn({torvin::paths::Bin("pelgrim"), "-h", mUpgradeAddress, "-p",
                                std::to_string(mUpgradePort), "-s", std::to_string(mScreenId)},
                               options);
    // The tray quits only after a successful spawn. On failure it stays running.
    if (child < 0) {
        MV_LOGE("do fork failed");
        return;
    }
    MV_LOGI("start auto update, exit");
    Quit();
}

void SystemTray::OnDirectOpenClicked() {
    MV_LOGI("[UDM] on direct open clicked, open rcid[%d], eventId[%d]", mUpgradeRcId,
            mUpgradeEventId);
    // Starts the session without upgrading. The request goes to the hastor socket with kMvJsonNoId
    // and carries the saved event, rcid and access key.
    SendSocketMessage(JsonRpcRequestText("vdi_start_session", kMvJsonNoId,
                                         [this](MvJsonRpc& b) {
                                             b.Add("event_id", mUpgradeEventId);
                                             b.Add("rcid", mUpgradeRcId);
                                             b.Add("vdi_access_key", mUpgradeAccessKey);
                                         }),
                      morvane::shared::kHastorSocket);
}

void SystemTray::SendLocalMsgCancelUpgrade() {
    // Only the event id is sent, so hastor can match the cancel to its upgrade request.
    std::string text = JsonRpcRequestText("vdi_cancel_upgrade", kMvJsonNoId, [this](MvJsonRpc& b) {
        b.Add("event_id", mUpgradeEventId);
    });
    MV_LOGI("send message is %s", text.c_str());
    SendSocketMessage(text, morvane::shared::kHastorSocket);
}

}  // namespace fennig
