#include "qtservice.h"
#include "qtservice_p.h"

#include "identificadores.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long the command line waits for a running service to answer, and then to end after a
// terminate request (a tick that is under way is finished first).
const int kReplyTimeoutMs = 10000;
const int kStopTimeoutMs = 60000;
// Longest request line; anything longer is not ours.
const int kMaxRequest = 64;
// A connection that sends no complete request in this time is dropped.
const int kRequestTimeoutMs = 5000;

int s_signalPipe[2] = {-1, -1};

std::atomic<bool> s_stopRequested{false};

void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    if (s_signalPipe[1] >= 0) {
        ssize_t ignored = ::write(s_signalPipe[1], &byte, 1);
        Q_UNUSED(ignored);
    }
    errno = saved;
}

void printLine(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stream, "%s\n", bytes.constData());
    std::fflush(stream);
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool fillAddress(const QString &path, sockaddr_un *address)
{
    const QByteArray encoded = QFile::encodeName(path);
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (encoded.size() >= static_cast<int>(sizeof(address->sun_path)))
        return false;
    std::memcpy(address->sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    return true;
}

void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

void redirectToNull(int fd, int flags)
{
    const int null = ::open("/dev/null", flags | O_CLOEXEC);
    if (null < 0)
        return;
    if (null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
}

// A program started with closed standard streams would get its lock, start-up pipe or sockets
// as descriptors 0 to 2, and lose them when the daemon points those at /dev/null: fill the gaps
// first.
void openStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString QtServiceController::runtimeFolder()
{
    return QStringLiteral("/var/tmp/");
}

QString QtServiceController::socketPath(const QString &serviceName)
{
    return runtimeFolder() + serviceName + QStringLiteral(".control");
}

QString QtServiceController::lockPath(const QString &serviceName)
{
    return runtimeFolder() + serviceName + QStringLiteral(".lock");
}

QString QtServiceController::settingsOrganization()
{
    return QStringLiteral("Kestralon");
}

QString QtServiceController::settingsApplication()
{
    return QStringLiteral("Services");
}

// ---------------------------------------------------------------------------------------------

QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
    : m_argc(argc), m_argv(argv), m_serviceName(name)
{
}

QtServiceBase::~QtServiceBase()
{
    // The lock goes last, after the service object has written its final lines, so that a
    // terminate request that waits for it sees a service that has really ended.
    releaseInstanceLock();
}

bool QtServiceBase::stopRequested()
{
    return s_stopRequested.load();
}

void QtServiceBase::stop() {}

void QtServiceBase::pause() {}

void QtServiceBase::resume() {}

void QtServiceBase::processCommand(int code)
{
    Q_UNUSED(code);
}

QString QtServiceBase::programName() const
{
    if (m_argc > 0 && m_argv && m_argv[0])
        return QFileInfo(QFile::decodeName(m_argv[0])).fileName();
    return m_serviceName;
}

int QtServiceBase::printUsage() const
{
    const QString text =
        QStringLiteral("Usage: %1 [option]\n"
                       "Without an option the service %2 starts in the background.\n"
                       "  -i, --install          install the service\n"
                       "  -u, --uninstall        uninstall the service\n"
                       "  -e, --exec             run the service in the foreground\n"
                       "  -t, --terminate        stop the running service\n"
                       "  -p, --pause            pause the running service\n"
                       "  -r, --resume           resume the running service\n"
                       "  -c, --command NUMBER   send a user command to the running service\n"
                       "  -v, --version          print the service name and version\n"
                       "  -h, --help             print this help")
            .arg(programName(), m_serviceName);
    printLine(stdout, text);
    return ExitSuccess;
}

int QtServiceBase::exec()
{
    openStandardStreams();
    QStringList args;
    for (int i = 1; i < m_argc; ++i)
        args << QString::fromLocal8Bit(m_argv[i]);

    if (args.isEmpty())
        return runService(true);

    const QString option = args.first();
    auto is = [&option](const char *shortForm, const char *longForm) {
        return option == QLatin1String(shortForm) || option == QLatin1String(longForm);
    };
    auto usageError = [this](const QString &text) {
        printLine(stderr, text);
        printLine(stderr, QStringLiteral("Try '%1 --help'.").arg(programName()));
        return static_cast<int>(ExitUsage);
    };

    if (is("-c", "--command")) {
        if (args.size() != 2)
            return usageError(QStringLiteral("%1 needs one number.").arg(option));
        bool ok = false;
        const int code = args.at(1).toInt(&ok);
        if (!ok || code < 0)
            return usageError(QStringLiteral("Not a command number: %1").arg(args.at(1)));
        return sendRequest("command " + QByteArray::number(code) + '\n',
                           QStringLiteral("Command %1 sent to %2.").arg(code).arg(m_serviceName),
                           false);
    }
    if (args.size() != 1)
        return usageError(QStringLiteral("Too many arguments."));

    if (is("-e", "--exec"))
        return runService(false);
    if (is("-i", "--install"))
        return installService();
    if (is("-u", "--uninstall"))
        return uninstallService();
    if (is("-t", "--terminate"))
        return sendRequest("terminate\n", QStringLiteral("%1 stopped.").arg(m_serviceName), true);
    if (is("-p", "--pause") || is("-r", "--resume")) {
        const bool pausing = is("-p", "--pause");
        if (!(m_serviceFlags & CanBeSuspended)) {
            printLine(stderr, QStringLiteral("%1 cannot be paused or resumed.").arg(m_serviceName));
            return ExitFailure;
        }
        const QString done = pausing ? QStringLiteral("%1 paused.") : QStringLiteral("%1 resumed.");
        return sendRequest(pausing ? "pause\n" : "resume\n", done.arg(m_serviceName), false);
    }
    if (is("-v", "--version")) {
        printLine(stdout, m_serviceName + QLatin1Char(' ') + Identificadores::AGENTE_VERSAO);
        return ExitSuccess;
    }
    if (is("-h", "--help"))
        return printUsage();
    return usageError(QStringLiteral("Unknown option: %1").arg(option));
}

bool QtServiceBase::takeInstanceLock(QString *error)
{
    const QString path = QtServiceController::lockPath(m_serviceName);
    // The lock lives in a folder every user may write to: never follow a link planted there,
    // and use only a plain file of our own.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("Cannot open %1: %2").arg(path, errnoText(errno));
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        *error = QStringLiteral("Refusing to use %1: not a plain file of this user.").arg(path);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK)
            *error = QStringLiteral("%1 is already running.").arg(m_serviceName);
        else
            *error = QStringLiteral("Cannot lock %1: %2").arg(path, errnoText(saved));
        return false;
    }
    m_lockFd = fd;
    return true;
}

