/*
 * Builds the main window and keeps it in step with the automation engine behind AgentRunner.
 * Buttons call the runner, and render turns the runner's view into texts, colours and enabled
 * buttons, after a click as well as when the runner signals a change. buildUI makes the whole
 * content anew, in the constructor and again after settings are applied, and resets the member
 * pointers render writes through, so it has to come first. applySettings compares the active
 * profile with the one last applied to decide on a restart. Closing the window hides or minimizes
 * it and leaves the program running.
 */
#include "gui/mainwindow.h"

#include <utility>

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QUrl>

#include <fmt/format.h>

#include "common/logger.h"
#include "gui/circle.h"
#include "gui/icon.h"
#include "gui/settings_window.h"
#include "gui/presentation.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// The status light's colour from buildUI until the first render picks one from its own table.
const QColor kInitialGrey(128, 128, 128, 255);
const QColor kGreen(76, 175, 80, 255);
const QColor kGrey(158, 158, 158, 255);
const QColor kAmber(255, 193, 7, 255);
const QColor kRed(244, 67, 54, 255);
// Stands in each metric until render has a figure for it.
const QString kNoValue = QStringLiteral("--");

// The toolkit's padding inside the small cards; the standard margin leaves the figures no room.
constexpr int kCardPad = 4;
// Wider than this, a "what: why" status takes two lines.
constexpr int kStatusWidth = 240;

// Style sheets take the alpha as 0 to 255 here, the same scale as QColor, so QColor(0, 0, 0, 8)
// becomes "rgba(0, 0, 0, 8)".
QString rgba(const QColor& c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// A rounded rectangle in the given shade behind a padded layout.
QFrame* roundedBox(const char* name, const QColor& shade, int radius, QLayout* inner, int pad)
{
    auto* frame = new QFrame;
    frame->setObjectName(name);
    // The selector names the frame because a style sheet also reaches child widgets, and a QLabel
    // is itself a QFrame: a bare QFrame rule would paint the box again behind each label inside.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                             .arg(QLatin1String(name), rgba(shade))
                             .arg(radius));
    inner->setContentsMargins(pad, pad, pad, pad);
    frame->setLayout(inner);
    return frame;
}

// Asked of the style on each call, not kept in a constant, because the style is there only once
// the QApplication exists.
int standardPad() { return QApplication::style()->pixelMetric(QStyle::PM_LayoutLeftMargin); }

// A flat button with a small coloured dot over the left end of its face.
class DotButton : public QPushButton {
public:
    // The dot is a child of the button but in no layout, so it lies over the face and resizeEvent
    // has to place it. The texts passed in start with two spaces to leave it room.
    DotButton(const QString& text, QColor dot) : QPushButton(text), m_dot(new Circle(8, dot, this))
    {
        setFlat(true);
    }
    Circle* dot() const { return m_dot; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QPushButton::resizeEvent(event);
        // Centred in height, 8 pixels from the left: a button 30 high with a dot 8 high puts it at
        // y = 11.
        m_dot->move(8, (height() - m_dot->height()) / 2);
    }

private:
    Circle* m_dot;
};

const config::ConnectionProfile* activeProfile(const config::Config& c) { return c.GetActiveProfile(); }

} // namespace

// Gives nullopt without an active profile. Endpoint and station are joined as they stand, with no
// escaping; openDashboard checks the result by parsing it.
std::optional<std::string> dashboardURL(const config::Config& cfg)
{
    const config::ConnectionProfile* p = activeProfile(cfg);
    if (!p)
        return std::nullopt;
    return fmt::format("{}/dashboard/stations/{}", p->APIEndpoint, p->StationID);
}

void openDashboard(const config::SharedConfig& cfg, const UrlOpener& open)
{
    // The URL is built inside the read and comes out as a string of its own, so no pointer into
    // the config is used after the read ends.
    auto url = cfg.read([](const config::Config& c) { return dashboardURL(c); });
    if (!url) {
        ORVEK_LOG("No active profile configured");
        return;
    }
    auto parsed = parseURL(*url);
    if (!parsed) {
        ORVEK_LOG("Failed to open dashboard URL: {}", parsed.error());
        return;
    }
    // A given opener takes the place of the desktop's browser; an empty one means the browser.
    if (open)
        open(*parsed);
    else
        QDesktopServices::openUrl(*parsed);
}

MainWindow::MainWindow(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentRunner> runner)
    : MainWindow(std::move(cfg), std::move(runner), Options{})
{
}

