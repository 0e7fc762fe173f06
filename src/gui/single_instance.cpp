/*
 * Lets a second launch on a data folder hand over to the first through a local socket. The running
 * side listens, reads one request line, calls onShow and replies; the launching side sends that
 * line and blocks until the reply or a timeout. Both derive the socket's path from the data
 * folder, so they meet only when given the same one.
 */
#include "gui/single_instance.h"

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include "common/files.h"
#include "common/logger.h"
#include "gui/desktop_env.h"

namespace orvek::gui {
namespace {

// Applies to each wait on its own, so a peer that accepts and stays silent costs 3 seconds at the
// reply.
constexpr int kTimeoutMs = 3000;
constexpr char kRequest[] = "show\n";
constexpr char kReply[] = "shown\n";

QString socketPath(const std::string& dataDir)
{
    return QString::fromStdString(files::joinPath({dataDir, "desktop.sock"}));
}

} // namespace

HandOverServer::HandOverServer(const std::string& dataDir, std::function<void()> onShow, QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this)), m_onShow(std::move(onShow))
{
    const QString path = socketPath(dataDir);
    // Must come before listen, which fails while an old socket file is there.
    QLocalServer::removeServer(path);
    // Takes effect when listen creates the socket, so it is set first.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        ORVEK_LOG("Warning: A second launch cannot show this window: {}", m_server->errorString().toStdString());
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, &HandOverServer::answer);
}

HandOverServer::~HandOverServer() = default;

bool HandOverServer::isListening() const
{
    return m_server->isListening();
}

void HandOverServer::answer()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A line may arrive in pieces; the next readyRead tries again.
            if (!socket->canReadLine())
                return;
            if (socket->readLine(64) == kRequest) {
                ORVEK_LOG("Another launch asked for the window: showing it");
                if (m_onShow)
                    m_onShow();
                // Sent after onShow has returned; any other line gets no reply, just the
                // disconnect.
                socket->write(kReply);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

bool showRunningDesktop(const std::string& dataDir)
{
    // The blocking socket calls need an application object; a launch that is about to end has none.
    std::optional<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app.emplace(appArgc(), appArgv());

    // Declared after app, so it is destroyed while the application object still exists.
    QLocalSocket socket;
    socket.connectToServer(socketPath(dataDir));
    if (!socket.waitForConnected(kTimeoutMs))
        return false;
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(kTimeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kTimeoutMs))
            return false;
    }
    return socket.readLine(64) == kReply;
}

} // namespace orvek::gui
