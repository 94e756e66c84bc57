#ifndef TESTMODULES_H
#define TESTMODULES_H

// Helpers of the tests that keep modules current: program files, module lists, configuration
// documents and the agent's log lines.

#include "testutil.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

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

} // namespace TestModules

#endif // TESTMODULES_H
