#ifndef OWNPROGRAM_H
#define OWNPROGRAM_H

// A program of the agent's main folder run as the agent runs its own (by root, from there), as a
// child of the test, so that the test can tell which signal ended it: the agent's process lookups
// must take it for the agent's, and what they send must reach it.

#include "testmodules.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace TestModules {

class OwnProgram
{
public:
    OwnProgram() = default;
    OwnProgram(const OwnProgram &) = delete;
    OwnProgram &operator=(const OwnProgram &) = delete;
    ~OwnProgram() { stop(); }

    // Runs folder/name (a copy of sleep) and waits until the process runs that file. The file is
    // then gone, as after an update replaced it, and a file that was there already is put back.
    bool start(const QString &folder, const QString &name)
    {
        const QString program = QDir::cleanPath(folder + QLatin1Char('/') + name);
        const QString aside = program + QStringLiteral(".aside");
        const bool existed = QFileInfo::exists(program);
        if (m_pid || (existed && !QFile::rename(program, aside)) ||
            !QFile::copy(QStringLiteral("/bin/sleep"), program) ||
            !QFile::setPermissions(program, kProgram))
            return false;
        QByteArray path = QFile::encodeName(program);
        char seconds[] = "600";
        char *arguments[] = {path.data(), seconds, nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, path.constData(), nullptr, nullptr, arguments, environ) != 0)
            return false;
        m_pid = pid;
        // Between the spawn and the exec the process still runs the test's own program.
        QElapsedTimer clock;
        clock.start();
        const QString exe = QStringLiteral("/proc/%1/exe").arg(pid);
        while (QFile::symLinkTarget(exe) != program) {
            if (clock.elapsed() > 10000)
                return false;
            QThread::msleep(10);
        }
        return QFile::remove(program) && (!existed || QFile::rename(aside, program));
    }

    qint64 pid() const { return m_pid; }

    // The signal that ended the process, waiting up to timeoutMs for its end; 0 when it still
    // runs, or ended without a signal.
    int endSignal(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_pid && !m_reaped) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_t(m_pid), &status, WNOHANG);
            if (ended == pid_t(m_pid)) {
                m_reaped = true;
                m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            } else if ((ended < 0 && errno != EINTR) || clock.elapsed() > timeoutMs) {
                return 0;
            } else {
                QThread::msleep(10);
            }
        }
        return m_signal;
    }

    // Ends the process if it still runs, and reaps it.
    void stop()
    {
        if (!m_pid || m_reaped)
            return;
        ::kill(pid_t(m_pid), SIGKILL);
        int status = 0;
        while (::waitpid(pid_t(m_pid), &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
    }

private:
    qint64 m_pid = 0;
    bool m_reaped = false;
    int m_signal = 0;
};

// The signal's short name ("TERM", "KILL"), for test rows; 0 when unknown.
inline int signalNamed(const QString &name)
{
    if (name == QLatin1String("TERM"))
        return SIGTERM;
    if (name == QLatin1String("KILL"))
        return SIGKILL;
    return 0;
}

} // namespace TestModules

#endif // OWNPROGRAM_H