void QtServiceBase::releaseInstanceLock()
{
    // Closing, not unlocking: after the daemon start the lock is shared with the daemon process,
    // which must keep it.
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

int QtServiceBase::runService(bool daemon)
{
    QString error;
    if (!takeInstanceLock(&error)) {
        printLine(stderr, error);
        return ExitFailure;
    }

    // The daemon reports through this pipe whether it came up, so that the starting command
    // returns only once the service listens, or with the reason it did not.
    int readyFd = -1;
    if (daemon) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            printLine(stderr,
                      QStringLiteral("Cannot start %1: %2").arg(m_serviceName, errnoText(errno)));
            releaseInstanceLock();
            return ExitFailure;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = ::fork();
        if (child < 0) {
            printLine(stderr,
                      QStringLiteral("Cannot start %1: %2").arg(m_serviceName, errnoText(errno)));
            ::close(fds[0]);
            ::close(fds[1]);
            releaseInstanceLock();
            return ExitFailure;
        }
        if (child > 0) {
            ::close(fds[1]);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            QByteArray answer;
            char buffer[512];
            for (;;) {
                const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<int>(n));
            }
            ::close(fds[0]);
            releaseInstanceLock();
            if (answer == "ok")
                return ExitSuccess;
            if (answer.isEmpty())
                answer =
                    QStringLiteral("%1 could not be started.").arg(m_serviceName).toLocal8Bit();
            printLine(stderr, QString::fromLocal8Bit(answer));
            return ExitFailure;
        }

        // First child: leave the terminal's session, then let a grandchild that can never
        // regain a terminal carry the service.
        ::close(fds[0]);
        if (::setsid() < 0)
            ::_exit(1);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            writeAll(fds[1], QStringLiteral("Cannot start %1: %2")
                                 .arg(m_serviceName, errnoText(errno))
                                 .toLocal8Bit());
            ::_exit(1);
        }
        if (grandchild > 0)
            ::_exit(0);

        readyFd = fds[1];
        if (::chdir("/") != 0) {
            // "/" always exists; nothing sensible is left to do if it cannot be entered.
        }
        // Keep a stricter mask of the administrator, but never let files become writable by
        // group or others through a loose one.
        ::umask(::umask(0) | 022);
        redirectToNull(STDIN_FILENO, O_RDONLY);
        redirectToNull(STDOUT_FILENO, O_WRONLY);
        redirectToNull(STDERR_FILENO, O_WRONLY);
    }

    auto report = [readyFd](const QString &text) {
        if (readyFd >= 0)
            writeAll(readyFd, text.toLocal8Bit());
        else if (text != QLatin1String("ok"))
            printLine(stderr, text);
    };

    createApplication(m_argc, m_argv);
    QtServiceControlServer *control = new QtServiceControlServer(this);
    if (!control->listen(&error)) {
        report(error);
        if (readyFd >= 0)
            ::close(readyFd);
        delete control;
        delete QCoreApplication::instance();
        return ExitFailure;
    }
    start();
    report(QStringLiteral("ok"));
    if (readyFd >= 0)
        ::close(readyFd);

    const int result = executeApplication();
    delete control;
    delete QCoreApplication::instance();
    return result;
}

