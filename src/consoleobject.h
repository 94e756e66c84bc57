#ifndef CONSOLEOBJECT_H
#define CONSOLEOBJECT_H

#include "groupprocess.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>

#include <locale.h>
#include <signal.h>
#include <unistd.h>

// Runs one shell command line as "/bin/sh" "-c" and returns all of its standard output followed
// by all of its standard error. A command that fails or overruns its limit simply yields less
// text; a caller that must know whether it succeeded passes exitCode, which receives the shell's
// exit code, or -1 when it did not end by itself within the limit. Every parser of tool output
// reads English labels, so the command runs under the C locale with UTF-8 text (plain C where
// C.UTF-8 is missing).
class ConsoleObject
{
public:
    QString operator()(const QString &command, int timeoutMs = 30000, int *exitCode = nullptr) const
    {
        GroupProcess process;
        start(process, command);
        const bool finished = process.waitForFinished(timeoutMs);
        if (exitCode)
            *exitCode =
                finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        if (process.state() != QProcess::NotRunning) {
            endGroup(process);
            process.waitForFinished(5000);
        }
        return output(process);
    }

    // Runs every command line by the same rules, at most `parallel` of them at a time, each with
    // its own limit counted from its start; returns their outputs in the order given. The work
    // stays on the calling thread (a local event loop serves all the pipes at once). When
    // `completed` is given, it tells for each command whether it ended within its limit.
    QStringList runAll(const QStringList &commands, int parallel,
                       QVector<bool> *completed = nullptr, int timeoutMs = 30000) const;

    static QString commandLocale()
    {
        static const QString name = [] {
            locale_t probe = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
            if (probe == static_cast<locale_t>(nullptr))
                return QStringLiteral("C");
            freelocale(probe);
            return QStringLiteral("C.UTF-8");
        }();
        return name;
    }

private:
    static QString decode(const QByteArray &bytes)
    {
        const int nul = bytes.indexOf('\0');
        return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    }

    static void start(QProcess &process, const QString &command)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), commandLocale());
        // Older C libraries let LANGUAGE override LC_ALL for messages unless the locale is "C".
        env.remove(QStringLiteral("LANGUAGE"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command},
                      QIODevice::ReadWrite);
    }

    // The shell may have children of its own: end the whole process group it leads.
    static void endGroup(QProcess &process)
    {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        process.kill();
    }

    static QString output(QProcess &process)
    {
        QString result = decode(process.readAllStandardOutput());
        result += decode(process.readAllStandardError());
        return result;
    }
};

#endif // CONSOLEOBJECT_H
