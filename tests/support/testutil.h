#ifndef TESTUTIL_H
#define TESTUTIL_H

// Small helpers shared by the Qt Test programs.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>

namespace TestUtil {

// The whole file, or nothing when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString readText(const QString &path)
{
    return QString::fromUtf8(readFile(path));
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The lines that logger wrote into the log file at path, oldest first: "[Level] text" when
// withLevel is set, else the text alone. A line not in the agent's log-line format is kept whole,
// so that a test comparing lines sees it.
inline QStringList logLines(const QString &path, const QString &logger, bool withLevel)
{
    static const QRegularExpression format(
        QStringLiteral("^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] (\\[\\w+\\]) "
                       "\\{([^}]*)\\} (.*)$"));
    QStringList found;
    const QStringList lines = readText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = format.match(line);
        if (!match.hasMatch())
            found.append(line);
        else if (match.captured(2) == logger)
            found.append(withLevel ? match.captured(1) + QLatin1Char(' ') + match.captured(3)
                                   : match.captured(3));
    }
    return found;
}

inline QStringList logTexts(const QString &path, const QString &logger)
{
    return logLines(path, logger, false);
}

inline QStringList logEntries(const QString &path, const QString &logger)
{
    return logLines(path, logger, true);
}

// Points the system-scope settings store of this process at folder, so no test writes the
// machine's own store, and returns the agent's settings file as it now resolves. Only the native
// format decides the agent's file; the INI format is moved as well so nothing else escapes.
inline QString redirectSystemSettings(const QString &folder)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, folder);
    return QSettings(QSettings::SystemScope, QStringLiteral("Kestralon"), QStringLiteral("Tavik"))
        .fileName();
}

// Writes one key of the agent's settings store (an invalid value removes it); true when the
// store was written.
inline bool setAgentSetting(const QString &key, const QVariant &value)
{
    QSettings settings(QSettings::SystemScope, QStringLiteral("Kestralon"),
                       QStringLiteral("Tavik"));
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// Runs call inside the application's event loop; true when something asked the loop to quit
// before guardMs passed.
inline bool quitsEventLoop(const std::function<void()> &call, int guardMs = 500)
{
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&timedOut]() {
        timedOut = true;
        QCoreApplication::quit();
    });
    guard.start(guardMs);
    QTimer::singleShot(0, call);
    QCoreApplication::exec();
    return !timedOut;
}

// The ids of the device nodes right below "core" in this machine's own "lshw -json" tree; none
// when lshw is missing.
inline QStringList lshwCoreIds()
{
    QProcess lshw;
    lshw.start(QStringLiteral("lshw"), {QStringLiteral("-json")});
    if (!lshw.waitForFinished(60000))
        return QStringList();
    const QJsonObject root = QJsonDocument::fromJson(lshw.readAllStandardOutput())
                                 .object()
                                 .value(QStringLiteral("children"))
                                 .toArray()
                                 .at(0)
                                 .toObject();
    QStringList ids;
    for (const QJsonValue &child : root.value(QStringLiteral("children")).toArray())
        ids << child.toObject().value(QStringLiteral("id")).toString();
    return ids;
}

// The number of one field of a /proc status file ("VmRSS", "voluntary_ctxt_switches"...), or -1.
inline qint64 statusField(const QString &file, const char *field)
{
    const QString name = QString::fromLatin1(field) + QLatin1Char(':');
    for (const QString &line : readText(file).split(QLatin1Char('\n'))) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    return -1;
}

} // namespace TestUtil

#endif // TESTUTIL_H
