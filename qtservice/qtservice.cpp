#include "qtservice.h"
#include "qtservice_p.h"

#include "identificadores.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// How long the command line waits for the answer of a running service to a request other than
// terminate.
const int kReplyTimeoutMs = 10000;
// After the forced end: how long the terminate request waits for the lock to be released.
const int kForcedEndWaitMs = 10000;
// Longest request line; anything longer is not ours.
const int kMaxRequest = 64;
// A connection that sends no complete request in this time is dropped.
const int kRequestTimeoutMs = 5000;
// Connections served at the same time; more wait in the listen queue.
const size_t kMaxClients = 16;

std::atomic<bool> s_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::atomic<int> s_signalPipeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
int s_signalPipeRead = -1;

void onTerminationSignal(int)
{
    const int saved = errno;
    s_stopRequested.store(true);
    const int fd = s_signalPipeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(fd, &byte, 1);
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

qint64 monotonicMs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A folder that only this user can create entries in: a real folder (not a link) of this user
// that neither group nor others may write to.
bool isPrivateFolder(const struct stat &info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

enum class FolderState { Ready, Missing, Refused };

// Checks the runtime folder before it is used, and with create makes it first (mode 0700).
FolderState runtimeFolderState(bool create, QString *error)
{
    QString folder = QtServiceController::runtimeFolder();
    if (folder.isEmpty()) {
        *error = QStringLiteral("No private runtime folder for this user: XDG_RUNTIME_DIR must "
                                "name a folder of this user that no one else may write to.");
        return FolderState::Refused;
    }
    folder.chop(1);
    const QByteArray encoded = QFile::encodeName(folder);
    if (create && ::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("Cannot create %1: %2").arg(folder, errnoText(errno));
        return FolderState::Refused;
    }
    const QString refused =
        QStringLiteral("Refusing to use %1: not a private folder of this user.").arg(folder);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        if (saved == ENOENT && !create)
            return FolderState::Missing;
        if (saved == ELOOP || saved == ENOTDIR)
            *error = refused;
        else
            *error = QStringLiteral("Cannot open %1: %2").arg(folder, errnoText(saved));
        return FolderState::Refused;
    }
    struct stat info;
    const bool good = ::fstat(fd, &info) == 0 && isPrivateFolder(info);
    ::close(fd);
    if (!good) {
        *error = refused;
        return FolderState::Refused;
    }
    return FolderState::Ready;
}

// What /proc/<pid>/stat says of a process; valid is false when it is gone.
struct ProcessInfo
{
    bool valid = false;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    quint64 startTime = 0;
};

ProcessInfo processInfo(pid_t pid)
{
    ProcessInfo info;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return info;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0)
        return info;
    buffer[n] = '\0';
    // The command name may hold anything, even ")": the fields start after its last ")".
    const char *close = std::strrchr(buffer, ')');
    if (!close)
        return info;
    const QList<QByteArray> fields = QByteArray(close + 2).split(' ');
    if (fields.size() < 20)
        return info;
    info.state = fields.at(0).isEmpty() ? 0 : fields.at(0).at(0);
    info.parent = static_cast<pid_t>(fields.at(1).toLongLong());
    info.group = static_cast<pid_t>(fields.at(2).toLongLong());
    info.session = static_cast<pid_t>(fields.at(3).toLongLong());
    info.startTime = fields.at(19).toULongLong();
    info.valid = true;
    return info;
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

int signalPidfd(int pidfd, int signal)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    Q_UNUSED(pidfd);
    Q_UNUSED(signal);
    errno = ENOSYS;
    return -1;
#endif
}

