#include "PortalResources.h"

#include <QLabel>
#include <QPixmap>
#include <QString>

#include "Torvin/LogFile.h"

static void InitResourceFile() {
    Q_INIT_RESOURCE(portalpages);
}

namespace quorin {

void InitPortalPageResources() {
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

}  // namespace quorin
