#include "ctavik.h"

#include "consoleobject.h"
#include "estadoagente.h"
#include "identificadores.h"
#include "logtavik.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <locale>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The store holds the manager's password: before the settings library writes, make sure the file
// is owner-only, so neither a first write nor the rewrite of a wider file shows it to others.
void prepareSettingsFile(const QString &path)
{
    if (path.isEmpty())
        return;
    if (QFileInfo::exists(path)) {
        QFile::setPermissions(path, kOwnerOnly);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        ::close(fd);
}

bool restrictSettingsFile(const QString &path)
{
    return path.isEmpty() || !QFileInfo::exists(path) || QFile::setPermissions(path, kOwnerOnly);
}

// Flushes the store and tells whether it took the change: the settings library reports a file
// it could not write (read-only, full disk) only through its status after the flush.
bool syncSettings(QSettings &settings)
{
    settings.sync();
    const bool written = settings.status() == QSettings::NoError;
    return restrictSettingsFile(settings.fileName()) && written;
}

} // namespace

bool CTavik::createFolder(QString path)
{
    return QDir().mkpath(path);
}

bool CTavik::deleteFolder(QString path)
{
    // QDir reads an empty path as the current folder: never remove that by accident. Nor a path
    // whose last part is "." or "..": a listing that keeps those entries would otherwise wipe the
    // listed folder itself or its parent.
    if (path.isEmpty())
        return false;
    QString last = path;
    while (last.size() > 1 && last.endsWith(QLatin1Char('/')))
        last.chop(1);
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);
    if (last == QLatin1String(".") || last == QLatin1String(".."))
        return false;
    QDir dir(path);
    if (!dir.exists())
        return true;
    return dir.removeRecursively();
}

bool CTavik::deleteFile(QString path)
{
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    // Another program (the other daemon emptying the same drop folder) may remove it first.
    return QFile::remove(path) || (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
}

bool CTavik::setJsonToFile(QJsonObject json, QString path, bool ownerOnly)
{
    if (json.isEmpty())
        return false;
    // The new document goes to a temporary file beside the target and replaces it in one rename,
    // so a failed or interrupted write leaves the previous document whole.
    // Unbuffered, so a short write (full disk, size limit) shows in write()'s count instead of
    // being lost in a flush that the commit would not report.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    // Before any byte is visible under the final name the file is already owner-only.
    // An uncommitted save file is discarded when it goes out of scope.
    if (ownerOnly && !file.setPermissions(kOwnerOnly))
        return false;
    const QByteArray bytes = QJsonDocument(json).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size() || file.size() != bytes.size())
        return false;
    return file.commit();
}

QJsonObject CTavik::getJsonFromFile(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? document.object() : QJsonObject();
}

// Settings store: system scope, native format (INI on Linux, ".conf"). Only
// QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, ...) moves this file.
bool CTavik::setValueToRegistry(QString organisation, QString application,
                                QMap<QString, QVariant> values)
{
    QSettings settings(QSettings::SystemScope, organisation, application);
    prepareSettingsFile(settings.fileName());
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings.setValue(it.key(), it.value());
    return syncSettings(settings);
}

QVariant CTavik::getValueFromRegistry(QString organisation, QString application, QString key)
{
    const QSettings settings(QSettings::SystemScope, organisation, application);
    return settings.value(key);
}

bool CTavik::removeRegistry(QString organisation, QString application)
{
    QSettings settings(QSettings::SystemScope, organisation, application);
    prepareSettingsFile(settings.fileName());
    settings.clear();
    return syncSettings(settings);
}

QString CTavik::registryFileName(QString organisation, QString application)
{
    return QSettings(QSettings::SystemScope, organisation, application).fileName();
}

QString CTavik::mainFolder()
{
    const QString folder = ChavesAgente::ler(ChavesAgente::mainFolder).toString();
    return folder.isEmpty() ? Identificadores::ENDERECO_PATCH_TAVIK : folder;
}

bool CTavik::salvarVersao(QString program)
{
    QMap<QString, QVariant> values;
    values.insert(QStringLiteral("versao_") + program, Identificadores::AGENTE_VERSAO);
    return setValueToRegistry(ChavesAgente::organizacao, ChavesAgente::aplicacao, values);
}

