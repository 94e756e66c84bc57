#ifndef TESTMODULES_H
#define TESTMODULES_H

// Helpers of the tests that keep modules current: program files, module lists, configuration
// documents and the agent's log lines.

#include "namespaces.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>

namespace TestModules {

// rwx for the owner, r-x for others: what a download leaves with the usual creation mask.
const QFileDevice::Permissions kProgram = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther;

inline bool writeProgram(const QString &path, const QByteArray &bytes,
                         QFileDevice::Permissions permissions = kProgram)
{
    return TestUtil::writeFile(path, bytes) && QFile::setPermissions(path, permissions);
}

inline QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// One entry of the module list; a null hash leaves "hash" out.
inline QJsonObject module(const QString &name, const QString &hash)
{
    QJsonObject entry{{"nome", name}};
    if (!hash.isNull())
        entry.insert("hash", hash);
    return entry;
}

// A configuration document with the module list and, when not empty, the download method.
inline QJsonObject config(const QJsonArray &modules, const QJsonObject &method = QJsonObject())
{
    QJsonObject agent{{"applicationUrl", "127.0.0.1"},
                      {"modulos", QJsonObject{{"tavik", modules}}}};
    if (!method.isEmpty())
        agent.insert("metodoDownload", method);
    return QJsonObject{{"agentcomputer", agent}};
}

inline QJsonObject downloadMethod(const QString &scheme, const QString &server, const QString &path,
                                  const QString &user = QString(),
                                  const QString &password = QString())
{
    return QJsonObject{
        {"tipo", scheme}, {"url", server}, {"path", path}, {"usuario", user}, {"senha", password}};
}

// The texts of the lines that logger wrote into a log file, oldest first; a line that is not in
// the agent's format shows whole, prefixed with "?", so a test comparing texts sees it.
inline QStringList logTexts(const QString &file, const QString &logger)
{
    static const QRegularExpression line(QStringLiteral(
        "^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[\\w+\\] \\{(.*?)\\} (.*)$"));
    QStringList texts;
    const QStringList lines = TestUtil::readText(file).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            texts << QStringLiteral("?") + text;
        else if (match.captured(1) == logger)
            texts << match.captured(2);
    }
    return texts;
}

// The entries of a folder as "name=content", "name/" for a folder and "name->target" for a link,
// sorted; skip names the entries left out.
inline QStringList folderContents(const QString &folder, const QStringList &skip = QStringList())
{
    QStringList entries;
    const QFileInfoList all = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : all) {
        if (skip.contains(info.fileName()))
            continue;
        if (info.isSymLink())
            entries << info.fileName() + "->" + info.symLinkTarget();
        else if (info.isDir())
            entries << info.fileName() + "/";
        else
            entries << info.fileName() + "=" +
                           QString::fromUtf8(TestUtil::readFile(info.filePath()));
    }
    return entries;
}

// The names in a folder, hidden ones included, sorted.
inline QStringList entryNames(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Fills a main folder: "name=content" a program, "name/" a folder holding a file.
inline bool writeMainFolder(const QString &folder, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const bool ok =
            entry.endsWith(QLatin1Char('/'))
                ? QDir(folder).mkpath(entry) &&
                      TestUtil::writeFile(
                          folder + QLatin1Char('/') + entry + QStringLiteral("dentro"), "x")
                : writeProgram(folder + QLatin1Char('/') + entry.section('=', 0, 0),
                               entry.section('=', 1).toUtf8());
        if (!ok)
            return false;
    }
    return true;
}

// Expected lines: a trailing "*" matches any rest of the line.
inline bool sameLines(const QStringList &actual, const QStringList &expected)
{
    if (actual.size() != expected.size())
        return false;
    for (int i = 0; i < actual.size(); ++i) {
        const QString &want = expected.at(i);
        if (want.endsWith('*') ? !actual.at(i).startsWith(want.chopped(1)) : actual.at(i) != want)
            return false;
    }
    return true;
}

