#include "tavikthread.h"

#include "ctavik.h"
#include "groupprocess.h"
#include "logtavik.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSet>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Waited for after a kill, so the child is reaped before its process object goes.
const int kReapMs = 5000;

struct ProcessEntry
{
    pid_t pid;
    pid_t parent;
    pid_t group;
};

QList<ProcessEntry> processTable()
{
    QList<ProcessEntry> table;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return table;
    while (const struct dirent *entry = ::readdir(proc)) {
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *file = std::fopen(path, "re");
        if (!file)
            continue;
        char text[1024];
        const size_t n = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        text[n] = '\0';
        // The command name may hold blanks and parentheses: the fields start after the last ")".
        const char *fields = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        long group = 0;
        if (fields && std::sscanf(fields + 1, " %c %ld %ld", &state, &parent, &group) == 3)
            table.append({pid_t(pid), pid_t(parent), pid_t(group)});
    }
    ::closedir(proc);
    return table;
}

// Ends the child and everything it started: its descendants and every member of the process
// group it leads. Each one found is stopped at once, so nothing forks while the tree is being
// collected; then all of them are killed.
void endProcessTree(pid_t root)
{
    if (root <= 1)
        return;
    const pid_t self = ::getpid();
    QSet<pid_t> tree{root};
    ::kill(root, SIGSTOP);
    for (int round = 0; round < 64; ++round) {
        bool grown = false;
        for (const ProcessEntry &entry : processTable()) {
            if (entry.pid == self || entry.pid <= 1 || tree.contains(entry.pid))
                continue;
            if (tree.contains(entry.parent) || entry.group == root) {
                tree.insert(entry.pid);
                ::kill(entry.pid, SIGSTOP);
                grown = true;
            }
        }
        if (!grown)
            break;
    }
    ::kill(-root, SIGKILL);
    for (const pid_t pid : tree)
        ::kill(pid, SIGKILL);
}

} // namespace

TavikThread::TavikThread(QString applicationDirPath)
    : QThread(nullptr), log(new LogTavik(QStringLiteral("Tavik Daemon (Thread)"),
                                         applicationDirPath + QStringLiteral("/Logs"))),
      applicationDirPath(applicationDirPath)
{
}

TavikThread::~TavikThread()
{
    wait();
    delete log;
}

void TavikThread::run()
{
    iniciarModulo();
}

void TavikThread::iniciarModulo()
{
    const QString nome = moduloDirPath.split(QLatin1Char('/'), Qt::KeepEmptyParts).last();

    if (CTavik::findProc(QFile::encodeName(nome), applicationDirPath)) {
        emit endExecution();
        return;
    }
    if (!QFileInfo::exists(moduloDirPath)) {
        log->escrever(LogTavik::InfoLevel, QStringLiteral("Módulo inexistente ou já em execucao."));
        log->escrever(LogTavik::ErrorLevel,
                      QStringLiteral("Módulo ") + nome + QStringLiteral(" inexistente."));
        emit endExecution();
        return;
    }

    registraInicioExecucao();
    QDir::setCurrent(applicationDirPath);
    // Its own process group, so that a kill at the time limit reaches what it started.
    GroupProcess process;
    process.setProgram(moduloDirPath);
    process.setWorkingDirectory(applicationDirPath);
    process.setProcessChannelMode(QProcess::SeparateChannels);

    const bool flagged =
        nome.contains(QLatin1String("pevrin")) || nome.contains(QLatin1String("mapatavik"));
    bool started = true;
    if (flagged) {
        started = QProcess::startDetached(moduloDirPath, QStringList(), applicationDirPath);
        if (!started)
            log->escrever(LogTavik::ErrorLevel,
                          QStringLiteral("Não foi possível iniciar o processo do módulo ") +
                              moduloDirPath);
    } else {
        process.start(QIODevice::ReadWrite);
        started = process.waitForStarted(-1);
    }

    if (!flagged && started) {
        if (timeoutSec > 0) {
            // The thread has no event loop, so the limit is kept by the wait itself.
            if (!process.waitForFinished(timeoutSec) && process.state() != QProcess::NotRunning) {
                endProcessTree(pid_t(process.processId()));
                log->escrever(LogTavik::ErrorLevel,
                              QStringLiteral("Módulo \"") + moduloDirPath +
                                  QStringLiteral("\" excedeu o tempo limite de %1 segundos e foi "
                                                 "finalizado com os processos que iniciou.")
                                      .arg(timeoutSec / 1000));
                process.waitForFinished(kReapMs);
            }
        } else {
            process.waitForFinished(-1);
        }
    }

    if (!started) {
        // A program that could not be started did not run: never a success.
        if (flagged)
            log->escrever(LogTavik::InfoLevel, QStringLiteral("Thread finalizada com falha."));
        else
            registraExecucao(false, process.errorString());
    } else {
        // At its end: not open, or nothing left unread on its standard output.
        const bool atEnd = !process.isOpen() || process.bytesAvailable() == 0;
        const bool normalExit = process.exitStatus() == QProcess::NormalExit;
        if (atEnd && normalExit && process.exitCode() == 0) {
            registraExecucao(true, QString());
        } else if (atEnd && normalExit) {
            // The module ended on its own and said by its exit code that its work failed.
            registraExecucao(false, QStringLiteral("código de saída %1").arg(process.exitCode()));
        } else if (atEnd) {
            log->escrever(LogTavik::ErrorLevel,
                          QStringLiteral("Problemas durante execução do módulo \"") +
                              moduloDirPath + QStringLiteral("\"."));
            log->escrever(LogTavik::ErrorLevel, QStringLiteral("Erro: ") + process.errorString());
        } else {
            registraExecucao(false, process.errorString());
            process.kill();
        }
    }

    lastStatus = process.exitStatus();
    lastError = process.errorString();
    process.close();
    emit endExecution();
}

void TavikThread::registraInicioExecucao()
{
    log->escrever(LogTavik::InfoLevel, QStringLiteral("Thread iniciada em: ") +
                                           QDateTime::currentDateTime().toString(Qt::TextDate));
}

void TavikThread::registraExecucao(bool sucesso, QString erro)
{
    if (sucesso) {
        log->escrever(LogTavik::InfoLevel, QStringLiteral("Thread finalizada com SUCESSO"));
        return;
    }
    log->escrever(LogTavik::InfoLevel, QStringLiteral("Thread finalizada com falha."));
    log->escrever(LogTavik::ErrorLevel, QStringLiteral("Thread finalizada com erro: ") + erro);
}
