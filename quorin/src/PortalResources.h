// The pictures, style sheet and terms of use of the portal and the sign-in
// pages are a resource file of their own inside the static library.
#pragma once

class QLabel;
class QString;

namespace quorin {

// Registers the resources once; every page that uses them calls it first.
void InitPortalPageResources();

// Shows the image file scaled into the label (aspect ratio kept); logs a
// file that cannot be read and leaves the label empty.
void ShowScaledImage(QLabel* label, const QString& path, bool smooth);

}  // namespace quorin
