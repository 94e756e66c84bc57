#include "tavik_hardware.h"

#include "ctavik.h"
#include "identificadores.h"
#include "operatingsystem.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kScratchFile = QStringLiteral("lshwJson.json");

// The device-tree dump lies in the main folder, where only root may write: never in the working
// folder, which may be any folder (one every user may write to when run by hand).
QString scratchPath()
{
    return CTavik::mainFolder() + QLatin1Char('/') + kScratchFile;
}

// Makes the scratch file anew: whatever lies under its name (an old dump, a link) goes first,
// and the new file is created exclusively, never through a link, readable by its owner only. It
// belongs to the real user, as whom the shell that fills it runs.
bool criaArquivoNovo(const QString &path)
{
    QFile::remove(path);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    const bool ok = (::getuid() == ::geteuid() || ::fchown(fd, ::getuid(), ::getgid()) == 0);
    return ::close(fd) == 0 && ok;
}

struct Label
{
    const char *label;
    const char *member;
};

// On each line the first label it contains names the member.
const Label kBiosLabels[] = {
    {"Vendor:", "Manufacturer"},      {"Version:", "Version"},  {"Release Date:", "ReleaseDate"},
    {"Runtime Size:", "RuntimeSize"}, {"ROM Size:", "RomSize"}, {"BIOS Revision:", "Revision"},
};

const Label kBaseBoardLabels[] = {
    {"Manufacturer:", "Manufacturer"},
    {"Product Name:", "ProductName"},
    {"Version:", "Version"},
    {"Asset Tag:", "Tag"},
    {"Serial Number:", "SerialNumber"},
};

const char *const kNotebookChassis[] = {"Notebook", "Portable", "Laptop", "Sub Notebook"};

// WMI memory-type codes by the name dmidecode prints; any other name is 0.
int memoryTypeCode(const QString &name)
{
    static const struct
    {
        const char *name;
        int code;
    } table[] = {{"DRAM", 2},       {"Syncronous DRAM", 3},
                 {"Cache DRAM", 4}, {"EDO", 5},
                 {"EDRAM", 6},      {"VRAM", 7},
                 {"SRAM", 8},       {"RAM", 9},
                 {"ROM", 10},       {"Flash", 11},
                 {"EEPROM", 12},    {"FEPROM", 13},
                 {"EPROM", 14},     {"CDRAM", 15},
                 {"3DRAM", 16},     {"SDRAM", 17},
                 {"SGRAM", 18},     {"RDRAM", 19},
                 {"DDR", 20},       {"DDR2", 21},
                 {"DDR3", 22}};
    for (const auto &entry : table) {
        if (name == QLatin1String(entry.name))
            return entry.code;
    }
    return 0;
}

// Sets member to the value of every line that carries one of the labels, the last line winning.
void readLabels(QJsonObject &object, const QString &output, const Label *begin, const Label *end)
{
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        for (const Label *entry = begin; entry != end; ++entry) {
            if (line.contains(QLatin1String(entry->label))) {
                object.insert(QLatin1String(entry->member), CTavik::fieldValue(line));
                break;
            }
        }
    }
}

QJsonArray childrenOf(const QJsonObject &node)
{
    return node.value(QStringLiteral("children")).toArray();
}

// Copies a field of a node under key; a field the node lacks (or holds as null) is left out.
void copyField(QJsonObject &to, const QString &key, const QJsonObject &from, const QString &field)
{
    const QJsonValue value = from.value(field);
    if (!value.isUndefined() && !value.isNull())
        to.insert(key, value);
}

// A whole number as text; a missing or non-numeric value counts as 0.
QString numberText(const QJsonValue &value)
{
    double number = value.toDouble(0);
    int digits = 0;
    return CTavik::convertDouble(number, digits);
}

// lshw gives a "logicalname" either as one text or as a list (device, then mount points).
QJsonValue firstName(const QJsonValue &value)
{
    return value.isArray() ? value.toArray().at(0) : value;
}

} // namespace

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
    const qint32 distributionId = OperatingSystem().getIdOs();
    instalaSeAusente(QStringLiteral("lshw"), QStringLiteral("lshw nao estava instalado."),
                     distributionId);
    instalaSeAusente(QStringLiteral("dmidecode"), QStringLiteral("dmidecode nao estava instalado"),
                     distributionId);
    hardwareJson = coletaLinux();
}