MainWindow::MainWindow(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentRunner> runner,
                       Options options)
    : m_config(std::move(cfg)), m_runner(std::move(runner)), m_options(std::move(options))
{
    setWindowTitle(QStringLiteral("OrvekStreamer"));
    QIcon icon = iconResource();
    if (!icon.isNull())
        setWindowIcon(icon);
    // Remembers which profile the window starts with, as the baseline for the first applySettings.
    // The strings are copied, as the profile pointer belongs to the config being read.
    m_config->read([this](const config::Config& c) {
        if (const auto* p = c.GetActiveProfile()) {
            m_appliedHadProfile = true;
            m_appliedProfileName = p->Name;
            m_appliedStationID = p->StationID;
        }
    });
    buildUI();
    setFixedSize(360, 480);
    sizeAndCentre(this, 360, 480);
    // Connected after buildUI, because render writes through the widget pointers set there. With
    // this as the context, the connection ends with the window.
    connect(m_runner.get(), &AgentRunner::changed, this, [this] { render(); });
}

MainWindow::~MainWindow() = default;

// Leaves the widgets in their initial state, Start enabled, Stop and Live disabled; a caller that
// rebuilds during a run has to call render afterwards, as applySettings does.
void MainWindow::buildUI()
{
    // Without an active profile both texts are empty and the badge keeps its captions alone.
    auto [station, profile] = m_config->read([](const config::Config& c) {
        const auto* p = c.GetActiveProfile();
        return p ? std::pair(p->StationID, p->Name) : std::pair(std::string(), std::string());
    });

    QBoxLayout* content = vbox(true);

    // Header
    QBoxLayout* header = hbox(true);
    // Without a logo the name is shown as text, so the header is never empty.
    if (QWidget* logo = LoadLogo()) {
        logo->setMinimumSize(240, 85);
        header->addWidget(logo, 0, Qt::AlignHCenter);
    } else {
        header->addWidget(makeLabel(QStringLiteral("ORVEKSTREAMER"), {.bold = true, .centred = true}));
    }
    content->addLayout(header);

    // Station badge
    m_stationLabel = makeLabel(qs(station), {.monospace = true, .centred = true});
    m_stationLabel->setObjectName("stationLabel");
    auto* profileLabel = makeLabel(qs(profile), {.italic = true, .centred = true});
    profileLabel->setObjectName("profileLabel");
    QBoxLayout* badge = vbox();
    for (auto [caption, value] : {std::pair{"STATION", m_stationLabel}, std::pair{"PROFILE", profileLabel}}) {
        QBoxLayout* row = hbox();
        row->addStretch(1);
        row->addWidget(makeLabel(QString::fromLatin1(caption)));
        row->addWidget(value);
        row->addStretch(1);
        badge->addLayout(row);
    }
    content->addLayout(badge);
    content->addStretch(1);

    // Status card
    m_statusIndicator = new Circle(12, kInitialGrey);
    m_statusIndicator->setObjectName("statusIndicator");
    m_statusText = makeLabel(QStringLiteral("Disconnected"), {.bold = true});
    m_statusText->setObjectName("statusText");
    m_modeLabel = makeLabel(QStringLiteral("Stopped"));
    m_modeLabel->setObjectName("modeLabel");
    QBoxLayout* statusRow = hbox();
    statusRow->addWidget(m_statusIndicator);
    statusRow->addWidget(m_statusText, 1);
    statusRow->addWidget(m_modeLabel);
    content->addWidget(roundedBox("statusCard", QColor(0, 0, 0, 8), 8, statusRow, standardPad()));

    // Metrics
    QBoxLayout* metrics = hbox();
    metrics->addWidget(createMetricItem(QStringLiteral("⏱"), QStringLiteral("STREAMING"), kNoValue));
    metrics->addWidget(createMetricItem(QStringLiteral("📡"), QStringLiteral("BANDWIDTH"), kNoValue));
    metrics->addWidget(createMetricItem(QStringLiteral("💾"), QStringLiteral("STREAMED"), kNoValue));
    content->addLayout(metrics);
    content->addStretch(1);

    // Engine
    auto* start = new DotButton(QStringLiteral("  Start Engine"), kGreen);
    start->setObjectName("startBtn");
    start->dot()->setObjectName("startDot");
    auto* stop = new DotButton(QStringLiteral("  Stop Engine"), kRed);
    stop->setObjectName("stopBtn");
    stop->dot()->setObjectName("stopDot");
    // Stop and Live stay off until render learns from the runner that they make sense.
    stop->setEnabled(false);
    m_startBtn = start;
    m_stopBtn = stop;
    connect(start, &QPushButton::clicked, this, [this] { onStart(); });
    connect(stop, &QPushButton::clicked, this, [this] { onStop(); });
    QBoxLayout* engine = vbox();
    engine->addWidget(makeLabel(QStringLiteral("Automation Engine"), {.bold = true}));
    engine->addWidget(makeLabel(QStringLiteral("Plays scheduled playlists automatically")));
    engine->addWidget(makeLabel(QString()));
    engine->addLayout(gridOfTwo({start, stop}));
    content->addLayout(engine);

    // Live
    m_liveBtn = makeButton(QStringLiteral("🎙️ Start Live Session"), Importance::Medium);
    m_liveBtn->setObjectName("liveBtn");
    m_liveBtn->setEnabled(false);
    connect(m_liveBtn, &QPushButton::clicked, this, [this] { onGoLive(); });
    QBoxLayout* liveInner = vbox();
    liveInner->addWidget(m_liveBtn);
    auto* gradient = new QFrame;
    gradient->setObjectName("liveGradient");
    gradient->setStyleSheet(QStringLiteral("QFrame#liveGradient { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                           "stop:0 rgba(147, 51, 234, 255), stop:1 rgba(249, 115, 22, 255)); }"));
    liveInner->setContentsMargins(kCardPad, kCardPad, kCardPad, kCardPad);
    gradient->setLayout(liveInner);
    QBoxLayout* live = vbox();
    live->addWidget(makeLabel(QStringLiteral("Live Broadcasting"), {.bold = true}));
    live->addWidget(makeLabel(QStringLiteral("Stream your voice live to listeners")));
    live->addWidget(makeLabel(QString()));
    live->addWidget(gradient);
    content->addLayout(live);

    // Settings and dashboard
    QPushButton* settings = makeButton(QStringLiteral("⚙️ Settings"), Importance::Low);
    settings->setObjectName("settingsBtn");
    QPushButton* dashboard = makeButton(QStringLiteral("🌐 Open Dashboard"), Importance::Medium);
    dashboard->setObjectName("dashboardBtn");
    connect(settings, &QPushButton::clicked, this, [this] { onSettings(); });
    connect(dashboard, &QPushButton::clicked, this, [this] { onOpenDashboard(); });
    content->addLayout(gridOfTwo({settings, dashboard}));
    content->addStretch(1);

    // The previous content goes at once from the window's children; it may be in the middle
    // of delivering an event, so it is deleted later.
    if (QWidget* old = takeCentralWidget()) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    setCentralWidget(container(content));
}

