/*
 * Builds the title band shared by pages: a frame holding a logo, a caption and minimise and close
 * buttons, all children of the frame. Build allocates step by step and calls Release on any
 * failure, so callers get either a full header or null members. The page owner connects the two
 * buttons and calls Release when tearing down.
 */
#include "PageHeader.h"

#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <new>

#include "Torvin/LogFile.h"

// A null image pointer or an empty path only logs. A failed load leaves the image as it was.
void LoadPageIcon(const QString& path, QImage* image) {
    if (path.isEmpty() || image == nullptr) {
        MV_LOGE("IconPath or icon data is null");
        return;
    }
    if (!image->load(path)) {
        MV_LOGE("load pictur failed %s", qPrintable(path));
    }
}

bool PageHeader::Build(QWidget* page) {
    frame = new (std::nothrow) QFrame(page);
    if (frame == nullptr) {
        MV_LOGE("new QFrame failed.");
        return false;
    }
    logo = new (std::nothrow) QLabel(frame);
    // Each allocation runs only if the one before it succeeded, so a single null check below tells
    // where the chain stopped.
    title = logo != nullptr ? new (std::nothrow) QLabel(frame) : nullptr;
    logoImage = title != nullptr ? new (std::nothrow) QImage() : nullptr;
    if (logoImage == nullptr) {
        if (title == nullptr) {
            MV_LOGE("new QLabel failed.");
        } else {
            MV_LOGE("new QImage failed.");
        }
        // Deletes whatever was made and resets every member to null.
        Release();
        return false;
    }
    minButton = new (std::nothrow) QPushButton(frame);
    closeButton = minButton != nullptr ? new (std::nothrow) QPushButton(frame) : nullptr;
    if (closeButton == nullptr) {
        MV_LOGE("new QPushButton failed.");
        Release();
        return false;
    }
    frame->setObjectName("SpiceColorBackground");
    title->setObjectName("TitleStyle");
    minButton->setObjectName("NoBackGround");
    closeButton->setObjectName("NoBackGround");
    frame->setGeometry(0, 0, 480, 48);
    logo->setGeometry(18, 10, 29, 28);
    // If the load fails, the logo label gets a pixmap made from an empty image.
    LoadPageIcon(":/Resources/images/whitemorvanelogo.png", logoImage);
    logo->setPixmap(QPixmap::fromImage(*logoImage));
    title->setGeometry(54, 13, 100, 22);
    title->setText("Hastor");
    minButton->setGeometry(413, 16, 16, 16);
    minButton->setIcon(QIcon(":/Resources/images/whiteminimizepic.png"));
    minButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setGeometry(448, 16, 16, 16);
    closeButton->setIcon(QIcon(":/Resources/images/whiteclosepic.png"));
    closeButton->setFocusPolicy(Qt::NoFocus);
    return true;
}

// Widgets go through deleteLater. The QImage is not a QObject, so it is deleted at once.
void PageHeader::Release() {
    for (QObject* object : {static_cast<QObject*>(closeButton), static_cast<QObject*>(minButton),
                            static_cast<QObject*>(title), static_cast<QObject*>(logo),
                            static_cast<QObject*>(frame)}) {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
    // Resetting to a default PageHeader after this makes a second Release do nothing.
    delete logoImage;
    *this = PageHeader();
}
