// Circle: a filled circle of a fixed size (status lights, the dots on the engine buttons).
#pragma once

#include <QColor>
#include <QWidget>

namespace orvek::gui {

class Circle : public QWidget {
public:
    Circle(int diameter, QColor color, QWidget* parent = nullptr);
    void setColor(QColor color);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

} // namespace orvek::gui
