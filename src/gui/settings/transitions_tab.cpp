// The Transitions tab: the crossfade length of the playout engine.
#include <algorithm>
#include <cmath>

#include <QBoxLayout>
#include <QLabel>
#include <QSlider>

#include <fmt/format.h>

#include "gui/settings/tabs.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// The slider counts half seconds: 0 to 10 seconds in steps of 0.5.
constexpr int kStepsPerSecond = 2;
constexpr int kMaxSeconds = 10;

QString secondsText(double seconds) { return qs(fmt::format("{:.1f} seconds", seconds)); }

} // namespace

QWidget* createTransitionsTab(config::AudioSettings& settings)
{
    auto* value = makeLabel(secondsText(settings.FadeDuration), {.bold = true});
    value->setObjectName("fadeValueLabel");

    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName("fadeSlider");
    slider->setRange(0, kMaxSeconds * kStepsPerSecond);
    slider->setSingleStep(1);
    slider->setPageStep(kStepsPerSecond);
    // Only a move writes: a saved fade between the steps is shown as read until then.
    slider->setValue(static_cast<int>(std::lround(std::clamp(settings.FadeDuration, 0.0, double(kMaxSeconds)) *
                                                  kStepsPerSecond)));
    QObject::connect(slider, &QSlider::valueChanged, value, [&settings, value](int steps) {
        settings.FadeDuration = static_cast<double>(steps) / kStepsPerSecond;
        value->setText(secondsText(settings.FadeDuration));
    });

    QBoxLayout* content = vbox(true);
    content->addWidget(makeLabel(QStringLiteral("Fade Duration"), {.bold = true}));
    content->addWidget(value);
    content->addWidget(slider);
    content->addWidget(makeLabel(QString()));
    content->addWidget(makeLabel(QStringLiteral("Smooth fade when switching between live and automation"),
                                 {.wrapped = true}));
    content->addWidget(makeLabel(QStringLiteral("Recommended: 2-3 seconds"), {.italic = true}));
    content->addStretch();
    return container(content);
}

} // namespace orvek::gui
