#include "QLogger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTextCodec>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <mutex>

namespace QLogger {

namespace {
// A level file at this size or more is moved aside before the next line.
const qint64 kRotateAbove = 1048575;
const char kTimeFormat[] = "dd-MM-yyyy hh:mm:ss.zzz";
// Rotated files kept per log file, the one just moved aside included: with files of about 1 MiB a
// log never takes much more than 6 MiB of its folder.
const int kRotatedKept = 5;

// Removes the oldest rotated files of the log whose path less its extension is stem, keeping
// kRotatedKept. The time in a rotated name tells its age; its year has two digits. The file just
// moved aside (fresh) always stays: a clock that was set back makes the names of the earlier ones
// look newer than it, and the newest lines of the log must not be the ones thrown away.
void removeOldRotated(const QString &stem, const QString &fresh)
{
    const QFileInfo stemInfo(stem);
    const QRegularExpression rotated(
        QStringLiteral("^%1_(\\d\\d)_(\\d\\d)_(\\d\\d)__(\\d\\d)_(\\d\\d)_(\\d\\d)\\.log$")
            .arg(QRegularExpression::escape(stemInfo.fileName())));
    struct Rotated
    {
        QDateTime when;
        QString path;
    };
    QList<Rotated> found;
    // Compared by name: the folder's path may be written with a doubled "/".
    const QString freshName = QFileInfo(fresh).fileName();
    const QFileInfoList entries =
        QDir(stemInfo.path()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        const QRegularExpressionMatch match = rotated.match(entry.fileName());
        if (!match.hasMatch() || entry.isSymLink() || entry.fileName() == freshName)
            continue;
        const auto number = [&match](int i) { return match.captured(i).toInt(); };
        QDateTime when(QDate(2000 + number(3), number(2), number(1)),
                       QTime(number(4), number(5), number(6)));
        if (!when.isValid())
            when = entry.lastModified();
        found.append({when, entry.filePath()});
    }
    const int othersKept = kRotatedKept - 1;
    if (found.size() <= othersKept)
        return;
    std::sort(found.begin(), found.end(), [](const Rotated &a, const Rotated &b) {
        return a.when != b.when ? a.when > b.when : a.path > b.path;
    });
    for (int i = othersKept; i < found.size(); ++i)
        QFile::remove(found.at(i).path);
}
} // namespace

QLoggerWriter::QLoggerWriter(const QString &fileDestination, LogLevel level)
    : m_fileDestination(fileDestination), m_level(level)
{
}

QLoggerWriter::~QLoggerWriter() = default;

void QLoggerWriter::write(const QString &module, const QString &message)
{
    // Only the last folder level is created: a missing base folder means no log at all.
    const int slash = m_fileDestination.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) {
        const QString parent = m_fileDestination.left(slash + 1);
        if (!QDir(parent).exists())
            QDir().mkdir(parent);
    }

    QString rotatedPath;
    if (QFileInfo(m_fileDestination).size() > kRotateAbove) {
        const QDateTime now = QDateTime::currentDateTime();
        // Drop the extension only when its dot belongs to the file name, not to a folder.
        const int dot = m_fileDestination.lastIndexOf(QLatin1Char('.'));
        const QString stem = dot > slash ? m_fileDestination.left(dot) : m_fileDestination;
        const QString candidate = stem + QStringLiteral("_%1__%2.log")
                                             .arg(now.toString(QStringLiteral("dd_MM_yy")),
                                                  now.toString(QStringLiteral("hh_mm_ss")));
        if (QFile::rename(m_fileDestination, candidate)) {
            rotatedPath = candidate;
            removeOldRotated(stem, candidate);
        }
    }

    // Unbuffered append: the whole text goes out in one write, so lines of several processes
    // appending to the same file never interleave.
    QFile file(m_fileDestination);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text |
                   QIODevice::Unbuffered)) {
        qWarning("Não foi possível abrir arquivo de log.");
        return;
    }

    const QString timeText = QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat));
    QString text;
    if (!rotatedPath.isEmpty())
        text = QStringLiteral("%1 - Previuous log %2\n").arg(timeText, rotatedPath);
    // One pass over the pattern, so a "%1" inside the message stays as it is.
    text += QStringLiteral("[%1] [%2] {%3} %4\n")
                .arg(timeText, QLoggerManager::levelToText(m_level), module, message);

    const QByteArray bytes = QTextCodec::codecForLocale()->fromUnicode(text);
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    file.close();
}

