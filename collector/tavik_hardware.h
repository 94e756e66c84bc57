#ifndef TAVIK_HARDWARE_H
#define TAVIK_HARDWARE_H

#include "consoleobject.h"
#include "logtavik.h"

#include <QJsonObject>

// The collector's hardware inventory: the hardware section of the collection document, keyed by
// WMI class names. It walks the device tree of "lshw -json" and asks dmidecode, lscpu, df,
// tune2fs and lpstat for the rest. Nothing is reported to the caller: what cannot be learnt is
// simply absent from the section. It always logs into the default install folder's "Logs".
class tavik_hardware
{
public:
    tavik_hardware();
    ~tavik_hardware();
    Q_DISABLE_COPY(tavik_hardware)

    // Makes sure lshw and dmidecode are there, then collects and keeps the section.
    void iniciaColeta();
    // One walk of the device tree and the tool-based collectors: a new section.
    QJsonObject coletaLinux();
    // The section of the last collection; empty before the first one.
    QJsonObject toJsonObject() const { return hardwareJson; }

    // Per-device collectors, given the section being built and one device node of the tree.
    void coletaLinuxMem(QJsonObject &hardware, const QJsonObject &node);
    void coletaLinuxCpu(QJsonObject &hardware, const QJsonObject &node);
    void coletaLinuxPci(QJsonObject &hardware, const QJsonObject &node);
    void coletaLinuxIO(QJsonObject &hardware, const QJsonObject &node);
    void coletaGenericPartitionInfo(QJsonObject &partition, const QJsonObject &node);

    // Collectors fed by system tools alone.
    void coletaLinuxOperatingSystem(QJsonObject &hardware);
    void coletaLinuxBios(QJsonObject &hardware);
    void coletaLinuxMotherboard(QJsonObject &hardware);
    void coletaLinuxIsNotebook(QJsonObject &hardware);
    void coletaLinuxPrinters(QJsonObject &hardware);

private:
    // The disks of the storage controllers found from a node of a PCI bus: the node itself, or
    // behind PCI bridges at any depth.
    void coletaControladoras(QJsonObject &hardware, const QJsonObject &node);
    // Every node of the class "disk" below a storage controller or SCSI host goes to
    // coletaLinuxIO, in tree order; the volumes below a disk are its partitions.
    void coletaDiscos(QJsonObject &hardware, const QJsonObject &node);

    // Runs the bare tool; when the shell cannot find it, logs the message and installs the
    // package with the distribution's package manager.
    void instalaSeAusente(const QString &tool, const QString &message, qint32 distributionId);

    ConsoleObject console;
    QJsonObject hardwareJson;
    LogTavik *logHardware;
};

#endif // TAVIK_HARDWARE_H
