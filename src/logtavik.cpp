#include "logtavik.h"

#include <QMutexLocker>

LogTavik::LogTavik(QString loggerName, QString logFolder)
    : m_loggerName(std::move(loggerName)), m_logFolder(std::move(logFolder))
{
}

void LogTavik::escrever(TavikLogLevel level, QString text)
{
    const QLogger::LogLevel writerLevel = resolverLevel(level);
    const QString file = resolverEnderecoArquivo(level);

    QLogger::QLoggerManager *manager = QLogger::QLoggerManager::getInstance();
    if (!manager)
        return;
    // Register, write and drop as one step under the registry's recursive lock: two threads
    // logging at once must neither drop each other's writer nor write through the other's one
    // (which would put a line into the wrong level file).
    QMutexLocker locker(manager->getMutex());
    manager->addDestination(file, m_loggerName, writerLevel);
    QLogger::QLog_(m_loggerName, writerLevel, text);
    manager->cleanDestination();
}

QString LogTavik::resolverEnderecoArquivo(TavikLogLevel level) const
{
    switch (static_cast<int>(level)) {
    case TraceLevel:
        return m_logFolder + QStringLiteral("/tavik_trace.log");
    case DebugLevel:
        return m_logFolder + QStringLiteral("/tavik_debug.log");
    case InfoLevel:
        return m_logFolder + QStringLiteral("/tavik.log");
    case WarnLevel:
        return m_logFolder + QStringLiteral("/tavik_warn.log");
    case ErrorLevel:
        return m_logFolder + QStringLiteral("/tavik_error.log");
    case FatalLevel:
        return m_logFolder + QStringLiteral("/tavik_fatalerror.log");
    case 6:
        return m_logFolder + QStringLiteral("/tavik_messages.log");
    default:
        return m_logFolder + QStringLiteral("/tavik.log");
    }
}

QLogger::LogLevel LogTavik::resolverLevel(TavikLogLevel level) const
{
    const int value = static_cast<int>(level);
    if (value >= TraceLevel && value <= FatalLevel)
        return static_cast<QLogger::LogLevel>(value);
    return QLogger::InfoLevel;
}

int LogTavik::levelName2Value(const QString &name) const
{
    if (name == QLatin1String("TraceLevel"))
        return TraceLevel;
    if (name == QLatin1String("DebugLevel"))
        return DebugLevel;
    if (name == QLatin1String("InfoLevel"))
        return InfoLevel;
    if (name == QLatin1String("WarnLevel"))
        return WarnLevel;
    if (name == QLatin1String("ErrorLevel"))
        return ErrorLevel;
    if (name == QLatin1String("FatalLevel"))
        return FatalLevel;
    return -1;
}

QString LogTavik::getLevelEmString(TavikLogLevel level) const
{
    switch (static_cast<int>(level)) {
    case TraceLevel:
        return QStringLiteral("TraceLevel");
    case DebugLevel:
        return QStringLiteral("DebugLevel");
    case WarnLevel:
        return QStringLiteral("WarnLevel");
    case ErrorLevel:
        return QStringLiteral("ErrorLevel");
    case FatalLevel:
        return QStringLiteral("FatalLevel");
    default:
        return QStringLiteral("InfoLevel");
    }
}
