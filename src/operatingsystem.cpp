#include "operatingsystem.h"

#include "consoleobject.h"

#include <QtGlobal>

#include <cmath>

namespace {

QString textAfterLastEquals(const QString &line)
{
    return line.mid(line.lastIndexOf(QLatin1Char('=')) + 1);
}

} // namespace

OperatingSystem::OperatingSystem()
{
    nomeOs = coletaNomeOs();
    idOs = coletaIdOs();
}

QString OperatingSystem::getNomeOs() const
{
    return nomeOs;
}

qint32 OperatingSystem::getIdOs() const
{
    return idOs;
}

// "uname -i" is "unknown" on many distributions; "uname -m" then tells the machine type.
QStringList OperatingSystem::architectureLines()
{
    const ConsoleObject console;
    QStringList lines = console(QStringLiteral("uname -i")).split(QLatin1Char('\n'));
    if (lines.contains(QStringLiteral("unknown")))
        lines = console(QStringLiteral("uname -m")).split(QLatin1Char('\n'));
    return lines;
}

QString OperatingSystem::coletaNomeOs() const
{
    const ConsoleObject console;
    const QStringList pieces =
        console(QStringLiteral("cat /etc/*release | grep DISTRIB_DESCRIPTION"))
            .split(QLatin1Char('='));

    QString name;
    if (pieces.size() < 2) {
        name = QStringLiteral("Unknown");
    } else {
        // The value is expected in double quotes; the second quote of the piece closes it. When
        // several description lines come back, the piece already ends at the next "=".
        const QString &value = pieces.at(1);
        const int opening = value.indexOf(QLatin1Char('"'));
        const int closing = opening < 0 ? -1 : value.indexOf(QLatin1Char('"'), opening + 1);
        name = closing < 0 ? value.mid(1) : value.mid(1, closing - 1);
    }

    const QStringList arch = architectureLines();
    if (arch.contains(QStringLiteral("x86_64"))) {
        name += QStringLiteral("-x86_64");
    } else {
        for (const char *word : {"i386", "i486", "i586", "i686"}) {
            if (arch.contains(QLatin1String(word))) {
                name += QStringLiteral("-x86");
                break;
            }
        }
    }
    return name;
}

qint32 OperatingSystem::coletaIdOs() const
{
    const ConsoleObject console;
    const QStringList lines = console(QStringLiteral("cat /etc/*release")).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("DISTRIB_DESCRIPTION")))
            continue;
        // Row order matters: a description naming both Elementary and Ubuntu counts as Ubuntu.
        if (line.contains(QLatin1String("Arch")))
            return IdArch;
        if (line.contains(QLatin1String("Debian"), Qt::CaseInsensitive))
            return IdDebian;
        if (line.contains(QLatin1String("Ubuntu"), Qt::CaseInsensitive))
            return IdUbuntu;
        if (line.contains(QLatin1String("Elementary"), Qt::CaseInsensitive))
            return IdElementary;
    }
    return IdUnknown;
}

QString OperatingSystem::coletaVersaoOsEmString() const
{
    const ConsoleObject console;
    // The shell expands the pattern in name order: lsb-release lines come before os-release ones.
    const QStringList lines = console(QStringLiteral("cat /etc/*release")).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.contains(QLatin1String("VERSION="))) {
            const QString value = textAfterLastEquals(line);
            if (line.contains(QLatin1Char(','))) {
                // VERSION="14.04.1 LTS, Trusty Tahr": the part before the comma. An unquoted
                // value has nothing between quotes to take; it is read like any other
                // unquoted VERSION= value below rather than dropped.
                const QStringList quoted = value.split(QLatin1Char('"'));
                if (quoted.size() >= 2)
                    return quoted.at(1).section(QLatin1Char(','), 0, 0);
            }
            if (value.startsWith(QLatin1Char('"'))) {
                const int closing = value.indexOf(QLatin1Char('"'), 1);
                return closing < 0 ? value.mid(1) : value.mid(1, closing - 1);
            }
            return value;
        }
        if (line.contains(QLatin1String("DISTRIB_RELEASE")))
            return textAfterLastEquals(line);
    }
    return QString();
}

QJsonObject OperatingSystem::toJsonObject()
{
    if (nomeOs.isEmpty())
        nomeOs = coletaNomeOs();
    if (idOs == IdUnknown)
        idOs = coletaIdOs();
    if (nomeOs.isEmpty())
        return QJsonObject();

    QJsonObject json;
    json.insert(QStringLiteral("idOs"), idOs);
    json.insert(QStringLiteral("nomeOs"), nomeOs);
    json.insert(QStringLiteral("tipo"), QStringLiteral("linux"));

    const ConsoleObject console;
    bool ok = false;
    const double uptime =
        console(QStringLiteral("cat /proc/uptime | awk '{print $1}'")).trimmed().toDouble(&ok);
    // Guard the conversion: a huge or non-finite value must not overflow the integer.
    const qint64 seconds =
        ok && std::isfinite(uptime) && std::fabs(uptime) < 9.0e18 ? static_cast<qint64>(uptime) : 0;
    json.insert(QStringLiteral("upTime"), seconds);

    const QStringList arch = architectureLines();
    if (arch.contains(QStringLiteral("x86_64")))
        json.insert(QStringLiteral("tipo"), QStringLiteral("linux-") + arch.first());
    else if (arch.contains(QStringLiteral("i386")) || arch.contains(QStringLiteral("i686")))
        json.insert(QStringLiteral("tipo"), QStringLiteral("linux-x86"));
    return json;
}