namespace {

// Calls visit with the id, command name and state of every process in /proc until it returns
// false.
void forEachProcess(const std::function<bool(long, const QByteArray &, char)> &visit)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    bool more = true;
    while (more) {
        const struct dirent *entry = ::readdir(proc);
        if (!entry)
            break;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0)
            continue;
        char statPath[64];
        std::snprintf(statPath, sizeof statPath, "/proc/%ld/stat", pid);
        FILE *stat = std::fopen(statPath, "re");
        if (!stat)
            continue;
        long statPid = 0;
        char command[100] = {0};
        char state = 0;
        // A process that ends between open and read, or one whose name was set empty, leaves a
        // stat text that does not parse: skip it rather than give up on the processes after it.
        if (std::fscanf(stat, "%ld (%99[^)]) %c", &statPid, command, &state) == 3)
            more = visit(pid, QByteArray(command), state);
        std::fclose(stat);
    }
    ::closedir(proc);
}

QByteArray linkText(const QByteArray &path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(path.constData(), buffer, sizeof buffer);
    if (length <= 0 || length >= ssize_t(sizeof buffer))
        return QByteArray();
    return QByteArray(buffer, int(length));
}

// The real user id of a process, from the first figure of its "Uid:" status line; -1 when it
// cannot be read.
long realUid(long pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const long uid = fields.first().toLong(&ok);
        return ok ? uid : -1;
    }
    return -1;
}

// What marks a process of the agent's own, fixed once per lookup.
struct OwnProcessRule
{
    QByteArray pidNamespace; // the link text of /proc/self/ns/pid
    QByteArray folder;       // the main folder, resolved, with a final "/"
};

bool ownRule(const QString &mainFolder, OwnProcessRule *rule)
{
    const QString folder = mainFolder.isEmpty() ? CTavik::mainFolder() : mainFolder;
    // The kernel names a program by its resolved path: compare with the folder resolved alike.
    char *resolved = ::realpath(QFile::encodeName(folder).constData(), nullptr);
    if (!resolved)
        return false;
    rule->folder = QByteArray(resolved);
    std::free(resolved);
    if (!rule->folder.endsWith('/'))
        rule->folder += '/';
    rule->pidNamespace = linkText("/proc/self/ns/pid");
    return !rule->pidNamespace.isEmpty();
}

// A process of the agent's own: run by root, in the agent's PID namespace, from the program
// name of the main folder. A program whose file was removed or replaced after it started (a
// self-update installs by renaming the new file over the old one) shows its path followed by
// " (deleted)": it still is the agent's program, for it was started from the main folder, where
// only root can put files (a file literally named so there could only be root's as well).
// The program a process of root in the agent's PID namespace runs; empty for any other process.
QByteArray ownProgram(long pid, const OwnProcessRule &rule)
{
    const QByteArray base = "/proc/" + QByteArray::number(qlonglong(pid));
    if (realUid(pid) != 0 || linkText(base + "/ns/pid") != rule.pidNamespace)
        return QByteArray();
    QByteArray program = linkText(base + "/exe");
    static const QByteArray deleted(" (deleted)");
    if (program.endsWith(deleted))
        program.chop(deleted.size());
    return program;
}

bool isOwnProcess(long pid, const QByteArray &name, const OwnProcessRule &rule)
{
    return ownProgram(pid, rule) == rule.folder + name;
}

} // namespace

QMap<qint64, QString> CTavik::findAgentProcesses(const QString &mainFolder)
{
    QMap<qint64, QString> found;
    OwnProcessRule rule;
    if (!ownRule(mainFolder, &rule))
        return found;
    const long self = long(::getpid());
    forEachProcess([&](long pid, const QByteArray &, char state) {
        if (pid == self || state == 'Z' || state == 'X')
            return true;
        const QByteArray program = ownProgram(pid, rule);
        // A program of the main folder itself; those of its sub-folders ("bin") are not the
        // agent's.
        if (!program.startsWith(rule.folder) || program.size() == rule.folder.size() ||
            program.indexOf('/', rule.folder.size()) >= 0)
            return true;
        found.insert(pid, QFile::decodeName(program.mid(rule.folder.size())));
        return true;
    });
    return found;
}

int CTavik::signalProcesses(const QList<qint64> &ids, int signal)
{
    int signalled = 0;
    for (const qint64 pid : ids) {
        if (pid > 1 && pid <= qint64(INT_MAX) && ::kill(static_cast<pid_t>(pid), signal) == 0)
            ++signalled;
    }
    return signalled;
}

bool CTavik::findProc(const QByteArray &name, const QString &mainFolder)
{
    return !findProcIds(name, mainFolder).isEmpty();
}