// One process to be signalled exactly, never another that later got its number: through a
// pidfd where the kernel has them, else by its number and start time.
class ProcessHandle
{
public:
    // expectedStart: the start time the process was seen with, or 0 for whatever runs now.
    explicit ProcessHandle(pid_t pid, quint64 expectedStart = 0)
        : m_pid(pid), m_pidfd(openPidfd(pid))
    {
        // Read once the pidfd holds the process: a number taken over by another process since
        // it was seen shows another start time, and that process is left alone.
        m_startTime = processInfo(pid).startTime;
        if (expectedStart != 0 && m_startTime != expectedStart)
            m_gone = true;
    }
    ~ProcessHandle()
    {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    pid_t pid() const { return m_pid; }
    // False when the process is gone (or was never there).
    bool signal(int number) const
    {
        if (m_gone) {
            errno = ESRCH;
            return false;
        }
        if (m_pidfd >= 0)
            return signalPidfd(m_pidfd, number) == 0;
        const ProcessInfo info = processInfo(m_pid);
        if (!info.valid || info.startTime != m_startTime || m_startTime == 0) {
            errno = ESRCH;
            return false;
        }
        return ::kill(m_pid, number) == 0;
    }

    // True once the process has exited (a zombie that waits for its parent has too).
    bool ended() const
    {
        if (m_gone)
            return true;
        if (m_pidfd >= 0) {
            pollfd waiting = {m_pidfd, POLLIN, 0};
            return ::poll(&waiting, 1, 0) > 0;
        }
        const ProcessInfo info = processInfo(m_pid);
        return !info.valid || info.startTime != m_startTime || info.state == 'Z' ||
               info.state == 'X';
    }

private:
    pid_t m_pid;
    int m_pidfd;
    quint64 m_startTime = 0;
    bool m_gone = false;
};

// Ends the service process and what it started by force: first it is stopped, so that it
// starts nothing more, then every live process it started (its descendants), the members of
// its process group when it leads that group, and those of its session when that session is
// its own (as after the daemon start, whose session leader is gone); the process itself last.
// The calling process and its ancestors are spared. False when the service could not be
// signalled for another reason than being gone already.
bool endByForce(const ProcessHandle &service)
{
    if (!service.signal(SIGSTOP))
        return errno == ESRCH;
    const pid_t pid = service.pid();
    const ProcessInfo own = processInfo(pid);
    const pid_t mySession = ::getsid(0);
    const bool ownGroup = own.valid && own.group == pid;
    const bool ownSession = own.valid && own.session > 1 && own.session != mySession &&
                            (own.session == pid || (::kill(own.session, 0) != 0 && errno == ESRCH));

    std::set<pid_t> spared;
    for (pid_t p = ::getpid(); p > 1 && spared.insert(p).second;)
        p = processInfo(p).parent;

    for (int round = 0; round < 50; ++round) {
        struct Entry
        {
            pid_t pid;
            ProcessInfo info;
        };
        std::vector<Entry> table;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &entry : entries) {
            bool number = false;
            const pid_t p = static_cast<pid_t>(entry.toLongLong(&number));
            if (!number || p <= 1)
                continue;
            const ProcessInfo info = processInfo(p);
            if (info.valid)
                table.push_back({p, info});
        }
        std::set<pid_t> tree = {pid};
        for (bool grown = true; grown;) {
            grown = false;
            for (const Entry &entry : table) {
                if (tree.count(entry.info.parent) && tree.insert(entry.pid).second)
                    grown = true;
            }
        }
        int signalled = 0;
        for (const Entry &entry : table) {
            const ProcessInfo &info = entry.info;
            const bool belongs = tree.count(entry.pid) || (ownGroup && info.group == pid) ||
                                 (ownSession && info.session == own.session);
            if (entry.pid == pid || !belongs || spared.count(entry.pid) || info.state == 'Z' ||
                info.state == 'X')
                continue;
            const ProcessHandle handle(entry.pid, info.startTime);
            if (handle.signal(SIGKILL))
                ++signalled;
        }
        if (signalled == 0)
            break;
        ::usleep(10000);
    }
    if (!service.signal(SIGKILL))
        return errno == ESRCH;
    return true;
}

