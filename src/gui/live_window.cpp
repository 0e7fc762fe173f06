/*
 * Connects the widgets of a live broadcast to an audio::LiveSession, which holds the real state;
 * the window keeps only the last view it drew. Clicks and the settled title go to the session as
 * calls, and their results come back through draw, run by a ticker and by the session's change
 * callback. That callback passes through a UiTarget which the destructor clears, so a late one
 * finds no window to touch. A normal end goes through closeEvent, which ends the session, stops
 * the ticker and lets the meter go before Qt deletes the window.
 */
#include "gui/live_window.h"

#include <optional>
#include <utility>

#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "common/logger.h"
#include "gui/background.h"
#include "gui/circle.h"
#include "gui/level_meter_view.h"
#include "gui/ui_target.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// The one open live window; UI thread only.
QPointer<LiveWindow> activeLiveWindow;

// One entry per device in the order given: a row of the combo box is used as a device index later,
// so nothing may be sorted or left out here.
QStringList deviceEntries(const std::vector<audio::Device>& devices)
{
    QStringList entries;
    for (const auto& d : devices)
        entries << qs(d.IsDefault ? d.Name + " (Default)" : d.Name);
    return entries;
}

} // namespace

QString formatDuration(std::chrono::seconds d)
{
    return qs(audio::formatDuration(d));
}

LiveWindow* ShowLiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps)
{
    // The QPointer turns null when the window is deleted, and closeEvent clears it earlier still,
    // so a window that is closing is not brought back. While one is open, the cfg and deps of this
    // call are dropped.
    if (activeLiveWindow) {
        activeLiveWindow->show();
        activeLiveWindow->raise();
        activeLiveWindow->activateWindow();
        ORVEK_LOG("[Live] Focusing existing live window");
        return activeLiveWindow;
    }
    auto* window = new LiveWindow(std::move(cfg), std::move(deps));
    sizeAndCentre(window, 400, 380);
    window->show();
    // The constructor only wires the session up; it starts here, once the window is shown. A
    // LiveWindow made in another way stays at its starting texts until something starts its
    // session.
    window->m_session->start();
    activeLiveWindow = window;
    return window;
}

LiveWindow::LiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps)
    : QWidget(nullptr, Qt::Window), m_target(UiTarget::make(this)), m_tick(deps.tick)
{
    // The window owns itself: nobody deletes it by hand, and a pointer kept to it has to be a
    // QPointer or be cleared on close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Live Broadcasting"));
    audio::LiveSession::Deps session;
    session.listDevices = std::move(deps.listDevices);
    session.newCapture = std::move(deps.newCapture);
    // A meter is let go in the background: its end waits for a read its source may stall.
    session.newMeter = [newMeter = std::move(deps.newMeter)](const audio::Device& device) {
        // Both ways of opening a meter end in shareMeter, so dropping the last reference never
        // blocks the UI thread on a stalled source.
        return shareMeter(newMeter ? newMeter(device) : audio::openLevelMeter(device));
    };
    session.loadSettings = std::move(deps.loadSettings);
    session.defaultRecordingFolder = defaultRecordingFolder;
    session.wallClock = std::move(deps.wallClock);
    session.now = std::move(deps.now);
    session.startDelay = deps.startDelay;
    session.switchPause = deps.switchPause;
    session.spawn = runInBackground;
    // The callback holds its own reference to the target, as it can outlive the window. The
    // captured this is used only inside the posted call, which the target no longer runs after
    // clear.
    session.changed = [this, target = m_target] { target->post([this] { draw(); }); };
    // The session comes before buildUI, whose ticker and buttons all reach for m_session.
    m_session = std::make_unique<audio::LiveSession>(std::move(cfg), std::move(session));
    buildUI();
}

// Not closed first (closing ends it): the session ends all the same, in the background.
LiveWindow::~LiveWindow()
{
    m_target->clear();
}

