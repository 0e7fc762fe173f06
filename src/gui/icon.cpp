/*
 * Decodes the embedded PNG afresh for each request and hands it out as an icon or as a scaling
 * widget. A null pixmap, from empty or undecodable data, is the one failure sign, and both public
 * functions check it.
 */
#include "gui/icon.h"

#include <QPainter>
#include <QWidget>

#include "assets/assets.h"

namespace orvek::gui {
namespace {

QPixmap logoPixmap()
{
    QPixmap pixmap;
    auto data = assets::IconData();
    if (!data.empty())
        pixmap.loadFromData(data.data(), static_cast<uint>(data.size()), "PNG");
    return pixmap;
}

// Draws the pixmap as large as its space allows, centred, aspect ratio kept.
class LogoView : public QWidget {
public:
    explicit LogoView(QPixmap pixmap) : m_pixmap(std::move(pixmap)) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // For example, a 200x100 logo in a 100x100 widget is drawn at 100x50, with equal space
        // above and below.
        QSize size = m_pixmap.size().scaled(this->size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), size);
        target.moveCenter(rect().center());
        painter.drawPixmap(target, m_pixmap);
    }

private:
    QPixmap m_pixmap;
};

} // namespace

QIcon iconResource()
{
    QPixmap pixmap = logoPixmap();
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

QWidget* LoadLogo()
{
    QPixmap pixmap = logoPixmap();
    if (pixmap.isNull())
        return nullptr;
    // Created without a parent, so the caller must place it in a layout or otherwise own it.
    auto* view = new LogoView(std::move(pixmap));
    view->setObjectName("logo");
    return view;
}

} // namespace orvek::gui