// The service holds its lock until its very end; once the lock can be had and the listening
// process has ended, it is gone. Without a lock file to ask (removed by hand), the end is that of
// the listening process.
bool waitForEnd(int lockFd, const ProcessHandle &service, qint64 deadlineMs)
{
    for (;;) {
        if (lockFd >= 0) {
            // The lock goes with the process's files, a moment before the process itself has
            // ended: the end is reported only once both are so.
            if (::flock(lockFd, LOCK_SH | LOCK_NB) == 0) {
                ::flock(lockFd, LOCK_UN);
                if (service.ended())
                    return true;
            }
        } else if (service.ended()) {
            return true;
        }
        if (monotonicMs() >= deadlineMs)
            return false;
        ::usleep(20000);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString QtServiceController::runtimeFolder()
{
    if (::geteuid() == 0)
        return QStringLiteral("/run/tavik/");
    // Another user's own runtime folder, as the session manager makes it; never a folder that
    // every user may write to, where anyone could plant entries under our names.
    const QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    struct stat info;
    if (!base.startsWith('/') || ::lstat(base.constData(), &info) != 0 || !isPrivateFolder(info))
        return QString();
    QString folder = QFile::decodeName(base);
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + QStringLiteral("tavik/");
}

QString QtServiceController::socketPath(const QString &serviceName)
{
    const QString folder = runtimeFolder();
    return folder.isEmpty() ? QString() : folder + serviceName + QStringLiteral(".control");
}

bool QtServiceController::runtimeFolderReady(bool create, QString *error)
{
    QString reason;
    const bool ready = runtimeFolderState(create, &reason) == FolderState::Ready;
    if (error)
        *error = reason;
    return ready;
}

QString QtServiceController::lockPath(const QString &serviceName)
{
    const QString folder = runtimeFolder();
    return folder.isEmpty() ? QString() : folder + serviceName + QStringLiteral(".lock");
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
    // terminate request that waits for it sees a service that has really ended. The control
    // channel answers until just before.
    delete m_channel;
    m_channel = nullptr;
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
    // The lock lives in the private runtime folder, where only this user can create entries;
    // still, never follow a link and use only a plain file of our own.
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
    if (runtimeFolderState(true, &error) != FolderState::Ready || !takeInstanceLock(&error)) {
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

        // A process group of its own (it stays no session leader): a forced end of the terminate
        // request ends the group, the service with what it started.
        ::setpgid(0, 0);
        readyFd = fds[1];
        if (::chdir("/") != 0) {
            // "/" always exists; nothing sensible is left to do if it cannot be entered.
        }
        // The shells it runs look at the folder PWD names: let it name this one, never the
        // folder of whoever started the service, which may be one every user may write to.
        ::setenv("PWD", "/", 1);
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
    m_channel = new QtServiceControlChannel(QtServiceController::socketPath(m_serviceName),
                                            m_serviceFlags & CanBeSuspended);
    // Requests reach the main thread as queued calls, carried out once its event loop runs.
    m_channel->setHandler([control](QtServiceControlChannel::Request request, int code) {
        QMetaObject::invokeMethod(
            control, [control, request, code]() { control->handle(request, code); },
            Qt::QueuedConnection);
    });
    if (!m_channel->listen(&error)) {
        report(error);
        if (readyFd >= 0)
            ::close(readyFd);
        delete m_channel;
        m_channel = nullptr;
        delete control;
        delete QCoreApplication::instance();
        return ExitFailure;
    }
    start();
    report(QStringLiteral("ok"));
    if (readyFd >= 0)
        ::close(readyFd);

    const int result = executeApplication();
    // From here on requests are still answered (a stop is under way anyway) but not passed on.
    m_channel->setHandler(nullptr);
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

int QtServiceBase::sendRequest(const QByteArray &request, const QString &doneText, bool terminate)
{
    QString error;
    switch (runtimeFolderState(false, &error)) {
    case FolderState::Missing:
        printLine(stderr, QStringLiteral("%1 is not running.").arg(m_serviceName));
        return ExitFailure;
    case FolderState::Refused:
        printLine(stderr, error);
        return ExitFailure;
    case FolderState::Ready:
        break;
    }
    const QString path = QtServiceController::socketPath(m_serviceName);
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        printLine(stderr, QStringLiteral("Socket path too long: %1").arg(path));
        return ExitFailure;
    }
    // Talk only to a socket made by this user or by root, never through a link, and only to a
    // listener of that user. Anything else must not be told "terminate" nor be believed when it
    // answers "ok".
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
    // The listener is the service process itself (it listens after the daemon start): held
    // from now on, so that a forced end can reach only that process. Its lock tells when it
    // has really ended.
    QScopedPointer<ProcessHandle> service;
    int lockFd = -1;
    if (terminate) {
        service.reset(new ProcessHandle(peer.pid));
        lockFd = ::open(QFile::encodeName(QtServiceController::lockPath(m_serviceName)).constData(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    const qint64 deadline = monotonicMs() + (terminate ? m_stopTimeoutMs : kReplyTimeoutMs);

    QByteArray reply;
    if (::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) ==
        request.size()) {
        while (!reply.contains('\n') && reply.size() < kMaxRequest) {
            const qint64 left = deadline - monotonicMs();
            if (left <= 0)
                break;
            pollfd waiting = {fd, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, static_cast<int>(qMin<qint64>(left, 100)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                break;
            if (ready == 0) {
                // A service that ends without a word has ended all the same.
                if (terminate && waitForEnd(lockFd, *service, 0))
                    break;
                continue;
            }
            char buffer[kMaxRequest];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<int>(n));
        }
    }
    ::close(fd);
    reply = reply.left(reply.indexOf('\n'));

    const bool answered = reply == "ok";
    if (!answered &&
        (reply == "refused" || reply == "denied" || reply == "unknown" || !terminate)) {
        if (reply == "refused")
            printLine(stderr, QStringLiteral("%1 cannot be paused or resumed.").arg(m_serviceName));
        else if (reply == "denied")
            printLine(stderr,
                      QStringLiteral("Permission denied: only the user of %1 may control it.")
                          .arg(m_serviceName));
        else
            printLine(stderr, QStringLiteral("%1 did not answer.").arg(m_serviceName));
        if (lockFd >= 0)
            ::close(lockFd);
        return ExitFailure;
    }

    if (terminate) {
        // Accepted, or not answered by a service that may be held (stopped, or busy beyond the
        // reach of its control thread): the request stays with it either way, so the stop is
        // carried through. Up to the bound the service ends by itself; past it, by force.
        bool ended = waitForEnd(lockFd, *service, deadline);
        if (!ended) {
            const QString bound = QString::number(m_stopTimeoutMs / 1000.0, 'g', 4);
            printLine(stderr, QStringLiteral("%1 did not end within %2 s: ending it by force.")
                                  .arg(m_serviceName, bound));
            if (!endByForce(*service)) {
                const int saved = errno;
                if (lockFd >= 0)
                    ::close(lockFd);
                printLine(
                    stderr,
                    QStringLiteral("Cannot stop %1: %2").arg(m_serviceName, errnoText(saved)));
                return ExitFailure;
            }
            ended = waitForEnd(lockFd, *service, monotonicMs() + kForcedEndWaitMs);
        }
        if (lockFd >= 0)
            ::close(lockFd);
        if (!ended) {
            printLine(stderr,
                      QStringLiteral("Cannot stop %1: it is still running.").arg(m_serviceName));
            return ExitFailure;
        }
    }
    printLine(stdout, doneText);
    return ExitSuccess;
}

// ---------------------------------------------------------------------------------------------

QtServiceControlChannel::QtServiceControlChannel(const QString &path, bool canBeSuspended)
    : m_path(path), m_canBeSuspended(canBeSuspended)
{
}

QtServiceControlChannel::~QtServiceControlChannel()
{
    if (m_thread.joinable()) {
        const char byte = 1;
        writeAll(m_wakePipe[1], QByteArray(&byte, 1));
        m_thread.join();
    }
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    // The instance lock is still held here, so the file is the one this process bound.
    if (m_bound)
        ::unlink(QFile::encodeName(m_path).constData());
    for (int &fd : m_wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (m_signalsInstalled) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        const int writeEnd = s_signalPipeWrite.exchange(-1);
        ::close(writeEnd);
        ::close(s_signalPipeRead);
        s_signalPipeRead = -1;
    }
}

void QtServiceControlChannel::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(m_handlerMutex);
    m_handler = std::move(handler);
}

bool QtServiceControlChannel::listen(QString *error)
{
    // Termination signals are written into a pipe and served on the control thread like a
    // terminate request.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(errno));
        return false;
    }
    int signalPipe[2];
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(errno));
        return false;
    }
    s_signalPipeRead = signalPipe[0];
    s_signalPipeWrite.store(signalPipe[1]);
    m_signalsInstalled = true;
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(errno));
        return false;
    }
    // Created owner-only from the start: no moment exists in which another user could connect.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(bindError));
        return false;
    }
    m_bound = true;
    if (::listen(fd, 16) != 0) {
        const int saved = errno;
        ::close(fd);
        *error = QStringLiteral("Cannot listen on %1: %2").arg(m_path, errnoText(saved));
        return false;
    }
    ::chmod(encoded.constData(), 0600);
    m_listenFd = fd;
    try {
        m_thread = std::thread([this]() { run(); });
    } catch (const std::system_error &failure) {
        *error = QStringLiteral("Cannot listen on %1: %2")
                     .arg(m_path, QString::fromLocal8Bit(failure.what()));
        return false;
    }
    return true;
}

