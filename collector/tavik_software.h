#ifndef TAVIK_SOFTWARE_H
#define TAVIK_SOFTWARE_H

#include <QJsonObject>

// The collector's software inventory: the software section of the collection document.
class tavik_software
{
public:
    void iniciaColeta() {}
    QJsonObject toJsonObject() const { return softwareJson; }

private:
    QJsonObject softwareJson;
};

#endif // TAVIK_SOFTWARE_H
