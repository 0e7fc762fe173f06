// The desktop side of "one agent per data folder": the running application listens on a local
// socket in the data folder, and a second launch asks it to show its window instead of starting.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>

class QLocalServer;

namespace orvek::gui {

// Listens while it lives; each "show" request runs onShow on the UI thread. Only the same user
// can connect. Made by the process that holds the data folder's lock, so a socket file left
// there by a crashed predecessor is replaced.
class HandOverServer : public QObject {
    Q_OBJECT
public:
    HandOverServer(const std::string& dataDir, std::function<void()> onShow, QObject* parent = nullptr);
    ~HandOverServer() override;
    bool isListening() const;

private:
    void answer();

    QLocalServer* m_server;
    std::function<void()> m_onShow;
};

// Asks the application running on dataDir to show its window: true when it confirmed.
bool showRunningDesktop(const std::string& dataDir);

} // namespace orvek::gui
