// The embedded logo as the desktop uses it: application, window and tray icon, and the header.
#pragma once

#include <QIcon>
#include <QPixmap>

class QWidget;

namespace orvek::gui {

// The resource named "icon.png"; a null icon when the embedded data is empty or undecodable.
QIcon iconResource();

// A label showing the logo scaled to fit its space, aspect ratio kept; nullptr when the logo
// cannot be decoded.
QWidget* LoadLogo();

} // namespace orvek::gui