// The agent's fixed command lines inside a test's private namespaces (namespaces.h): a fake init
// script bound over /etc/init.d and the fake killall first on PATH record their command lines;
// killall then really runs, reaching only the namespace's processes.
class CommandRecorder
{
public:
    // folder: a test folder for the init script and the record.
    bool setUp(const QString &folder)
    {
        m_record = folder + QStringLiteral("/commands.log");
        const QString initFolder = folder + QStringLiteral("/init.d");
        const QString script = initFolder + QStringLiteral("/tavik3");
        if (!QDir().mkpath(initFolder) ||
            !QFile::copy(QStringLiteral(TAVIK_TESTS_DIR "/fakebin/tavik3"), script) ||
            !QFile::setPermissions(script, kProgram) ||
            !TestNamespaces::bindOrWarn(initFolder, QStringLiteral("/etc/init.d")))
            return false;
        qputenv("PATH", QByteArray(TAVIK_TESTS_DIR "/fakebin:") + qgetenv("PATH"));
        qputenv("TAVIK_FAKE_LOG", QFile::encodeName(m_record));
        qputenv("TAVIK_KILLALL_REAL", "/usr/bin/killall");
        return true;
    }
    QStringList commands() const
    {
        return TestUtil::readText(m_record).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clear() { QFile::remove(m_record); }

private:
    QString m_record;
};

// Starts a detached process whose command name is name (a copy of sleep in folder), for the
// process lookups and killall of the agent, as a daemon would run: the namespace's first process
// reaps it once it ends. Its pid, or 0.
inline qint64 startNamed(const QString &folder, const QString &name)
{
    const QString program = folder + QLatin1Char('/') + name;
    if (!QFileInfo::exists(program) && !QFile::copy(QStringLiteral("/bin/sleep"), program))
        return 0;
    qint64 pid = 0;
    return QProcess::startDetached(program, {QStringLiteral("600")}, QString(), &pid) ? pid : 0;
}

// Words that run a program as the unprivileged user nobody, or as root in a PID namespace of its
// own (another container), for namesakes of the agent's programs.
inline QStringList asNobody()
{
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
            QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
            QStringLiteral("--")};
}
inline QStringList inOtherPidNamespace()
{
    return {QStringLiteral("unshare"), QStringLiteral("--pid"), QStringLiteral("--fork"),
            QStringLiteral("--kill-child"), QStringLiteral("--")};
}

// The pid of a live process that runs program (its file possibly replaced since), or 0.
inline qint64 processRunning(const QString &program)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QString exe =
            QFile::symLinkTarget(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"));
        exe.remove(QRegularExpression(QStringLiteral(" \\(deleted\\)$")));
        if (exe == program)
            return pid;
    }
    return 0;
}

// Starts program (a copy of sleep, made when missing, open to every user) detached through the
// words of wrapper, and waits until it runs. The pid of what was started (the wrapper's, whose
// end ends the program), or 0.
inline qint64 startProgram(const QString &path, const QStringList &wrapper = QStringList())
{
    const QString program = QDir::cleanPath(path);
    if (!QFileInfo::exists(program) && (!QFile::copy(QStringLiteral("/bin/sleep"), program) ||
                                        !QFile::setPermissions(program, kProgram)))
        return 0;
    QStringList words = wrapper;
    words << program << QStringLiteral("600");
    qint64 pid = 0;
    if (!QProcess::startDetached(words.takeFirst(), words, QString(), &pid))
        return 0;
    for (int waited = 0; !processRunning(program); waited += 20) {
        if (waited >= 10000)
            return 0;
        QThread::msleep(20);
    }
    return pid;
}

// Runs folder/name as the agent's own program would run: started from there by root. Its file is
// then gone, as after an update replaced it, and a file that was there already is put back. Its
// pid, or 0.
inline qint64 startOwn(const QString &folder, const QString &name)
{
    const QString program = QDir::cleanPath(folder + QLatin1Char('/') + name);
    const QString aside = program + QStringLiteral(".aside");
    const bool existed = QFileInfo::exists(program);
    if (existed && !QFile::rename(program, aside))
        return 0;
    const qint64 pid = startProgram(program);
    if (!QFile::remove(program) || (existed && !QFile::rename(aside, program)))
        return 0;
    return pid;
}