QList<qint64> CTavik::findProcIds(const QByteArray &name, const QString &mainFolder)
{
    QList<qint64> ids;
    OwnProcessRule rule;
    if (name.isEmpty() || name.contains('/') || !ownRule(mainFolder, &rule))
        return ids;
    forEachProcess([&](long pid, const QByteArray &command, char state) {
        if (command == name && state != 'Z' && state != 'X' && isOwnProcess(pid, name, rule))
            ids.append(pid);
        return true;
    });
    return ids;
}

bool CTavik::Md5IsEqual(const QByteArray &data, const QString &hex)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()) ==
           hex;
}

bool CTavik::Md5IsEqual(const QVariant &a, const QVariant &b)
{
    return QCryptographicHash::hash(a.toByteArray(), QCryptographicHash::Md5) ==
           QCryptographicHash::hash(b.toByteArray(), QCryptographicHash::Md5);
}

QString CTavik::toMD5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

QString CTavik::getMesFromString(const QString &month)
{
    static const struct
    {
        const char *name;
        const char *number;
    } table[] = {{"Jan", "01"}, {"Fev", "02"}, {"Feb", "02"}, {"Mar", "03"}, {"Abr", "04"},
                 {"Apr", "04"}, {"Mai", "05"}, {"May", "05"}, {"Jun", "06"}, {"Jul", "07"},
                 {"Ago", "08"}, {"Aug", "08"}, {"Set", "09"}, {"Sep", "09"}, {"Out", "10"},
                 {"Oct", "10"}, {"Nov", "11"}, {"Dez", "12"}, {"Dec", "12"}};
    for (const auto &entry : table) {
        if (month == QLatin1String(entry.name))
            return QString::fromLatin1(entry.number);
    }
    return QStringLiteral("00");
}

QString CTavik::padronizarData(const QString &line)
{
    if (line.isEmpty())
        return QString();
    const QStringList parts = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (parts.size() < 10)
        return QStringLiteral("//");
    QString day;
    if (parts.size() > 10 && !parts.at(10).isEmpty())
        day = parts.at(10);
    else if (parts.size() > 11)
        day = parts.at(11);
    const QString month = getMesFromString(parts.at(9));
    return day + QLatin1Char('/') + month + QLatin1Char('/') + parts.last();
}

QString CTavik::convertDouble(double &number, int &digits)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream.setf(std::ios::fixed, std::ios::floatfield);
    stream.precision(digits);
    stream << number;
    return QString::fromStdString(stream.str()).trimmed();
}

QString CTavik::fieldValue(const QString &line)
{
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return QString();
    int start = colon + 1;
    if (start < line.size() && line.at(start) == QLatin1Char(' '))
        ++start;
    return start >= line.size() ? QStringLiteral("") : line.mid(start);
}

QByteArray CTavik::genRandomString(int &length)
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QByteArray result;
    for (int i = 0; i < length; ++i)
        result.append(alphabet[std::rand() % 62]);
    return result;
}

bool CTavik::verificarTavikInstalado()
{
    const QStringList words = ConsoleObject()(QStringLiteral("service tavik3 status"))
                                  .trimmed()
                                  .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2)
        return false;
    const QString &word = words.at(words.size() - 2);
    return word != QLatin1String("unrecognized") && word != QLatin1String("not");
}

bool CTavik::verificarRoot()
{
    QFile probe(QStringLiteral("/etc/tavik.tmp"));
    const bool opened = probe.open(QIODevice::ReadWrite | QIODevice::Text);
    probe.close();
    if (probe.exists())
        probe.remove();
    return opened;
}

QString CTavik::startProcess(QString program, bool waitForFinish, bool *ok, QStringList arguments)
{
    // The program is never split into words: it is a program path, not a command line.
    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    const bool done =
        waitForFinish ? process.waitForFinished(30000) : process.waitForStarted(30000);
    if (ok)
        *ok = done;
    return process.errorString();
}

QString CTavik::shellQuote(const QString &value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QFileInfoList CTavik::listDropFolder(const QString &folder)
{
    const QFileDevice::Permissions anyExecute =
        QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QFileInfoList entries;
    const QFileInfoList all = QDir(folder).entryInfoList(
        QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : all) {
        if (!info.isSymLink() && info.isFile() && (info.permissions() & anyExecute))
            entries.append(info);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.size() < b.size(); });
    return entries;
}