void LiveWindow::buildUI()
{
    QBoxLayout* content = vbox(true);
    content->addStretch(1);

    QBoxLayout* indicator = hbox();
    indicator->addStretch(1);
    // Live only once the engine has the stream (see audio::LiveView).
    m_liveLight = new Circle(16, QColor(255, 193, 7, 255));
    m_liveLabel = makeLabel(QStringLiteral("STARTING…"), {.bold = true, .centred = true});
    m_liveLabel->setObjectName("liveLabel");
    indicator->addWidget(m_liveLight);
    indicator->addWidget(m_liveLabel);
    indicator->addStretch(1);
    content->addLayout(indicator);
    content->addWidget(makeLabel(QString()));

    m_deviceLabel = makeLabel(QStringLiteral("Loading..."), {.centred = true});
    m_deviceLabel->setObjectName("deviceLabel");
    m_durationLabel = makeLabel(QStringLiteral("00:00:00"), {.bold = true, .monospace = true, .centred = true});
    m_durationLabel->setObjectName("durationLabel");
    m_statusLabel = makeLabel(QString(), {.centred = true, .wrapped = true});
    m_statusLabel->setObjectName("statusLabel");
    m_showLabel = makeLabel(QString(), {.centred = true, .wrapped = true});
    m_showLabel->setObjectName("showLabel");
    m_meter = new LevelMeterView(this);
    content->addWidget(m_deviceLabel);
    content->addWidget(m_meter);
    content->addWidget(m_durationLabel);
    content->addWidget(m_statusLabel);
    content->addWidget(m_showLabel);
    content->addStretch(1);
    content->addWidget(makeSeparator());

    // The title goes to the engine at once on Enter (or when the field is left), else once the
    // typing has paused: listeners do not see every keystroke.
    m_titleEdit = new QLineEdit;
    m_titleEdit->setObjectName("showTitleEdit");
    m_titleEdit->setPlaceholderText(QStringLiteral("Shown to listeners while you are live"));
    m_titleEdit->setMaxLength(200);
    auto* titleSettle = new QTimer(this);
    titleSettle->setSingleShot(true);
    titleSettle->setInterval(1500);
    // Shared by the timer and the field. Stopping the timer first keeps Enter from being followed
    // by a second send of the same text. With the last key at 2.0 s the title goes out at 3.5 s;
    // with Enter at 2.4 s it goes out then, and the pending send is dropped.
    auto sendTitle = [this, titleSettle] {
        titleSettle->stop();
        m_session->setTitle(m_titleEdit->text().trimmed().toStdString());
    };
    // The start without arguments restarts a running timer, so each keystroke begins the 1.5 s
    // wait again.
    connect(m_titleEdit, &QLineEdit::textChanged, titleSettle, qOverload<>(&QTimer::start));
    connect(titleSettle, &QTimer::timeout, this, sendTitle);
    connect(m_titleEdit, &QLineEdit::editingFinished, this, sendTitle);
    QBoxLayout* titleRow = hbox();
    titleRow->addWidget(makeLabel(QStringLiteral("Show title")));
    titleRow->addWidget(m_titleEdit, 1);
    content->addLayout(titleRow);

    m_changeDeviceBtn = makeButton(QStringLiteral("Change Input"), Importance::Low);
    m_changeDeviceBtn->setObjectName("changeDeviceBtn");
    m_stopBtn = makeButton(QStringLiteral("Stop Live"));
    m_stopBtn->setObjectName("stopLiveBtn");
    // Danger: the error colour.
    m_stopBtn->setStyleSheet(QStringLiteral("QPushButton { background: rgb(244, 67, 54); color: white; "
                                            "border-radius: 4px; padding: 6px; }"));
    connect(m_changeDeviceBtn, &QPushButton::clicked, this, [this] { onChangeDevice(); });
    connect(m_stopBtn, &QPushButton::clicked, this, [this] { onStop(); });
    content->addLayout(gridOfTwo({m_changeDeviceBtn, m_stopBtn}));
    m_retryBtn = makeButton(QStringLiteral("Try Again"), Importance::High);
    m_retryBtn->setObjectName("retryBtn");
    m_retryBtn->hide();
    connect(m_retryBtn, &QPushButton::clicked, this, [this] {
        // Drawn straight away, so the click shows its effect without waiting for the next tick.
        m_session->retry();
        draw();
    });
    content->addWidget(m_retryBtn);
    setLayout(content);

    auto* ticker = new QTimer(this);
    // closeEvent finds the ticker by this name; changing one without the other would leave it
    // running after the close.
    ticker->setObjectName("updateTicker");
    connect(ticker, &QTimer::timeout, this, [this] { draw(); });
    ticker->start(m_tick);
}

// Takes one snapshot of the session and works from that alone. The meter is handled apart from the
// rest: it is an object to hand over, not a value to show, and it must not end up stored in
// m_drawn.
void LiveWindow::draw()
{
    audio::LiveView view = m_session->view();
    // Comparing addresses is enough, because the meter view keeps the drawn meter alive and a new
    // one cannot take its address. An unchanged meter is left to run on undisturbed.
    if (view.meter.get() != m_meterDrawn) {
        m_meterDrawn = view.meter.get();
        m_meter->setMeter(std::move(view.meter));
    }
    view.meter.reset(); // the meter view alone keeps it: it goes with the window
    // The meter is empty on both sides by now, so a new meter alone does not cause the labels to
    // be set again.
    if (m_drawn == view)
        return;
    m_drawn = view;
    switch (view.light) {
    case audio::LiveView::Light::Waiting:
        m_liveLight->setColor(QColor(255, 193, 7, 255));
        break;
    case audio::LiveView::Light::OnAir:
        m_liveLight->setColor(QColor(244, 67, 54, 255));
        break;
    case audio::LiveView::Light::Off:
        m_liveLight->setColor(QColor(158, 158, 158, 255));
        break;
    }
    m_liveLabel->setText(qs(view.headline));
    m_statusLabel->setText(qs(view.status));
    m_retryBtn->setVisible(view.canRetry);
    m_changeDeviceBtn->setEnabled(view.canChangeDevice);
    m_deviceLabel->setText(view.device ? qs(*view.device) : QStringLiteral("Loading..."));
    // A missing duration or show leaves the last text standing, unlike the device, which falls
    // back to its loading text.
    if (view.duration)
        m_durationLabel->setText(formatDuration(*view.duration));
    if (view.show)
        m_showLabel->setText(qs(*view.show));
}

