// The dark band at the top of the server-address and login pages: the white
// logo, the caption and the minimise and close buttons.
#pragma once

class QFrame;
class QImage;
class QLabel;
class QPushButton;
class QString;
class QWidget;

struct PageHeader {
    QFrame* frame = nullptr;
    QLabel* logo = nullptr;
    QLabel* title = nullptr;
    QPushButton* minButton = nullptr;
    QPushButton* closeButton = nullptr;
    QImage* logoImage = nullptr;

    // Creates the band on the page, 480 x 48 at the top; false (logged, what
    // was made released) when an allocation fails.
    bool Build(QWidget* page);
    // Releases the widgets (deleteLater) and the image, and clears the members.
    void Release();
};

// Loads an image file into image; logs why it could not.
void LoadPageIcon(const QString& path, QImage* image);
