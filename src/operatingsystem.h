#ifndef OPERATINGSYSTEM_H
#define OPERATINGSYSTEM_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Which Linux distribution the agent runs on, learnt from the release files and uname. A plain
// value: copies are independent. Nothing here fails visibly: missing files or tools simply give
// text that matches no rule ("Unknown", id -1, empty version).
class OperatingSystem
{
public:
    // Distribution ids, by which the collector chooses its package tools.
    enum DistributionId : qint32 {
        IdUnknown = -1,
        IdDebian = 1,
        IdUbuntu = 2,
        IdArch = 3,
        IdElementary = 4,
    };

    OperatingSystem();

    QString getNomeOs() const;
    qint32 getIdOs() const;

    QString coletaNomeOs() const;
    qint32 coletaIdOs() const;
    QString coletaVersaoOsEmString() const;

    // {"idOs", "nomeOs", "tipo", "upTime"}, or {} when no distribution name can be had.
    QJsonObject toJsonObject();

private:
    static QStringList architectureLines();

    qint32 idOs = IdUnknown;
    QString nomeOs;
};

#endif // OPERATINGSYSTEM_H
