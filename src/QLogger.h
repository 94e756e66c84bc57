#ifndef QLOGGER_H
#define QLOGGER_H

#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QThread>

namespace QLogger {

enum LogLevel {
    TraceLevel = 0,
    DebugLevel = 1,
    InfoLevel = 2,
    WarnLevel = 3,
    ErrorLevel = 4,
    FatalLevel = 5
};

// Formats, rotates and appends one line per call to its file.
class QLoggerWriter : public QObject
{
    Q_OBJECT
public:
    QLoggerWriter(const QString &fileDestination, LogLevel level);
    ~QLoggerWriter() override;

    QString getFileDestination() const { return m_fileDestination; }
    LogLevel getLevel() const { return m_level; }

    void write(const QString &module, const QString &message);

private:
    QString m_fileDestination;
    LogLevel m_level;
};

// The per-process registry of writers keyed by logger name. Its thread idles in the default event
// loop; the lock covers registration, clearing and every lookup-and-write.
class QLoggerManager : public QThread
{
public:
    ~QLoggerManager() override;

    static QLoggerManager *getInstance();
    static QString levelToText(const LogLevel &level);

    bool addDestination(const QString &fileDest, const QString &module, LogLevel level);
    bool addDestination(const QString &fileDest, const QStringList &modules, LogLevel level);
    void cleanDestination();
    void closeLogger();

    // Looks up the writer of module and, when its level allows, writes the line; under the lock.
    void writeLine(const QString &module, LogLevel level, const QString &message);

    // The registry's recursive lock, for callers that register, write and clear as one step.
    QRecursiveMutex *getMutex() { return &m_mutex; }

    static QLoggerManager *INSTANCE;

private:
    QLoggerManager();

    QRecursiveMutex m_mutex;
    QMap<QString, QLoggerWriter *> m_moduleDest;
    bool m_closed = false;
};

void QLog_(const QString &module, LogLevel level, const QString &message);
void QLog_Trace(const QString &module, const QString &message);
void QLog_Debug(const QString &module, const QString &message);
void QLog_Info(const QString &module, const QString &message);
void QLog_Warning(const QString &module, const QString &message);
void QLog_Error(const QString &module, const QString &message);
void QLog_Fatal(const QString &module, const QString &message);

} // namespace QLogger

#endif // QLOGGER_H