void QtServiceControlChannel::run()
{
    // The signal handler runs on whichever thread the kernel picks; it only writes into the
    // pipe that this thread reads.
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds = {
            {m_wakePipe[0], POLLIN, 0}, {s_signalPipeRead, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        if (clients.size() >= kMaxClients)
            fds[2].fd = -1;
        qint64 timeout = -1;
        const qint64 now = monotonicMs();
        for (const Client &client : clients) {
            fds.push_back({client.fd, POLLIN, 0});
            const qint64 left = qMax<qint64>(0, client.deadline - now);
            timeout = timeout < 0 ? left : qMin(timeout, left);
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char buffer[16];
            while (::read(s_signalPipeRead, buffer, sizeof(buffer)) > 0) {
            }
            deliver(Stop, 0);
        }
        // Clients first: their entries in fds follow the order of clients.
        std::vector<Client> kept;
        const qint64 later = monotonicMs();
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &client = clients[i];
            bool open = true;
            if (fds[3 + i].revents)
                open = readClient(client);
            if (open && client.deadline <= later)
                open = false;
            if (open)
                kept.push_back(std::move(client));
            else
                ::close(client.fd);
        }
        clients.swap(kept);
        if (fds[2].fd >= 0 && fds[2].revents) {
            while (clients.size() < kMaxClients) {
                const int fd =
                    ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                // Only the service's own user may command it, whatever the socket file's mode
                // says.
                ucred peer;
                socklen_t length = sizeof(peer);
                if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                    peer.uid != ::geteuid()) {
                    ::send(fd, "denied\n", 7, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::close(fd);
                    continue;
                }
                Client client{fd, QByteArray(), monotonicMs() + kRequestTimeoutMs};
                // The request usually came with the connection.
                if (readClient(client))
                    clients.push_back(std::move(client));
                else
                    ::close(fd);
            }
        }
    }
    for (const Client &client : clients)
        ::close(client.fd);
}