int QtServiceBase::installService()
{
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope,
                       QtServiceController::settingsOrganization(),
                       QtServiceController::settingsApplication());
    const QString program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    settings.beginGroup(m_serviceName);
    settings.setValue(QStringLiteral("path"), program);
    settings.setValue(QStringLiteral("description"), m_serviceDescription);
    settings.setValue(QStringLiteral("automaticStartup"),
                      m_startupType == QtServiceController::AutoStartup);
    settings.endGroup();
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        printLine(stderr, QStringLiteral("Cannot install %1: %2 cannot be written.")
                              .arg(m_serviceName, settings.fileName()));
        return ExitFailure;
    }
    printLine(stdout, QStringLiteral("%1 installed.").arg(m_serviceName));
    return ExitSuccess;
}

int QtServiceBase::uninstallService()
{
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope,
                       QtServiceController::settingsOrganization(),
                       QtServiceController::settingsApplication());
    if (!settings.childGroups().contains(m_serviceName)) {
        printLine(stderr, QStringLiteral("%1 is not installed.").arg(m_serviceName));
        return ExitFailure;
    }
    settings.remove(m_serviceName);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        printLine(stderr, QStringLiteral("Cannot uninstall %1: %2 cannot be written.")
                              .arg(m_serviceName, settings.fileName()));
        return ExitFailure;
    }
    printLine(stdout, QStringLiteral("%1 uninstalled.").arg(m_serviceName));
    return ExitSuccess;
}

