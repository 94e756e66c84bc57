#include "tavik_hardware.h"

#include "identificadores.h"

tavik_hardware::tavik_hardware()
    : logHardware(
          new LogTavik("Nuvelto (hardware)", Identificadores::ENDERECO_PATCH_TAVIK + "/Logs"))
{
}

tavik_hardware::~tavik_hardware()
{
    delete logHardware;
}

void tavik_hardware::iniciaColeta()
{
    hardwareJson = coletaLinux();
}

QJsonObject tavik_hardware::coletaLinux()
{
    // The device-tree walk and the tool-based collectors come here.
    return QJsonObject();
}