bool QtServiceControlChannel::readClient(Client &client)
{
    for (;;) {
        char buffer[kMaxRequest + 1];
        const ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        client.buffer.append(buffer, static_cast<int>(n));
        if (client.buffer.contains('\n'))
            break;
        if (client.buffer.size() > kMaxRequest)
            return false;
    }
    const QByteArray line = client.buffer.left(client.buffer.indexOf('\n')).trimmed();
    QByteArray reply = "ok\n";
    Request request = Stop;
    bool act = false;
    int code = 0;
    if (line == "terminate") {
        act = true;
        // Known at once, before the main thread gets to it.
        s_stopRequested.store(true);
    } else if (line == "pause" || line == "resume") {
        // Without the flag the service never sees these requests.
        if (m_canBeSuspended) {
            request = line == "pause" ? Pause : Resume;
            act = true;
        } else {
            reply = "refused\n";
        }
    } else if (line.startsWith("command ")) {
        bool ok = false;
        code = line.mid(8).toInt(&ok);
        if (ok && code >= 0) {
            request = Command;
            act = true;
        } else {
            reply = "unknown\n";
        }
    } else {
        reply = "unknown\n";
    }
    // Answered before the request is carried out, whatever the main thread is doing.
    ::send(client.fd, reply.constData(), static_cast<size_t>(reply.size()),
           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (act)
        deliver(request, code);
    return false;
}

void QtServiceControlChannel::deliver(Request request, int code)
{
    if (request == Stop)
        s_stopRequested.store(true);
    std::lock_guard<std::mutex> guard(m_handlerMutex);
    if (m_handler)
        m_handler(request, code);
}

// ---------------------------------------------------------------------------------------------

QtServiceControlServer::QtServiceControlServer(QtServiceBase *service) : m_service(service)
{
    m_stopRetry.setSingleShot(true);
    m_stopRetry.setInterval(100);
    connect(&m_stopRetry, &QTimer::timeout, this, &QtServiceControlServer::tryStop);
}

void QtServiceControlServer::handle(int request, int code)
{
    switch (request) {
    case QtServiceControlChannel::Stop:
        if (m_stopped)
            return;
        m_stopPending = true;
        tryStop();
        break;
    case QtServiceControlChannel::Pause:
        m_service->pause();
        break;
    case QtServiceControlChannel::Resume:
        m_service->resume();
        break;
    case QtServiceControlChannel::Command:
        m_service->processCommand(code);
        break;
    }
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
