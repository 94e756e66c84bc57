#include "socketlistener.h"

#include "qtservice.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const int kAnswerWaitMs = 3000;
// Set in the flags of /proc/net/unix for a socket that listens (__SO_ACCEPTCON).
const unsigned kAcceptingFlag = 0x10000;

// Whether some socket listens under path right now. A file that an instance left behind when it
// did not end cleanly has no socket behind it any more; asking by connecting instead would count
// as a request at a live listener.
bool someoneListens(const QByteArray &path)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    // Unable to tell: never take the name over.
    if (!table.open(QIODevice::ReadOnly))
        return true;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        // "Num RefCount Protocol Flags Type St Inode Path"; the path is the rest of the line.
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 8)
            continue;
        const QByteArray &line = lines.at(i);
        if (!line.endsWith(' ' + path))
            continue;
        if (fields.at(3).toUInt(nullptr, 16) & kAcceptingFlag)
            return true;
    }
    return false;
}

} // namespace

const QString SocketListener::NOME_SERVIDOR = QStringLiteral("TavikDaemon");
const QByteArray SocketListener::RESPOSTA =
    QStringLiteral("Pedido para coleta forçada recebido com sucesso.\n\n").toUtf8();

SocketListener::SocketListener(QString pastaBase, QObject *parent)
    : QObject(parent), m_server(new QLocalServer(this)), m_pastaBase(pastaBase)
{
    connect(m_server, &QLocalServer::newConnection, this, &SocketListener::newConnection);
    m_log = new LogTavik(QStringLiteral("Tavik Daemon (Socket Listener)"),
                         m_pastaBase + QStringLiteral("/Logs"));
    retomarEscuta();
}

void SocketListener::retomarEscuta()
{
    if (m_server->isListening())
        return;
    if (escutar()) {
        m_falhaRegistrada = false;
        return;
    }
    if (!m_falhaRegistrada)
        m_log->escrever(LogTavik::ErrorLevel, QStringLiteral("Erro ao iniciar escuta de socket."));
    m_falhaRegistrada = true;
}

SocketListener::~SocketListener()
{
    // Stops listening and removes the socket file this listener made.
    m_server->close();
    delete m_log;
}

bool SocketListener::isListening() const
{
    return m_server->isListening();
}

QString SocketListener::caminhoSocket()
{
    const QString folder = QtServiceController::runtimeFolder();
    return folder.isEmpty() ? QString() : folder + NOME_SERVIDOR;
}

// The socket file is made here rather than by QLocalServer::listen(name) so that it is
// owner-only from its first moment and no name held by someone else is ever replaced: a file in
// the way is taken over only when it is a socket of this user that nobody listens on any more.
bool SocketListener::escutar()
{
    // The framework makes and checks the folder, as for its control socket.
    if (!QtServiceController::runtimeFolderReady(true, nullptr))
        return false;
    const QByteArray path = QFile::encodeName(caminhoSocket());
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= int(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));

    struct stat info;
    if (::lstat(path.constData(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || someoneListens(path))
            return false;
        if (::unlink(path.constData()) != 0 && errno != ENOENT)
            return false;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::umask(previous);
    if (bound != 0) {
        // Someone else made the name in the meantime: it is theirs.
        ::close(fd);
        return false;
    }
    if (::listen(fd, 50) != 0 || ::chmod(path.constData(), 0600) != 0 || !m_server->listen(fd)) {
        ::close(fd);
        ::unlink(path.constData());
        return false;
    }
    return true;
}

void SocketListener::newConnection()
{
    while (QLocalSocket *connection = m_server->nextPendingConnection()) {
        connection->write(RESPOSTA);
        // What the client has sent so far, without waiting for more.
        if (connection->bytesAvailable() == 0)
            connection->waitForReadyRead(0);
        QByteArray received = connection->readAll();
        const int nul = received.indexOf('\0');
        if (nul >= 0)
            received.truncate(nul);
        m_log->escrever(LogTavik::InfoLevel,
                        QStringLiteral("Pedido para coleta forçada recebido: ") +
                            QString::fromLocal8Bit(received));
        connection->flush();
        if (connection->bytesToWrite() > 0)
            connection->waitForBytesWritten(kAnswerWaitMs);
        connection->disconnectFromServer();
        connection->deleteLater();
        emit forcaColeta();
    }
}
