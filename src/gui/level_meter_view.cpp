/*
 * Shows audio levels as bars with a dB scale, by polling a meter from a timer on the UI thread.
 * Each poll takes the latest reading, feeds it to m_display, which keeps the values to draw, and
 * asks for a repaint only when something new came in. Painting reads m_display and m_available and
 * never touches the meter. Meters wrapped by shareMeter are destroyed on a background thread, so
 * letting go of one does not hold up the UI.
 */
#include "gui/level_meter_view.h"

#include <algorithm>

#include <QPainter>

#include "gui/background.h"

namespace orvek::gui {
namespace {

constexpr float kYellowFrom = -18.0f;
constexpr float kRedFrom = -6.0f;
constexpr int kBarHeight = 9;
constexpr int kGap = 3;
constexpr int kLamp = 12;
constexpr int kScaleHeight = 12;

const QColor kTrack(40, 40, 40);
const QColor kGreen(46, 160, 67);
const QColor kYellow(230, 190, 30);
const QColor kRed(220, 50, 40);
const QColor kLampOff(70, 30, 30);

} // namespace

std::shared_ptr<audio::LevelMeter> shareMeter(std::unique_ptr<audio::LevelMeter> meter)
{
    if (!meter)
        return nullptr;
    // If the shared_ptr cannot allocate its bookkeeping, it runs this deleter itself, so the
    // released pointer does not leak. joinBackground waits for deletions still under way.
    return std::shared_ptr<audio::LevelMeter>(meter.release(), [](audio::LevelMeter* m) {
        runInBackground([m](std::stop_token) { delete m; });
    });
}

int meterX(float db, int width)
{
    // Out-of-range levels stick to the ends: the floor maps to 0 and 0 dB or more to the full
    // width. The added 0.5 rounds to the nearest pixel, so a position of 99.6 gives 100.
    const float clamped = std::clamp(db, audio::kFloorDb, 0.0f);
    return static_cast<int>((clamped - audio::kFloorDb) / -audio::kFloorDb * static_cast<float>(width) + 0.5f);
}

LevelMeterView::LevelMeterView(QWidget* parent, std::chrono::milliseconds interval) : QWidget(parent)
{
    setObjectName("levelMeter");
    setAttribute(Qt::WA_OpaquePaintEvent); // paints every pixel: nothing to clear first
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
}

LevelMeterView::~LevelMeterView() = default;

void LevelMeterView::setMeter(std::shared_ptr<audio::LevelMeter> meter)
{
    m_meter.reset(); // its device is let go before the next one is opened
    m_meter = std::move(meter);
    // The old meter's levels, holds and block count must not carry over to the new one. Until its
    // first available reading the view shows "no level".
    m_display.reset();
    m_available = false;
    m_lastBlocks = 0;
    if (m_meter)
        m_timer.start();
    else
        m_timer.stop();
    update();
}

void LevelMeterView::poll()
{
    if (!m_meter)
        return;
    audio::LevelMeter::Reading reading = m_meter->latest();
    // An unchanged block count means no new audio since the last poll, so the same reading is not
    // fed twice.
    const bool fresh = reading.available && reading.blocks != m_lastBlocks;
    m_lastBlocks = reading.blocks;
    if (reading.available != m_available || fresh) {
        m_available = reading.available;
        // An unavailable meter feeds an empty list, which happens once, on the change, and not on
        // each poll.
        m_display.feed(reading.available ? reading.channels : std::vector<audio::ChannelLevel>{},
                       audio::MeterDisplay::Clock::now());
        ++m_frames;
        update();
    }
}

QSize LevelMeterView::sizeHint() const
{
    // Two bars of 9, a gap of 3, the scale's 12 and 4 spare make 37 pixels.
    return {300, 2 * kBarHeight + kGap + kScaleHeight + 4};
}

QSize LevelMeterView::minimumSizeHint() const
{
    return {160, sizeHint().height()};
}

void LevelMeterView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const int barWidth = width() - kLamp - 4;
    const auto& channels = m_display.channels();
    // At least two rows, so the view keeps its shape with a mono source or none.
    const int rows = std::max<int>(2, static_cast<int>(channels.size()));
    // At the hinted height of 37, two rows could have 11 pixels each and are held to 9; six rows
    // would get 1 and are raised to 3, which may run past the bottom edge.
    const int barHeight = std::max(3, std::min(kBarHeight, (height() - kScaleHeight - kGap * (rows - 1)) / rows));

    for (int row = 0; row < rows; ++row) {
        const int y = row * (barHeight + kGap);
        p.fillRect(0, y, barWidth, barHeight, kTrack);
        p.fillRect(barWidth + 4, y, kLamp, barHeight, kLampOff);
        // A row without a level keeps just its empty track and unlit lamp.
        if (!m_available || row >= static_cast<int>(channels.size()))
            continue;
        const auto& c = channels[static_cast<size_t>(row)];
        // RMS: each zone in its colour, up to the level.
        const int rms = meterX(c.rmsDb, barWidth);
        const int yellow = meterX(kYellowFrom, barWidth);
        const int red = meterX(kRedFrom, barWidth);
        // With yellow starting at 100, red at 130 and a level of 150, green covers 0 to 100,
        // yellow 100 to 130 and red 130 to 150. A level of 80 draws green alone.
        p.fillRect(0, y, std::min(rms, yellow), barHeight, kGreen);
        if (rms > yellow)
            p.fillRect(yellow, y, std::min(rms, red) - yellow, barHeight, kYellow);
        if (rms > red)
            p.fillRect(red, y, rms - red, barHeight, kRed);
        // Peak: a thin bar in the middle of the row; the hold mark across it.
        const int peak = meterX(c.peakDb, barWidth);
        p.fillRect(0, y + barHeight / 2 - 1, peak, 2, QColor(255, 255, 255, 150));
        const int hold = meterX(c.holdDb, barWidth);
        // A hold at the floor has nothing to mark and is left out.
        if (c.holdDb > audio::kFloorDb)
            p.fillRect(std::max(0, hold - 1), y, 2, barHeight, c.holdDb >= kRedFrom ? kRed : Qt::white);
        if (c.clipLit)
            p.fillRect(barWidth + 4, y, kLamp, barHeight, kRed);
    }

    // The scale.
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.75));
    p.setFont(small);
    p.setPen(palette().color(QPalette::WindowText));
    // The scale follows the bars actually drawn, so it moves down as channels are added.
    const int scaleY = rows * (barHeight + kGap);
    for (int db : {-60, -40, -30, -18, -12, -6, 0}) {
        const int x = meterX(static_cast<float>(db), barWidth);
        p.drawLine(x, scaleY - kGap + 1, x, scaleY);
        const QString label = QString::number(db);
        const int w = p.fontMetrics().horizontalAdvance(label);
        // Centred on its tick but kept within the bar: a 20-pixel label at x 0 would start at -10
        // and is moved to 0.
        p.drawText(std::clamp(x - w / 2, 0, barWidth - w), scaleY + p.fontMetrics().ascent(), label);
    }
    if (!m_available) {
        p.setPen(QColor(200, 200, 200));
        p.drawText(QRect(0, 0, barWidth, rows * (barHeight + kGap)), Qt::AlignCenter, QStringLiteral("no level"));
    }
}

} // namespace orvek::gui
