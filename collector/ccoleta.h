#ifndef CCOLETA_H
#define CCOLETA_H

#include "logtavik.h"
#include "tavik_computer.h"
#include "tavik_hardware.h"
#include "tavik_software.h"

#include <QJsonObject>
#include <QObject>

// The collection orchestrator: reads from "getConfig.json" which collections are switched on,
// runs them (hardware first), and assembles the collection document with the computer
// description. Everything happens on the one thread; the signals are direct calls.
class CColeta : public QObject
{
    Q_OBJECT

public:
    // The parent is not handed to QObject: the driver owns and deletes the orchestrator.
    explicit CColeta(QObject *parent = nullptr);
    ~CColeta() override;

    // Waits until both collections have ended, about 30 seconds at most; always true.
    bool waitToCollect();
    // {"computador", "hardware", "software"}; the computer description is collected afresh.
    QJsonObject toJsonObject();

    TAVIK_Computer getOComputer() const;
    const tavik_software &getOSoftware() const;
    const tavik_hardware &getOHardware() const;

signals:
    void beginComputer();
    void beginHardware();
    void beginSoftware();
    void hardwareFinish();
    void softwareFinish();
    void finished();

public slots:
    void coletaHardware();
    void coletaSoftware();
    void configuraColetas();
    void hardwareReady();
    void softwareReady();
    void run();

private:
    TAVIK_Computer oComputer;
    tavik_software oSoftware;
    tavik_hardware oHardware;
    bool hardwareIsFinish = false;
    bool softwareIsFinish = false;
    LogTavik *logColeta;
};

#endif // CCOLETA_H