void tavik_hardware::instalaSeAusente(const QString &tool, const QString &message,
                                      qint32 distributionId)
{
    if (!console(tool).contains(QLatin1String("/bin/sh:")))
        return;
    logHardware->escrever(LogTavik::InfoLevel, message);
    if (distributionId == OperatingSystem::IdArch)
        console(QStringLiteral("pacman -S --needed --noconfirm ") + tool);
    else if (distributionId == OperatingSystem::IdDebian ||
             distributionId == OperatingSystem::IdUbuntu)
        console(QStringLiteral("apt-get -y install ") + tool);
}

QJsonObject tavik_hardware::coletaLinux()
{
    QJsonObject hardware;

    // Never append to the dump of an earlier, interrupted run, nor through a planted link.
    const QString scratch = scratchPath();
    QJsonObject dump;
    if (criaArquivoNovo(scratch)) {
        console(QStringLiteral("lshw -json >> ") + CTavik::shellQuote(scratch));
        dump = CTavik::getJsonFromFile(scratch);
    } else {
        logHardware->escrever(LogTavik::ErrorLevel,
                              QStringLiteral("Falha ao criar o arquivo ") + scratch);
    }
    const QJsonObject root = childrenOf(dump).at(0).toObject();

    const QJsonValue rootChildren = root.value(QStringLiteral("children"));
    if (root.value(QStringLiteral("id")).toString() == QLatin1String("core") &&
        rootChildren.isArray()) {
        for (const QJsonValue &child : rootChildren.toArray()) {
            const QJsonObject node = child.toObject();
            const QString id = node.value(QStringLiteral("id")).toString();
            if (id == QLatin1String("memory")) {
                coletaLinuxMem(hardware, node);
            } else if (id == QLatin1String("cpu")) {
                coletaLinuxCpu(hardware, node);
            } else if (id.startsWith(QLatin1String("pci"))) {
                for (const QJsonValue &busValue : childrenOf(node)) {
                    const QJsonObject busNode = busValue.toObject();
                    const QString busId = busNode.value(QStringLiteral("id")).toString();
                    if (busId.startsWith(QLatin1String("pci"))) {
                        // A bridge: only one level further down, and only PCI devices.
                        for (const QJsonValue &device : childrenOf(busNode))
                            coletaLinuxPci(hardware, device.toObject());
                    } else if (busId != QLatin1String("storage")) {
                        coletaLinuxPci(hardware, busNode);
                    }
                    coletaControladoras(hardware, busNode);
                }
            } else if (id.startsWith(QLatin1String("scsi"))) {
                coletaDiscos(hardware, node);
            }
        }
    }

    if (::getuid() != 0)
        logHardware->escrever(LogTavik::InfoLevel,
                              QStringLiteral("Coleta de Bios e Motherboard requer root."));

    coletaLinuxOperatingSystem(hardware);
    coletaLinuxBios(hardware);
    coletaLinuxMotherboard(hardware);
    coletaLinuxIsNotebook(hardware);
    coletaLinuxPrinters(hardware);

    QFile::remove(scratch);
    return hardware;
}

void tavik_hardware::coletaControladoras(QJsonObject &hardware, const QJsonObject &node)
{
    const QString id = node.value(QStringLiteral("id")).toString();
    if (node.value(QStringLiteral("class")).toString() == QLatin1String("storage") ||
        id == QLatin1String("storage") || id.startsWith(QLatin1String("scsi"))) {
        coletaDiscos(hardware, node);
    } else if (id.startsWith(QLatin1String("pci"))) {
        for (const QJsonValue &child : childrenOf(node))
            coletaControladoras(hardware, child.toObject());
    }
}

