#ifndef TAVIK_HARDWARE_H
#define TAVIK_HARDWARE_H

#include "consoleobject.h"
#include "logtavik.h"

#include <QJsonObject>

// The collector's hardware inventory: the hardware section of the collection document.
class tavik_hardware
{
public:
    tavik_hardware();
    ~tavik_hardware();
    Q_DISABLE_COPY(tavik_hardware)

    void iniciaColeta();
    QJsonObject coletaLinux();
    QJsonObject toJsonObject() const { return hardwareJson; }

private:
    ConsoleObject console;
    QJsonObject hardwareJson;
    LogTavik *logHardware;
};

#endif // TAVIK_HARDWARE_H