int QtServiceBase::sendRequest(const QByteArray &request, const QString &doneText, bool waitForEnd)
{
    const QString path = QtServiceController::socketPath(m_serviceName);
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        printLine(stderr, QStringLiteral("Socket path too long: %1").arg(path));
        return ExitFailure;
    }
    // The socket lies in a folder every user may write to: talk only to a socket made by this
    // user or by root, never through a link, and only to a listener of that user. Anything else
    // was planted there and must not be told "terminate" nor be believed when it answers "ok".
    const QString refused =
        QStringLiteral("Refusing to use %1: not a socket of this user or of root.").arg(path);
    struct stat info;
    if (::lstat(address.sun_path, &info) == 0 &&
        (!S_ISSOCK(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0))) {
        printLine(stderr, refused);
        return ExitFailure;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printLine(stderr,
                  QStringLiteral("Cannot reach %1: %2").arg(m_serviceName, errnoText(errno)));
        return ExitFailure;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        const int saved = errno;
        ::close(fd);
        if (saved == ENOENT || saved == ECONNREFUSED)
            printLine(stderr, QStringLiteral("%1 is not running.").arg(m_serviceName));
        else if (saved == EACCES || saved == EPERM)
            printLine(stderr,
                      QStringLiteral("Permission denied: only the user of %1 may control it.")
                          .arg(m_serviceName));
        else
            printLine(stderr,
                      QStringLiteral("Cannot reach %1: %2").arg(m_serviceName, errnoText(saved)));
        return ExitFailure;
    }
    ucred peer;
    socklen_t peerLength = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
        ::close(fd);
        printLine(stderr, refused);
        return ExitFailure;
    }
    if (::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) !=
        request.size()) {
        ::close(fd);
        printLine(stderr, QStringLiteral("%1 did not answer.").arg(m_serviceName));
        return ExitFailure;
    }

    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    while (!reply.contains('\n') && reply.size() < kMaxRequest) {
        const qint64 left = kReplyTimeoutMs - clock.elapsed();
        if (left <= 0)
            break;
        pollfd waiting = {fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[kMaxRequest];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<int>(n));
    }
    ::close(fd);
    reply = reply.left(reply.indexOf('\n'));

    if (reply == "ok") {
        if (waitForEnd && !this->waitForEnd()) {
            printLine(stderr, QStringLiteral("%1 accepted the stop request but has not ended yet.")
                                  .arg(m_serviceName));
            return ExitFailure;
        }
        printLine(stdout, doneText);
        return ExitSuccess;
    }
    if (reply == "refused")
        printLine(stderr, QStringLiteral("%1 cannot be paused or resumed.").arg(m_serviceName));
    else if (reply == "denied")
        printLine(stderr, QStringLiteral("Permission denied: only the user of %1 may control it.")
                              .arg(m_serviceName));
    else
        printLine(stderr, QStringLiteral("%1 did not answer.").arg(m_serviceName));
    return ExitFailure;
}

bool QtServiceBase::waitForEnd() const
{
    // The service holds its lock until its very end; once the lock can be had, it is gone.
    const int fd =
        ::open(QFile::encodeName(QtServiceController::lockPath(m_serviceName)).constData(),
               O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    QElapsedTimer clock;
    clock.start();
    bool ended = false;
    while (!ended && clock.elapsed() < kStopTimeoutMs) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            ended = true;
        } else {
            ::usleep(20000);
        }
    }
    ::close(fd);
    return ended;
}

// ---------------------------------------------------------------------------------------------

QtServiceControlServer::QtServiceControlServer(QtServiceBase *service)
    : m_service(service), m_path(QtServiceController::socketPath(service->serviceName())),
      m_server(new QLocalServer(this))
{
    m_stopRetry.setSingleShot(true);
    m_stopRetry.setInterval(100);
    connect(&m_stopRetry, &QTimer::timeout, this, &QtServiceControlServer::tryStop);
    connect(m_server, &QLocalServer::newConnection, this, &QtServiceControlServer::onNewConnection);
}

QtServiceControlServer::~QtServiceControlServer()
{
    m_server->close();
    // The instance lock is still held here, so the file is the one this process bound.
    ::unlink(QFile::encodeName(m_path).constData());
    if (m_signalNotifier) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        delete m_signalNotifier;
        ::close(s_signalPipe[0]);
        ::close(s_signalPipe[1]);
        s_signalPipe[0] = s_signalPipe[1] = -1;
    }
}