void tavik_hardware::coletaDiscos(QJsonObject &hardware, const QJsonObject &node)
{
    for (const QJsonValue &childValue : childrenOf(node)) {
        const QJsonObject child = childValue.toObject();
        if (child.value(QStringLiteral("class")).toString() == QLatin1String("disk"))
            coletaLinuxIO(hardware, child);
        else
            coletaDiscos(hardware, child);
    }
}

void tavik_hardware::coletaLinuxMem(QJsonObject &hardware, const QJsonObject &node)
{
    QJsonObject memory;
    copyField(memory, QStringLiteral("Caption"), node, QStringLiteral("description"));
    copyField(memory, QStringLiteral("DeviceLocator"), node, QStringLiteral("physid"));
    memory.insert(QStringLiteral("Capacity"), numberText(node.value(QStringLiteral("size"))));

    const QStringList lines =
        console(QStringLiteral("dmidecode --type 17")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("Type:")))
            continue;
        // The last device listed decides. A line that leaves no name names no known type: 0.
        const QStringList pieces = line.split(QStringLiteral("Type: "), Qt::SkipEmptyParts);
        memory.insert(QStringLiteral("MemoryType"),
                      memoryTypeCode(pieces.isEmpty() ? QString() : pieces.last()));
    }
    hardware.insert(QStringLiteral("Win32_PhysicalMemory"), memory);
}

void tavik_hardware::coletaLinuxCpu(QJsonObject &hardware, const QJsonObject &node)
{
    QJsonObject processor;
    copyField(processor, QStringLiteral("Family"), node, QStringLiteral("product"));
    copyField(processor, QStringLiteral("Manufacturer"), node, QStringLiteral("vendor"));

    const QStringList lines = console(QStringLiteral("dmidecode -t processor"))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const bool current = line.contains(QLatin1String("Current Speed"));
        if (current || line.contains(QLatin1String("Max Speed"))) {
            // "\tMax Speed: 4000 MHz": the number and its unit, or the one word printed.
            const QStringList pieces = line.split(QLatin1Char(' '));
            QString value;
            if (pieces.size() >= 3)
                value = pieces.at(2);
            if (pieces.size() >= 4)
                value += QLatin1Char(' ') + pieces.at(3);
            processor.insert(current ? QStringLiteral("CurrentClockSpeed")
                                     : QStringLiteral("MaxClockSpeed"),
                             value);
        } else if (line.contains(QLatin1String("Version"))) {
            processor.insert(QStringLiteral("Name"), CTavik::fieldValue(line).trimmed());
        }
    }

    // Only the "CPU(s):" line holds the count; the NUMA lines ("NUMA node0 CPU(s): 0-7") list
    // processor numbers.
    const QStringList cpuLines =
        console(QStringLiteral("lscpu")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : cpuLines) {
        if (line.startsWith(QLatin1String("CPU(s):")))
            processor.insert(QStringLiteral("NumberOfCores"), line.split(QLatin1Char(' ')).last());
    }
    hardware.insert(QStringLiteral("Win32_Processor"), processor);
}

void tavik_hardware::coletaLinuxPci(QJsonObject &hardware, const QJsonObject &node)
{
    const QString id = node.value(QStringLiteral("id")).toString();
    const bool multimedia = id == QLatin1String("multimedia");
    if (!multimedia && id != QLatin1String("display"))
        return;

    QJsonObject device;
    copyField(device, QStringLiteral("Description"), node, QStringLiteral("description"));
    copyField(device, QStringLiteral("Product"), node, QStringLiteral("product"));
    copyField(device, QStringLiteral("Manufacturer"), node, QStringLiteral("vendor"));
    if (multimedia) {
        hardware.insert(QStringLiteral("Multimedia"), device);
        return;
    }
    device.insert(QStringLiteral("Width"), numberText(node.value(QStringLiteral("width"))));
    device.insert(QStringLiteral("Clock"), numberText(node.value(QStringLiteral("clock"))));
    hardware.insert(QStringLiteral("Win32_PCMCIAController"), device);
}

