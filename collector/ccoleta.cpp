/*
 * Runs the collections that the configuration switches on and builds one document from their
 * results. A begin signal leads to the collecting slot, whose finish signal leads to the slot that
 * sets the flag waitToCollect polls. configuraColetas makes these connections, so it has to be
 * called before run, and once only, since a repeated connect would run each collection twice.
 */
#include "ccoleta.h"

#include "ctavik.h"
#include "identificadores.h"

#include <QJsonArray>
#include <QThread>

CColeta::CColeta(QObject *parent)
    : QObject(nullptr),
      logColeta(new LogTavik(QStringLiteral("Nuvelto"),
                             Identificadores::ENDERECO_PATCH_TAVIK + QStringLiteral("/Logs")))
{
    Q_UNUSED(parent)
}

CColeta::~CColeta()
{
    delete logColeta;
}

void CColeta::configuraColetas()
{
    connect(this, &CColeta::beginHardware, this, &CColeta::coletaHardware);
    connect(this, &CColeta::beginSoftware, this, &CColeta::coletaSoftware);
    connect(this, &CColeta::softwareFinish, this, &CColeta::softwareReady);
    connect(this, &CColeta::hardwareFinish, this, &CColeta::hardwareReady);
}

void CColeta::run()
{
    // Relative: the module runner starts the collector in the main folder.
    const QJsonObject config = CTavik::getJsonFromFile(QStringLiteral("getConfig.json"));
    // A missing "agentcomputer" or "actions" gives an empty object, which leaves both collections
    // off.
    const QJsonObject actions = config.value(QStringLiteral("agentcomputer"))
                                    .toObject()
                                    .value(QStringLiteral("actions"))
                                    .toObject();

    // Only the JSON value true switches a collection on.
    if (actions.value(QStringLiteral("col_hard")).toBool(false)) {
        logColeta->escrever(LogTavik::InfoLevel, QStringLiteral("Iniciando coleta de hardware."));
        // Cleared before the signal: the slots set it to true before emit returns, so clearing it
        // afterwards would make waitToCollect use up all its tries.
        hardwareIsFinish = false;
        emit beginHardware();
    } else {
        // A collection that is switched off counts as finished, so nothing waits for it.
        hardwareIsFinish = true;
    }

    if (actions.value(QStringLiteral("col_soft")).toBool(false)) {
        logColeta->escrever(LogTavik::InfoLevel, QStringLiteral("Iniciando coleta de software."));
        softwareIsFinish = false;
        emit beginSoftware();
    } else {
        softwareIsFinish = true;
    }
}

void CColeta::coletaHardware()
{
    oHardware.iniciaColeta();
    logColeta->escrever(LogTavik::InfoLevel, QStringLiteral("Coleta de hardware finalizada."));
    emit hardwareFinish();
}

void CColeta::coletaSoftware()
{
    oSoftware.iniciaColeta();
    logColeta->escrever(LogTavik::InfoLevel, QStringLiteral("Coleta de software finalizada."));
    emit softwareFinish();
}

void CColeta::hardwareReady()
{
    hardwareIsFinish = true;
}

void CColeta::softwareReady()
{
    softwareIsFinish = true;
}

bool CColeta::waitToCollect()
{
    // 31 checks with 30 one-second sleeps between them: the last try returns before sleeping.
    int tries = 31;
    while (true) {
        if (softwareIsFinish && hardwareIsFinish)
            return true;
        if (--tries == 0)
            return true;
        QThread::sleep(1);
    }
}

QJsonObject CColeta::toJsonObject()
{
    QJsonObject document;
    // One description serves both members, so the adapters listed are those of "computador".
    const QJsonObject computer = oComputer.toJsonObject();
    QJsonObject hardware = oHardware.toJsonObject();
    // Replaces a member of the same name; without "networkDevices" the list is an empty array.
    hardware.insert(QStringLiteral("NetworkAdapterConfiguration"),
                    computer.value(QStringLiteral("networkDevices")).toArray());
    document.insert(QStringLiteral("computador"), computer);
    document.insert(QStringLiteral("hardware"), hardware);
    // Inserted even when the software collection was switched off, as is "hardware" above.
    document.insert(QStringLiteral("software"), oSoftware.toJsonObject());
    return document;
}

TAVIK_Computer CColeta::getOComputer() const
{
    return oComputer;
}

const tavik_software &CColeta::getOSoftware() const
{
    return oSoftware;
}

const tavik_hardware &CColeta::getOHardware() const
{
    return oHardware;
}
