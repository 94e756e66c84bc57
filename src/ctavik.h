#ifndef CTAVIK_H
#define CTAVIK_H

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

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
    static void setValueToRegistry(QString organisation, QString application,
                                   QMap<QString, QVariant> values);
    static QVariant getValueFromRegistry(QString organisation, QString application, QString key);
    static void removeRegistry(QString organisation, QString application);
    // Records AGENTE_VERSAO under "versao_" + program.
    static void salvarVersao(QString program);

    // Process lookup by exact command name in /proc/<pid>/stat.
    static bool findProc(const QByteArray &name);

    // MD5 helpers (lower-case hexadecimal digests).
    static bool Md5IsEqual(const QByteArray &data, const QString &hex);
    static bool Md5IsEqual(const QVariant &a, const QVariant &b);
    static QString toMD5(const QString &text);

    // Dates and numbers of tool output.
    static QString getMesFromString(const QString &month);
    static QString padronizarData(const QString &line);
    static QString convertDouble(double &number, int &digits);
    // The value of a tool's labelled line ("Label: value"): everything after the first colon,
    // less the one character (the blank) that follows it. Further colons belong to the value
    // (an epoch in a version, a port in an address, a time of day). A null text when the line
    // has no colon; an empty one when nothing follows it.
    static QString fieldValue(const QString &line);
    static QByteArray genRandomString(int &length);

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