QLoggerManager *QLoggerManager::INSTANCE = nullptr;

QLoggerManager::QLoggerManager() : QThread(nullptr) {}

QLoggerManager::~QLoggerManager()
{
    {
        QMutexLocker locker(&m_mutex);
        qDeleteAll(m_moduleDest);
        m_moduleDest.clear();
    }
    quit();
    wait();
    if (INSTANCE == this)
        INSTANCE = nullptr;
}

QLoggerManager *QLoggerManager::getInstance()
{
    static std::once_flag created;
    std::call_once(created, [] {
        INSTANCE = new QLoggerManager;
        // Return only once the thread idles in its event loop: a short-lived program would
        // otherwise end its application object first, and the loop starting late would print
        // a stray Qt warning.
        const auto ready = std::make_shared<QSemaphore>();
        const QMetaObject::Connection connection = QObject::connect(
            INSTANCE, &QThread::started, INSTANCE,
            [ready] { QTimer::singleShot(0, [ready] { ready->release(); }); },
            Qt::DirectConnection);
        INSTANCE->start();
        ready->tryAcquire(1, 10000);
        QObject::disconnect(connection);
    });
    return INSTANCE;
}

QString QLoggerManager::levelToText(const LogLevel &level)
{
    switch (level) {
    case TraceLevel:
        return QStringLiteral("Trace");
    case DebugLevel:
        return QStringLiteral("Debug");
    case InfoLevel:
        return QStringLiteral("Info");
    case WarnLevel:
        return QStringLiteral("Warning");
    case ErrorLevel:
        return QStringLiteral("Error");
    case FatalLevel:
        return QStringLiteral("Fatal");
    }
    return QString();
}

bool QLoggerManager::addDestination(const QString &fileDest, const QString &module, LogLevel level)
{
    QMutexLocker locker(&m_mutex);
    if (m_closed || m_moduleDest.contains(module))
        return false;
    m_moduleDest.insert(module, new QLoggerWriter(fileDest, level));
    return true;
}

bool QLoggerManager::addDestination(const QString &fileDest, const QStringList &modules,
                                    LogLevel level)
{
    QMutexLocker locker(&m_mutex);
    for (const QString &module : modules) {
        if (m_closed)
            return false;
        if (!m_moduleDest.contains(module)) {
            m_moduleDest.insert(module, new QLoggerWriter(fileDest, level));
            return true;
        }
    }
    return false;
}

void QLoggerManager::cleanDestination()
{
    QMutexLocker locker(&m_mutex);
    qDeleteAll(m_moduleDest);
    m_moduleDest.clear();
}

void QLoggerManager::closeLogger()
{
    {
        QMutexLocker locker(&m_mutex);
        m_closed = true;
        qDeleteAll(m_moduleDest);
        m_moduleDest.clear();
    }
    exit(0);
    deleteLater();
}

void QLoggerManager::writeLine(const QString &module, LogLevel level, const QString &message)
{
    QMutexLocker locker(&m_mutex);
    QLoggerWriter *writer = m_moduleDest.value(module, nullptr);
    if (writer && writer->getLevel() <= level)
        writer->write(module, message);
}

void QLog_(const QString &module, LogLevel level, const QString &message)
{
    QLoggerManager *manager = QLoggerManager::getInstance();
    if (manager)
        manager->writeLine(module, level, message);
}

void QLog_Trace(const QString &module, const QString &message)
{
    QLog_(module, TraceLevel, message);
}

void QLog_Debug(const QString &module, const QString &message)
{
    QLog_(module, DebugLevel, message);
}

void QLog_Info(const QString &module, const QString &message)
{
    QLog_(module, InfoLevel, message);
}

void QLog_Warning(const QString &module, const QString &message)
{
    QLog_(module, WarnLevel, message);
}

void QLog_Error(const QString &module, const QString &message)
{
    QLog_(module, ErrorLevel, message);
}

void QLog_Fatal(const QString &module, const QString &message)
{
    QLog_(module, FatalLevel, message);
}

} // namespace QLogger