bool QtServiceControlServer::listen(QString *error)
{
    // Termination signals are written into a pipe and served by the event loop like a
    // terminate request.
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error =
            QStringLiteral("Cannot start %1: %2").arg(m_service->serviceName(), errnoText(errno));
        return false;
    }
    m_signalNotifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, &QtServiceControlServer::onSignal);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    sockaddr_un address;
    if (!fillAddress(m_path, &address)) {
        *error = QStringLiteral("Socket path too long: %1").arg(m_path);
        return false;
    }
    // The instance lock is held, so a socket file that is still there was left by an instance
    // that did not end cleanly.
    const QByteArray encoded = QFile::encodeName(m_path);
    struct stat info;
    if (::lstat(encoded.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            *error = QStringLiteral("Cannot listen on %1: a folder is in the way.").arg(m_path);
            return false;
        }
        ::unlink(encoded.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(errno));
        return false;
    }
    // Created owner-only from the start: no moment exists in which another user could connect.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        const int saved = bound != 0 ? bindError : errno;
        ::close(fd);
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(saved));
        return false;
    }
    ::chmod(encoded.constData(), 0600);
    if (!m_server->listen(fd)) {
        ::close(fd);
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, m_server->errorString());
        return false;
    }
    return true;
}

void QtServiceControlServer::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);

        // Only the service's own user may command it, whatever the socket file's mode says.
        ucred peer;
        socklen_t length = sizeof(peer);
        if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                         &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            socket->write("denied\n");
            socket->flush();
            socket->disconnectFromServer();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { serveRequest(socket); });
        QTimer::singleShot(kRequestTimeoutMs, socket, [socket]() { socket->abort(); });
        serveRequest(socket);
    }
}

void QtServiceControlServer::serveRequest(QLocalSocket *socket)
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequest)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequest + 1).trimmed();
    QByteArray reply = "ok\n";
    enum { None, Stop, Pause, Resume, Command } action = None;
    int code = 0;

    if (line == "terminate") {
        action = Stop;
    } else if (line == "pause" || line == "resume") {
        // Without the flag the service never sees these requests.
        if (m_service->serviceFlags() & QtServiceBase::CanBeSuspended)
            action = line == "pause" ? Pause : Resume;
        else
            reply = "refused\n";
    } else if (line.startsWith("command ")) {
        bool ok = false;
        code = line.mid(8).toInt(&ok);
        if (ok && code >= 0)
            action = Command;
        else
            reply = "unknown\n";
    } else {
        reply = "unknown\n";
    }
    // Out before the request is carried out: a stop may end the event loop at once.
    socket->write(reply);
    socket->flush();
    socket->disconnectFromServer();

    switch (action) {
    case Stop:
        requestStop();
        break;
    case Pause:
        m_service->pause();
        break;
    case Resume:
        m_service->resume();
        break;
    case Command:
        m_service->processCommand(code);
        break;
    case None:
        break;
    }
}

void QtServiceControlServer::onSignal()
{
    char buffer[16];
    while (::read(s_signalPipe[0], buffer, sizeof(buffer)) > 0) {
    }
    requestStop();
}

void QtServiceControlServer::requestStop()
{
    if (m_stopped)
        return;
    s_stopRequested.store(true);
    m_stopPending = true;
    tryStop();
}

void QtServiceControlServer::tryStop()
{
    if (!m_stopPending || m_stopped)
        return;
    // A request that arrives while a tick waits in a local event loop would end that wait
    // early: the quit of the application leaves every running loop. It is served once the
    // tick is back in the main loop.
    if (QThread::currentThread()->loopLevel() > 1) {
        m_stopRetry.start();
        return;
    }
    m_stopPending = false;
    m_stopped = true;
    m_service->stop();
    QCoreApplication::quit();
}
