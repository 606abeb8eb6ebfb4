/*
 * Registers the portal resource file and holds the set-up helpers the sign-in pages share: loading
 * a scaled picture into a label, and giving a page its frameless, centred window with icon, title,
 * object name and size.
 */
#include "PortalResources.h"

#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QString>

#include "Torvin/LogFile.h"
#include "TupalWidget.h"

// Q_INIT_RESOURCE has to be called outside any namespace, which is why this file-level wrapper
// exists.
static void InitResourceFile() {
    Q_INIT_RESOURCE(portalpages);
}

namespace quorin {

void InitPortalPageResources() {
    // A function-local static runs its initialiser once, so repeated calls register the resource
    // only a single time.
    static const bool done = [] {
        InitResourceFile();
        return true;
    }();
    (void)done;
}

void ShowScaledImage(QLabel* label, const QString& path, bool smooth) {
    if (label == nullptr) {
        return;
    }
    QPixmap image(path);
    if (image.isNull()) {
        MV_LOGE("load pictur failed %s", path.toLocal8Bit().constData());
        label->clear();
        return;
    }
    label->setPixmap(image.scaled(label->size(), Qt::KeepAspectRatio,
                                  smooth ? Qt::SmoothTransformation : Qt::FastTransformation));
}

void SetupPageWindow(TupalWidget* page, const char* objectName, int width, int height) {
    page->setWindowFlags(Qt::FramelessWindowHint);
    page->setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    page->setWindowTitle("Morvane tUpal VDI");
    page->setObjectName(objectName);
    page->resize(width, height);
    page->moveToCenter(width, height);
}

}  // namespace quorin