// Starts what a test row's words name: "name" the agent's own program of mainFolder (startOwn),
// "nobody:name" a namesake run by the user nobody and "pidns:name" one run by root in another PID
// namespace, both from folder (open to every user). The own programs' pids go to own by name, the
// namesakes' pids to namesakes; false when one did not start.
inline bool startRunning(const QString &words, const QString &mainFolder, const QString &folder,
                         QMap<QString, qint64> *own, QList<qint64> *namesakes)
{
    if (!words.isEmpty() && !QFile::setPermissions(folder, kProgram))
        return false;
    for (const QString &word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString name = word.section(QLatin1Char(':'), -1);
        const QString kind = word.section(QLatin1Char(':'), 0, -2);
        const QString elsewhere = folder + QLatin1Char('/') + kind + QLatin1Char('-') + name;
        qint64 pid = 0;
        if (kind.isEmpty())
            own->insert(name, pid = startOwn(mainFolder, name));
        else if (QDir().mkpath(elsewhere) && QFile::setPermissions(elsewhere, kProgram))
            pid =
                startProgram(elsewhere + QLatin1Char('/') + name,
                             kind == QLatin1String("nobody") ? asNobody() : inOtherPidNamespace());
        if (!pid)
            return false;
        if (!kind.isEmpty())
            *namesakes << pid;
    }
    return true;
}

// The same with at most one own program, whose pid goes to own.
inline bool startRunning(const QString &words, const QString &mainFolder, const QString &folder,
                         qint64 *own, QList<qint64> *namesakes)
{
    QMap<QString, qint64> pids;
    const bool started = startRunning(words, mainFolder, folder, &pids, namesakes);
    if (!pids.isEmpty())
        *own = pids.first();
    return started;
}

// Whether the process runs (a zombie does not).
inline bool runs(qint64 pid)
{
    const QString stat = TestUtil::readText(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    return close > 0 && stat.mid(close + 2, 1) != QLatin1String("Z");
}

// The pids of the namespace's processes whose command name is name.
inline QList<qint64> processesNamed(const QString &name)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && runs(pid) &&
            TestUtil::readText(QStringLiteral("/proc/") + entry + QStringLiteral("/comm"))
                    .trimmed() == name)
            pids << pid;
    }
    return pids;
}

// The one process named name once it is a settled daemon running the program whose MD5 is md5:
// its starter and the child that detached it have ended (they carry the same name for a while),
// so the namespace's first process is its parent. 0 before that.
inline qint64 settledDaemon(const QString &name, const QString &md5)
{
    const QList<qint64> pids = processesNamed(name);
    if (pids.size() != 1)
        return 0;
    const QString proc = QStringLiteral("/proc/%1/").arg(pids.first());
    if (TestUtil::statusField(proc + QStringLiteral("status"), "PPid") != 1 ||
        md5Of(TestUtil::readFile(proc + QStringLiteral("exe"))) != md5)
        return 0;
    return pids.first();
}

// Waits until the process no longer runs.
inline bool ends(qint64 pid, int timeoutMs = 5000)
{
    for (int waited = 0; runs(pid); waited += 20) {
        if (waited >= timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Whether the process fared as the recorded command lines say: ended when a killall ran, else
// still running. It is ended afterwards either way.
// Kills the processes and waits until each has ended.
inline void endAll(const QList<qint64> &pids)
{
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), SIGKILL);
    for (const qint64 pid : pids)
        ends(pid);
}

inline bool killedAsRecorded(qint64 pid, const QStringList &commands)
{
    const bool asRecorded =
        commands.filter(QStringLiteral("killall")).isEmpty() ? runs(pid) : ends(pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return ends(pid) && asRecorded;
}

} // namespace TestModules

#endif // TESTMODULES_H