// Builds one metric card as a darker frame around a lighter one, and keeps the value label in the
// member that render fills.
QWidget* MainWindow::createMetricItem(const QString& icon, const QString& title, const QString& value)
{
    auto* valueLabel = makeLabel(value, {.bold = true, .centred = true});
    // The title decides which member gets the label. A title changed in buildUI but not here would
    // leave that member null, or after a rebuild pointing at a deleted label, and render writes
    // through it unchecked.
    if (title == QLatin1String("STREAMING")) {
        m_uptimeValue = valueLabel;
        valueLabel->setObjectName("uptimeValue");
    } else if (title == QLatin1String("BANDWIDTH")) {
        m_bandwidthValue = valueLabel;
        valueLabel->setObjectName("bandwidthValue");
    } else if (title == QLatin1String("STREAMED")) {
        m_streamedValue = valueLabel;
        valueLabel->setObjectName("streamedValue");
    }
    QBoxLayout* column = vbox();
    column->addWidget(makeLabel(icon, {.centred = true}));
    column->addWidget(makeLabel(title, {.monospace = true, .centred = true}));
    column->addWidget(valueLabel);
    QFrame* inner = roundedBox("metricInner", QColor(0, 0, 0, 12), 6, column, kCardPad);
    QBoxLayout* outerLayout = vbox();
    outerLayout->addWidget(inner);
    return roundedBox("metricOuter", QColor(0, 0, 0, 30), 6, outerLayout, kCardPad);
}