void tavik_hardware::coletaLinuxIO(QJsonObject &hardware, const QJsonObject &node)
{
    QJsonArray drives = hardware.value(QStringLiteral("Win32_DiskDrive")).toArray();
    QJsonObject drive;
    // lshw numbers the ids of siblings ("disk:1", "cdrom:1") and names disks after their bus
    // ("namespace:1" of NVMe, "virtio1"): the class tells a disk, the id an optical drive.
    const QString id = node.value(QStringLiteral("id")).toString();
    if (id == QLatin1String("cdrom") || id.startsWith(QLatin1String("cdrom:"))) {
        copyField(drive, QStringLiteral("Caption"), node, QStringLiteral("description"));
        copyField(drive, QStringLiteral("Name"), node, QStringLiteral("logicalname"));
    } else if (node.value(QStringLiteral("class")).toString() == QLatin1String("disk")) {
        copyField(drive, QStringLiteral("Caption"), node, QStringLiteral("description"));
        copyField(drive, QStringLiteral("Model"), node, QStringLiteral("product"));
        copyField(drive, QStringLiteral("Name"), node, QStringLiteral("logicalname"));
        drive.insert(QStringLiteral("Size"), numberText(node.value(QStringLiteral("size"))));

        for (const QJsonValue &partitionValue : childrenOf(node)) {
            const QJsonObject partition = partitionValue.toObject();
            QJsonObject entry;
            QJsonArray logicalDisks = hardware.value(QStringLiteral("Win32_LogicalDisk")).toArray();
            coletaGenericPartitionInfo(entry, partition);

            if (partition.value(QStringLiteral("description")).toString() ==
                QLatin1String("Extended partition")) {
                QJsonArray children;
                for (const QJsonValue &childValue : childrenOf(partition)) {
                    const QJsonObject child = childValue.toObject();
                    children.append(
                        child.value(QStringLiteral("description")).toString() + QLatin1Char(' ') +
                        firstName(child.value(QStringLiteral("logicalname"))).toString());
                }
                entry.insert(QStringLiteral("Children"), children);
            } else {
                const QJsonObject configuration =
                    partition.value(QStringLiteral("configuration")).toObject();
                copyField(entry, QStringLiteral("Filesystem"), configuration,
                          QStringLiteral("filesystem"));
                copyField(entry, QStringLiteral("Created"), configuration,
                          QStringLiteral("created"));
                copyField(entry, QStringLiteral("MountOptions"), configuration,
                          QStringLiteral("mount.options"));
                copyField(entry, QStringLiteral("MediaType"), configuration,
                          QStringLiteral("label"));
                if (!entry.contains(QStringLiteral("MediaType")))
                    copyField(entry, QStringLiteral("MediaType"), node,
                              QStringLiteral("description"));
            }
            logicalDisks.append(entry);
            hardware.insert(QStringLiteral("Win32_LogicalDisk"), logicalDisks);
        }
    }
    drives.append(drive);
    hardware.insert(QStringLiteral("Win32_DiskDrive"), drives);
}

void tavik_hardware::coletaGenericPartitionInfo(QJsonObject &partition, const QJsonObject &node)
{
    copyField(partition, QStringLiteral("Description"), node, QStringLiteral("description"));

    const QJsonValue size = node.value(QStringLiteral("size"));
    if (!size.isUndefined() && !size.isNull())
        partition.insert(QStringLiteral("Size"), numberText(size));
    else
        partition.insert(QStringLiteral("Size"),
                         numberText(node.value(QStringLiteral("capacity"))) + QLatin1Char(' ') +
                             node.value(QStringLiteral("units")).toString());

    const QJsonValue logicalName = node.value(QStringLiteral("logicalname"));
    if (logicalName.isUndefined() || logicalName.isNull())
        return;
    const QJsonValue caption = firstName(logicalName);
    partition.insert(QStringLiteral("Caption"), caption);

    // "/dev/sda1  46G  12G  32G  27% /": the fourth field is the space still available.
    const QString device = caption.toString();
    for (const QString &line : console(QStringLiteral("df -h")).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 4 && fields.at(0) == device)
            partition.insert(QStringLiteral("FreeSpace"), fields.at(3));
    }
}