QMap<QString, QString> CTavik::moduleHashes(const QJsonObject &config)
{
    QMap<QString, QString> hashes;
    const QJsonArray list = config.value(QStringLiteral("agentcomputer"))
                                .toObject()
                                .value(QStringLiteral("modulos"))
                                .toObject()
                                .value(QStringLiteral("tavik"))
                                .toArray();
    for (const QJsonValue &entry : list) {
        const QJsonObject module = entry.toObject();
        hashes.insert(module.value(QStringLiteral("nome")).toString(),
                      module.value(QStringLiteral("hash")).toString());
    }
    return hashes;
}

bool CTavik::isSafeModuleName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

QString CTavik::fileMd5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool CTavik::replaceFile(const QString &source, const QString &target, const QString &md5,
                         bool *placeFailed)
{
    if (placeFailed)
        *placeFailed = false;
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat info;
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    const QFileInfo targetInfo(target);
    QByteArray temporary = QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.") +
                                             targetInfo.fileName() + QStringLiteral(".XXXXXX"));
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        if (placeFailed)
            *placeFailed = true;
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        hash.addData(buffer, static_cast<int>(n));
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
        if (!ok)
            break;
    }
    ::close(in);
    if (ok && !md5.isEmpty())
        ok = QString::fromLatin1(hash.result().toHex()) == md5;
    // Only the permission bits travel; set-id bits of a downloaded file are never carried over.
    ok = ok && ::fchmod(out, info.st_mode & 0777) == 0 && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    if (ok && ::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0) {
        ok = false;
        if (placeFailed)
            *placeFailed = true;
    }
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

namespace {

CTavik::DropOutcome placeDropFile(const QString &dropFile, const QString &target,
                                  const QMap<QString, QString> &hashes, const QString &killName)
{
    const QString name = QFileInfo(dropFile).fileName();
    if (!CTavik::isSafeModuleName(name))
        return CTavik::DropRefusedName;
    const auto listed = hashes.constFind(name);
    if (listed != hashes.constEnd()) {
        // A file that cannot be read (the other daemon may have taken it) is no failed download.
        const QString actual = CTavik::fileMd5(dropFile);
        if (actual.isEmpty())
            return CTavik::DropCopyFailed;
        // An entry without "hash" gives an empty text, which no file matches.
        if (actual != listed.value()) {
            CTavik::deleteFile(dropFile);
            return CTavik::DropFailedCheck;
        }
    }
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        // Only the agent's own processes of that program are killed, never a namesake of
        // another user or container.
        if (!killName.isEmpty() && name.contains(killName))
            CTavik::signalProcesses(
                CTavik::findProcIds(QFile::encodeName(killName), QFileInfo(target).absolutePath()),
                SIGKILL);
        // Gives a killed program the time to go before its file is replaced.
        QThread::sleep(1);
    }
    bool placeFailed = false;
    const QString md5 = listed != hashes.constEnd() ? listed.value() : QString();
    if (!CTavik::replaceFile(dropFile, target, md5, &placeFailed))
        return placeFailed ? CTavik::DropTargetKept : CTavik::DropCopyFailed;
    // The other daemon may have taken the same file meanwhile: a file already gone is removed.
    return CTavik::deleteFile(dropFile) ? CTavik::DropInstalled : CTavik::DropInstalledKept;
}

} // namespace

CTavik::DropOutcome CTavik::installDropFile(const QString &dropFile, const QString &target,
                                            const QMap<QString, QString> &hashes,
                                            const QString &killName, LogTavik &log,
                                            const QString &targetKeptLine)
{
    const DropOutcome outcome = placeDropFile(dropFile, target, hashes, killName);
    const QString name = QFileInfo(dropFile).fileName();
    switch (outcome) {
    case DropInstalled:
        log.escrever(LogTavik::InfoLevel, "Módulo \"" + dropFile + "\" atualizado.");
        break;
    case DropInstalledKept:
        log.escrever(LogTavik::ErrorLevel, "Falha ao excluir " + name + " da pasta temporária.");
        break;
    case DropRefusedName:
        log.escrever(LogTavik::ErrorLevel, "Nome de módulo recusado: \"" + name + "\"");
        break;
    case DropFailedCheck:
        log.escrever(LogTavik::ErrorLevel,
                     "Módulo \"" + dropFile +
                         "\" excluído: MD5 diferente do hash da lista de módulos.");
        break;
    case DropTargetKept:
        log.escrever(LogTavik::ErrorLevel, targetKeptLine);
        break;
    case DropCopyFailed:
        // The drop file waits for the next consumer; the target is as it was.
        break;
    }
    return outcome;
}