// Reads the runner's view once, so everything drawn here belongs to the same moment. It changes
// nothing in the runner and can be called as often as needed.
void MainWindow::render()
{
    const Presentation p = present(m_runner->view(), std::chrono::system_clock::now());
    // Indexed by the value of p.light, so the order has to match that enum, and a fifth light
    // would need a colour here too.
    static const QColor lights[] = {kGrey, kGreen, kAmber, kRed};
    m_statusIndicator->setColor(lights[static_cast<int>(p.light)]);
    // "What — why" (or a long "What: why"): the why on a line of its own, in the lighter weight,
    // so the card keeps two lines.
    qsizetype split = p.status.indexOf(QStringLiteral(" — "));
    qsizetype keep = 2;
    // The colon counts only when there is no dash and the text is too wide: a short "What: why"
    // stays on one line. The width is measured in the label's own bold font.
    if (split < 0 && m_statusText->fontMetrics().horizontalAdvance(p.status) > kStatusWidth) {
        split = p.status.indexOf(QStringLiteral(": "));
        keep = 1;
    }
    // A separator at the very start leaves nothing for the first line, so 0 is treated like not
    // found.
    if (split > 0) {
        m_statusText->setTextFormat(Qt::RichText);
        // keep is the part of the separator that stays on the first line, and the 1 skips the
        // space after it. "Error — no route" has split 5 and keep 2: left(7) is "Error —" and
        // mid(8) is "no route". "Error: no route" has keep 1, giving left(6) and mid(7). Both
        // halves are escaped, as the label now reads HTML and a "<" in an error would otherwise be
        // taken for a tag.
        m_statusText->setText(p.status.left(split + keep).toHtmlEscaped() + QStringLiteral("<br><span style=\"font-weight:normal\">") +
                              p.status.mid(split + keep + 1).toHtmlEscaped() + QStringLiteral("</span>"));
    } else {
        // The format has to be set back, since an earlier status may have left the label in rich
        // text.
        m_statusText->setTextFormat(Qt::PlainText);
        m_statusText->setText(p.status);
    }
    m_statusText->setToolTip(p.status);
    // An engine's error can be long: the card keeps one line, the whole text is the tooltip.
    m_modeLabel->setText(m_modeLabel->fontMetrics().elidedText(p.mode, Qt::ElideRight, 220));
    m_modeLabel->setToolTip(p.mode);
    m_uptimeValue->setText(p.uptime);
    m_bandwidthValue->setText(p.bandwidth);
    m_streamedValue->setText(p.streamed);
    m_startBtn->setEnabled(p.startEnabled);
    m_stopBtn->setEnabled(p.stopEnabled);
    m_liveBtn->setEnabled(p.liveEnabled);
}

void MainWindow::onStart()
{
    m_runner->start();
    // Updates the buttons right after the call, without waiting for the runner's changed signal.
    render();
}

void MainWindow::onStop()
{
    m_runner->stop();
    render();
}

void MainWindow::onGoLive()
{
    // The button's state dates from the last render, and the engine may have stopped since then,
    // so it is asked again.
    if (!m_runner->agent().IsRunning()) {
        ORVEK_LOG("[Live] Cannot start live session: agent is not running");
        return;
    }
    ShowLiveWindow(m_config, m_options.live);
}

void MainWindow::onSettings()
{
    // The running check holds its own reference to the runner, while the apply callback works on
    // this window itself.
    m_settingsWindow = ShowSettingsWindow(
        this, *m_config, [runner = m_runner] { return runner->agent().IsRunning(); },
        [this](config::SharedConfig& cfg) { applySettings(cfg); },
        m_options.listDevices ? m_options.listDevices : DeviceLister(audio::listDevices));
}

void MainWindow::onOpenDashboard() { openDashboard(*m_config, m_options.openUrl); }

// Runs when the settings window applies its changes: the agent gets the new config first, then
// restarts if the profile is another one, and the content is rebuilt last.
void MainWindow::applySettings(config::SharedConfig& cfg)
{
    auto now = cfg.read([](const config::Config& c) -> std::optional<std::pair<std::string, std::string>> {
        if (const auto* p = c.GetActiveProfile())
            return std::pair(p->Name, p->StationID);
        return std::nullopt;
    });
    // Only the name and the station ID are compared. Moving from station A to B under the same
    // name counts as a change; a new endpoint alone does not, and reaches the agent through
    // UpdateConfig without a restart. Having no profile, before or now, counts as changed too.
    const bool changed = !now || !m_appliedHadProfile || now->first != m_appliedProfileName ||
                         now->second != m_appliedStationID;
    m_appliedHadProfile = now.has_value();
    m_appliedProfileName = now ? now->first : std::string();
    m_appliedStationID = now ? now->second : std::string();
    // Comes before the restart, so that the new run begins with the new config.
    m_runner->agent().UpdateConfig(m_config);

    // A stopped engine is left stopped: applying settings never starts it.
    if (changed && m_runner->agent().IsRunning()) {
        ORVEK_LOG("Profile changed while running - stopping and restarting agent...");
        m_runner->restart();
    }
    buildUI();
    render(); // the new widgets show the current phase, not the initial one
    ORVEK_LOG("✓ Settings applied");
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // An ignored close event keeps the window and its widgets alive, so the engine and the
    // runner's signals carry on as before.
    event->ignore();
    // The option, when set, answers in place of the system's tray check.
    bool tray = m_options.trayAvailable ? m_options.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    if (tray) {
        hide();
        return;
    }
    // Hidden with no tray to bring it back, the running program would have no window at all.
    ORVEK_LOG("No system tray available: minimizing the window instead of hiding it");
    showMinimized();
}

} // namespace orvek::gui
