#ifndef CTAVIK_H
#define CTAVIK_H

#include <QByteArray>
#include <QFileInfoList>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

class LogTavik;

// Static helpers shared by every program; never instantiated.
class CTavik
{
public:
    CTavik() = delete;

    // Folders and files.
    static bool createFolder(QString path);
    static bool deleteFolder(QString path);
    static bool deleteFile(QString path);

    // JSON documents: one object per file, written indented; an empty object is never written.
    static bool setJsonToFile(QJsonObject json, QString path, bool ownerOnly = false);
    static QJsonObject getJsonFromFile(QString path);

    // Settings store (system scope, native format: /etc/xdg/Kestralon/Tavik.conf); every call
    // opens it afresh and flushes; the file is kept owner-only. Tests move it with
    // QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, folder): a path set for
    // IniFormat does not apply to the native format.
    // A write or a removal returns false when the store reports that the file was not written
    // (read-only or full file system) or could not be made owner-only.
    static bool setValueToRegistry(QString organisation, QString application,
                                   QMap<QString, QVariant> values);
    static QVariant getValueFromRegistry(QString organisation, QString application, QString key);
    static bool removeRegistry(QString organisation, QString application);
    // The settings file, for messages.
    static QString registryFileName(QString organisation, QString application);
    // The agent's main folder: the settings key "mainFolder", else the default install folder
    // (never an empty path, which would name the working folder).
    static QString mainFolder();
    // Records AGENTE_VERSAO under "versao_" + program; false as for setValueToRegistry.
    static bool salvarVersao(QString program);

    // Process lookup: whether a process of the agent's own with exactly this command name runs.
    // Only a live process run by root (real uid 0), in this process's PID namespace, from the
    // program of that name in the main folder counts: another user's or another container's
    // namesake never does. An empty mainFolder means the agent's main folder (the settings key
    // "mainFolder", else the default folder).
    static bool findProc(const QByteArray &name, const QString &mainFolder = QString());
    // The ids of those processes (zombies left out), so a process that merely carries the name in
    // its command line, or a namesake, is never taken for it.
    static QList<qint64> findProcIds(const QByteArray &name, const QString &mainFolder = QString());

    // Every process of the agent's own (as for findProcIds) that runs a program lying directly
    // in the main folder: the agent's programs and its modules, this process left out. Maps the
    // process id to the program's file name.
    static QMap<qint64, QString> findAgentProcesses(const QString &mainFolder = QString());
    // Sends signal to each of these processes; gives how many took it.
    static int signalProcesses(const QList<qint64> &ids, int signal);

    // MD5 helpers (lower-case hexadecimal digests).
    static bool Md5IsEqual(const QByteArray &data, const QString &hex);
    static bool Md5IsEqual(const QVariant &a, const QVariant &b);
    static QString toMD5(const QString &text);

    // Dates and numbers of tool output.
    static QString getMesFromString(const QString &month);
    static QString padronizarData(const QString &line);
    static QString convertDouble(double &number, int &digits);
    // The value of a tool's labelled line ("Label: value"): everything after the first colon and
    // the one blank that follows it. Further colons belong to the value (an epoch in a version, a
    // port in an address, a time of day). A null text when the line has no colon; an empty one
    // when nothing follows it.
    static QString fieldValue(const QString &line);
    static QByteArray genRandomString(int &length);

    // Module drop folder and module list, shared by every program that installs modules.
    // The entries a consumer of the drop folder takes, in the order it takes them: regular files
    // with an execute permission bit, hidden ones included, symbolic links left out, smallest
    // first (equal sizes by name).
    static QFileInfoList listDropFolder(const QString &folder);
    // The module list of a configuration document as name -> "hash" (texts; a missing or
    // non-text value gives an empty text, a later entry of the same name replaces an earlier).
    static QMap<QString, QString> moduleHashes(const QJsonObject &config);
    // Whether a module name may become a file name of the main folder: not empty, no "/", not
    // "." nor "..".
    static bool isSafeModuleName(const QString &name);
    // Lower-case hexadecimal MD5 of a file's content; empty when it cannot be read.
    static QString fileMd5(const QString &path);
    // Puts a copy of source in place of target in one step: the bytes go to a new temporary
    // file beside target, which gets source's permission bits and is then renamed over target,
    // so no reader ever sees a half-copied program and two installers never mix their copies.
    // With a non-empty md5 the copied bytes must have that digest. On failure target is left as
    // it was and no temporary file stays behind. When placeFailed is given it tells a failure at
    // the target's place (no temporary file beside it, or the rename over it refused: a target
    // that cannot be removed) from a failure of the copy itself.
    static bool replaceFile(const QString &source, const QString &target,
                            const QString &md5 = QString(), bool *placeFailed = nullptr);

    // How one drop-folder entry fared in installDropFile.
    enum DropOutcome {
        DropInstalled,     // the target was replaced and the drop file removed
        DropInstalledKept, // the target was replaced; the drop file could not be removed
        DropRefusedName,   // the name may not become a file name of the main folder
        DropFailedCheck,   // its MD5 differs from the module list's hash: drop file deleted
        DropTargetKept,    // the target could not be replaced: the drop file waits
        DropCopyFailed     // the copy failed: the drop file waits, the target is unchanged
    };
    // Installs one drop-folder entry of the daemons over target. The entry is checked first:
    // when hashes (the module list) names it, its MD5 must be that hash, else it counts as a
    // failed download and is deleted. When a target exists, a running process named killName
    // whose name the entry's name contains is killed first (SIGKILL to the agent's own
    // processes of that program, by findProcIds), and the installer waits a second before it
    // replaces the target in one step with the checked bytes. The outcome is logged;
    // targetKeptLine is the daemon's own line for a target left in place.
    static DropOutcome installDropFile(const QString &dropFile, const QString &target,
                                       const QMap<QString, QString> &hashes,
                                       const QString &killName, LogTavik &log,
                                       const QString &targetKeptLine);

    static bool verificarTavikInstalado();
    static bool verificarRoot();
    static QString startProcess(QString program, bool waitForFinish, bool *ok,
                                QStringList arguments);

    // Quotes a value for a POSIX shell command line: the whole value in single quotes, every
    // embedded single quote written as '\''. Every outside value put into a command line
    // (package names, devices, process ids, paths) goes through this.
    static QString shellQuote(const QString &value);
};

#endif // CTAVIK_H
