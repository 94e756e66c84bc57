#ifndef LOGTAVIK_H
#define LOGTAVIK_H

#include "QLogger.h"

#include <QString>

// The log object every component owns: one line per call, appended to the file of its level in
// the log folder (the base folder followed by "/Logs").
class LogTavik
{
public:
    enum TavikLogLevel {
        TraceLevel = 0,
        DebugLevel = 1,
        InfoLevel = 2,
        WarnLevel = 3,
        ErrorLevel = 4,
        FatalLevel = 5
    };

    LogTavik(QString loggerName, QString logFolder);

    void escrever(TavikLogLevel level, QString text);
    QString resolverEnderecoArquivo(TavikLogLevel level) const;
    QLogger::LogLevel resolverLevel(TavikLogLevel level) const;
    int levelName2Value(const QString &name) const;
    QString getLevelEmString(TavikLogLevel level) const;

private:
    QString m_loggerName;
    QString m_logFolder;
};

#endif // LOGTAVIK_H