void LiveWindow::onStop()
{
    // Set before close, since closeEvent passes it to the session. Closing by the title bar leaves
    // it false, and so the session can tell the two apart.
    m_stoppedByUser = true;
    close();
}

// The window goes at once; its capture stops in the background, and the quit waits for that.
void LiveWindow::closeEvent(QCloseEvent* event)
{
    m_session->end(m_stoppedByUser);
    // Deletion on close is deferred, so a tick could still come in between; its draw would hand
    // the session's meter back to the view.
    if (auto* ticker = findChild<QTimer*>("updateTicker"))
        ticker->stop();
    m_meter->setMeter(nullptr);
    m_meterDrawn = nullptr;
    // A window not opened by ShowLiveWindow must not clear the pointer to the one that was.
    if (activeLiveWindow == this)
        activeLiveWindow = nullptr;
    // Null if the switch window was never opened or has already been closed and deleted.
    if (m_switchWindow)
        m_switchWindow->close();
    event->accept();
}

void LiveWindow::onChangeDevice()
{
    const std::vector<audio::Device> devices = m_session->devices();
    const int current = m_session->currentDevice();
    if (devices.empty())
        return;

    // The parent ties its lifetime to the live window, while Qt::Window still makes it a window of
    // its own.
    auto* window = new QWidget(this, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Change Input Device"));
    m_switchWindow = window;

    auto* select = new QComboBox;
    select->setObjectName("deviceSelect");
    select->setPlaceholderText(QStringLiteral("(Select one)"));
    select->addItems(deviceEntries(devices));
    // An index outside the list selects nothing and shows the placeholder: with 3 devices, 2
    // selects the last one, while 3 or -1 becomes -1.
    select->setCurrentIndex(current >= 0 && current < static_cast<int>(devices.size()) ? current : -1);

    auto* refresh = makeButton(QStringLiteral("🔄 Refresh"));
    refresh->setObjectName("refreshBtn");
    auto* cancel = makeButton(QStringLiteral("Cancel"));
    cancel->setObjectName("cancelBtn");
    auto* switchBtn = makeButton(QStringLiteral("Switch Device"), Importance::High);
    switchBtn->setObjectName("switchBtn");

    // The listing runs a program: off the UI thread, the buttons off until it is done.
    auto windowTarget = UiTarget::make(window);
    connect(window, &QObject::destroyed, [windowTarget] { windowTarget->clear(); });
    connect(refresh, &QPushButton::clicked, window, [this, windowTarget, select, refresh, switchBtn] {
        refresh->setEnabled(false);
        switchBtn->setEnabled(false);
        m_session->refreshDevices([target = windowTarget, select, refresh, switchBtn](auto listed) {
            // A target of the switch window itself: nothing is drawn once it has closed.
            target->post([listed = std::move(listed), select, refresh, switchBtn] {
                refresh->setEnabled(true);
                switchBtn->setEnabled(true);
                // The buttons are on again by now, so after a failure the old entries stay and the
                // user can retry.
                if (!listed) {
                    ORVEK_LOG("[Live] Failed to refresh devices: {}", listed.error());
                    return;
                }
                select->clear();
                select->addItems(deviceEntries(*listed));
                // The selection moves to the first row after a refresh, whatever was chosen
                // before, as old row numbers mean nothing in the new list.
                select->setCurrentIndex(listed->empty() ? -1 : 0);
                select->update();
            });
        });
    });
    connect(switchBtn, &QPushButton::clicked, window, [this, window, select] {
        switchDevice(select->currentIndex() < 0 ? 0 : select->currentIndex());
        window->close();
    });
    connect(cancel, &QPushButton::clicked, window, &QWidget::close);

    QBoxLayout* content = vbox(true);
    content->addWidget(makeLabel(QStringLiteral("Select a different input device:")));
    content->addWidget(select);
    content->addWidget(refresh);
    content->addWidget(makeLabel(QString()));
    content->addWidget(makeLabel(QStringLiteral("⚠️ Brief interruption during switch")));
    content->addWidget(makeLabel(QString()));
    content->addLayout(gridOfTwo({cancel, switchBtn}));
    window->setLayout(content);
    sizeAndCentre(window, 400, 280);
    window->show();
}

// The switch runs in the background; the window says the old capture is stopping meanwhile.
void LiveWindow::switchDevice(int index)
{
    m_session->switchTo(index);
    // Shows the session's new state at once instead of at the next tick.
    draw();
}

} // namespace orvek::gui