void tavik_hardware::coletaLinuxOperatingSystem(QJsonObject &hardware)
{
    const OperatingSystem os;
    QJsonObject system;
    system.insert(QStringLiteral("Caption"), os.getNomeOs());
    system.insert(QStringLiteral("Version"), os.coletaVersaoOsEmString());

    // The file system mounted on "/" (df lists devtmpfs, udev or tmpfs first on most systems);
    // when several are, the one mounted last, which hides the others.
    const QStringList lines = console(QStringLiteral("df")).split(QLatin1Char('\n'));
    QString device;
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines.at(i).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 2 && fields.last() == QLatin1String("/"))
            device = lines.at(i).split(QLatin1Char(' ')).first();
    }

    // A date only from the creation line itself: an error of tune2fs (a file system that is not
    // ext2/3/4, a device it cannot open) is no date, so it reads as unknown.
    QString installDate = QStringLiteral("00/00/0000");
    if (!device.isEmpty() && !device.contains(QLatin1String("/cow"))) {
        const QString created = console(QStringLiteral("tune2fs -l ") + CTavik::shellQuote(device) +
                                        QStringLiteral(" | grep 'Filesystem created:'"))
                                    .split(QLatin1Char('\n'))
                                    .first();
        if (created.startsWith(QLatin1String("Filesystem created:")))
            installDate = CTavik::padronizarData(created);
    }
    system.insert(QStringLiteral("InstallDate"), installDate);
    hardware.insert(QStringLiteral("OperatingSystem"), system);
}

void tavik_hardware::coletaLinuxBios(QJsonObject &hardware)
{
    QJsonObject bios;
    readLabels(bios, console(QStringLiteral("dmidecode -t bios")), std::begin(kBiosLabels),
               std::end(kBiosLabels));
    hardware.insert(QStringLiteral("Win32_BIOS"), bios);
}

void tavik_hardware::coletaLinuxMotherboard(QJsonObject &hardware)
{
    QJsonObject board;
    readLabels(board, console(QStringLiteral("dmidecode -t 2")), std::begin(kBaseBoardLabels),
               std::end(kBaseBoardLabels));

    QStringList onboard;
    for (const QString &line :
         console(QStringLiteral("dmidecode -t 10")).split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("Type:")))
            continue;
        const QString value = CTavik::fieldValue(line);
        if (!value.isEmpty())
            onboard.append(value);
    }
    if (!onboard.isEmpty())
        board.insert(QStringLiteral("onboardCapabilities"), QJsonArray::fromStringList(onboard));
    hardware.insert(QStringLiteral("Win32_BaseBoard"), board);
}

void tavik_hardware::coletaLinuxIsNotebook(QJsonObject &hardware)
{
    bool notebook = false;
    const QStringList lines = console(QStringLiteral("dmidecode -t 3")).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("Type:")))
            continue;
        for (const char *word : kNotebookChassis) {
            if (line.contains(QLatin1String(word))) {
                notebook = true;
                break;
            }
        }
        if (notebook)
            break;
    }
    QJsonObject value;
    value.insert(QStringLiteral("Value"), notebook);
    hardware.insert(QStringLiteral("IsNotebook"), value);
}

void tavik_hardware::coletaLinuxPrinters(QJsonObject &hardware)
{
    if (console(QStringLiteral("lpstat")).contains(QLatin1String("/bin/sh:"))) {
        logHardware->escrever(
            LogTavik::ErrorLevel,
            QStringLiteral("lpstat não instalado para verificação de impressoras."));
        return;
    }

    QStringList lines = console(QStringLiteral("lpstat -a")).split(QLatin1Char('\n'));
    lines.removeLast();
    if (!lines.isEmpty() && lines.first().contains(QLatin1String("No destination")))
        return;

    // "P1 accepting requests since ...": printers reported "not accepting" are left out.
    QJsonArray printers;
    for (const QString &line : lines) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() >= 2 && parts.at(1) == QLatin1String("accepting")) {
            QJsonObject printer;
            printer.insert(QStringLiteral("Name"), parts.at(0));
            printers.append(printer);
        }
    }
    hardware.insert(QStringLiteral("Win32_Printer"), printers);
}
