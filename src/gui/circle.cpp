/*
 * Paints an antialiased ellipse over the widget's fixed square, repainting when the colour
 * changes.
 */
#include "gui/circle.h"

#include <QPainter>

namespace orvek::gui {

Circle::Circle(int diameter, QColor color, QWidget* parent) : QWidget(parent), m_color(color)
{
    setFixedSize(diameter, diameter);
    // Clicks pass through to the widget beneath, such as a button carrying the dot.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Circle::setColor(QColor color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void Circle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(rect());
}

} // namespace orvek::gui
