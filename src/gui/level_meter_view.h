// The input level meter of the live window: a bar per channel (RMS filled in the zone colours,
// peak as a thin bar over it), the peak-hold mark, a clip lamp per channel, and the dB scale.
// It polls its meter on a timer and shows "no level" while the meter has none. UI thread only.
#pragma once

#include <chrono>
#include <memory>

#include <QTimer>
#include <QWidget>

#include "audio/level.h"

namespace orvek::gui {

class LevelMeterView : public QWidget {
public:
    explicit LevelMeterView(QWidget* parent = nullptr,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    ~LevelMeterView() override;

    // Meters from now on with meter (the old one is let go first); none: "no level". A meter made
    // by shareMeter is let go without waiting for its read in progress.
    void setMeter(std::shared_ptr<audio::LevelMeter> meter);
    bool hasMeter() const { return m_meter != nullptr; }
    bool hasLevel() const { return m_available; }
    const audio::MeterDisplay& display() const { return m_display; }
    unsigned long long frames() const { return m_frames; } // repaints asked for so far

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void poll();

    std::shared_ptr<audio::LevelMeter> m_meter;
    audio::MeterDisplay m_display;
    bool m_available = false;
    unsigned long long m_lastBlocks = 0;
    unsigned long long m_frames = 0;
    QTimer m_timer;
};

// A meter whose last owner, on whatever thread, never waits for it: a meter's end joins its
// reading thread, which waits as long as its source stalls, so that end runs in the background
// (and is joined with the application's other background work when it quits).
std::shared_ptr<audio::LevelMeter> shareMeter(std::unique_ptr<audio::LevelMeter> meter);

// Where a level (dBFS, -60 … 0) lies on a bar of width pixels.
int meterX(float db, int width);

} // namespace orvek::gui
