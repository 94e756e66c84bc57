// The hardware inventory against fake system tools. Every case gets a PATH of its own that holds
// only the tools it wants, each a link to one fake script that prints fixture files, so the very
// command lines run through the shell and a tool left out is missing. The fixtures of a notebook
// are the base; a case overrides single outputs. The program runs inside a private mount
// namespace with a layer in memory over /usr/share, since the inventory always logs into
// /usr/share/tavik/Logs.
#include "namespaces.h"
#include "operatingsystem.h"
#include "tavik_hardware.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// main hands this name to reexecInside, and initTestCase skips when no environment variable of
// that name is set, so both must go on using the same constant.
const char kNamespaceMark[] = "TAVIK_HARDWARE_NAMESPACE";
// The doubled slash is what a main folder ending in "/" joined to "/Logs" gives; the system treats
// it as a single one.
const QString kInfoLog = QStringLiteral("/usr/share/tavik//Logs/tavik.log");
const QString kErrorLog = QStringLiteral("/usr/share/tavik//Logs/tavik_error.log");
const QString kFixtures = QStringLiteral(TAVIK_FIXTURES_DIR "/hardware");
// The bare name is joined to the case's working folder to check that no dump is left there either.
const QString kScratchFile = QStringLiteral("lshwJson.json");
// The dump lies in the (default) main folder, whatever the working folder.
const QString kScratchPath = QStringLiteral("/usr/share/tavik/lshwJson.json");
// Cases copy this list and take names out before handing it to useTools. cat, uname and grep are
// not in it because useTools links them in whatever the list says.
const QStringList kAllTools = {"lshw",    "dmidecode", "lscpu",   "df",
                               "tune2fs", "lpstat",    "apt-get", "pacman"};
// Must match the creation line in the notebook's tune2fs fixture byte for byte, spaces and line
// feed included, because installDate finds it by text and swaps it for the row's own line.
const QByteArray kNotebookCreated = "Filesystem created:       Wed Mar 13 10:22:33 2019\n";
// The keys the tool-based collectors write, whatever the device tree holds.
const QStringList kToolKeys = {"OperatingSystem", "Win32_BIOS", "Win32_BaseBoard", "IsNotebook",
                               "Win32_Printer"};

// Text that is not valid JSON, or whose top level is not an object, gives an empty object instead
// of an error. That is why callers check that an expected value is not empty before they compare
// with it.
QJsonObject parse(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Builds the failure message for QVERIFY2. The returned array is a temporary, so its constData()
// may be used inside the same expression but not kept.
QByteArray show(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// The texts of the lines that logger "Nuvelto (hardware)" wrote into the log file (one file per
// level), in order.
QStringList hardwareLines(const QString &path)
{
    return TestUtil::logTexts(path, QStringLiteral("Nuvelto (hardware)"));
}

} // namespace

// A case sets fake outputs and tools, calls collect() and compares the resulting section, the
// recorded command lines and the log lines. Qt Test runs init and cleanup around each data row, so
// a row starts from the full notebook set. What the cases share is the process itself
// (environment, user ids, working folder) and the layer over /usr/share, and whatever a case
// changes there has to be put back by init, by cleanup or by the case.
class TestHardware : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void notebookSection();
    void walkRules_data();
    void walkRules();
    void disksOfEveryController();
    void toolSetup_data();
    void toolSetup();
    void memoryType_data();
    void memoryType();
    void processor_data();
    void processor();
    void biosAndBaseBoard_data();
    void biosAndBaseBoard();
    void notebookChassis_data();
    void notebookChassis();
    void installDate_data();
    void installDate();
    void printers_data();
    void printers();
    void normalUser();
    void scratchFileNeverThroughALink_data();
    void scratchFileNeverThroughALink();
    void realToolsOfThisMachine();

private:
    // Makes exactly these fake tools (and what the shell and the release lookup need) the PATH.
    void useTools(const QStringList &tools);
    // Makes the named output of the case text (an empty text: the tool prints nothing).
    void setOutput(const QString &name, const QByteArray &text);
    QJsonObject collect();
    QStringList calls() const;
    QStringList callsOf(const QString &tool) const;

    // Backs the layer over /usr/share for the whole run, so it has to outlive every case;
    // cleanupTestCase unmounts what lies on it before the member's destructor removes the folder.
    QTemporaryDir m_layers;
    // Holds bin, outputs, work and the call log of the current row; resetting it deletes them all.
    QScopedPointer<QTemporaryDir> m_case;
    QString m_bin;
    QString m_work;
    // One command line per line, as the fake tools were called; read back by calls().
    QString m_calls;
    // The real grep, looked up while PATH is still the system's; useTools links it into the fake
    // bin folder.
    QString m_grep;
    // PATH as it was before the first init replaced it; cleanup restores it and
    // realToolsOfThisMachine appends it.
    QByteArray m_systemPath;
};

// Sets up what stays the same for all cases. A skip or a failure here keeps the test functions
// from running, so none of them can write into the machine's real /usr/share.
void TestHardware::initTestCase()
{
    if (!::getenv(kNamespaceMark))
        QSKIP("needs root for a private mount namespace");
    QVERIFY(m_layers.isValid());
    // From here on, writes below /usr/share land in memory. The folder made next therefore exists
    // in the layer and not on the disk.
    QVERIFY(TestNamespaces::overlayInMemory(QStringLiteral("/usr/share"), m_layers.path()));
    QVERIFY(QDir().mkpath(QStringLiteral("/usr/share/tavik")));

    // PATH and grep have to be read here: init runs later and points PATH at a folder holding
    // nothing but links.
    m_systemPath = qgetenv("PATH");
    m_grep = QStandardPaths::findExecutable(QStringLiteral("grep"));
    QVERIFY(!m_grep.isEmpty());
    // The fake tools run as child processes of the shell, so the environment is the way to tell
    // them where their files are.
    qputenv("TAVIK_HW_TOOL", QFile::encodeName(TAVIK_TESTS_DIR "/hardware/fakebin/tool"));
    // The base set of outputs, used for a command unless the case writes a file of its own with
    // setOutput.
    qputenv("TAVIK_HW_BASE", QFile::encodeName(kFixtures + "/notebook"));
    qputenv("TAVIK_FAKE_UPTIME", TAVIK_FIXTURES_DIR "/os/uptime");
    // Fixes the architecture whatever machine runs the test; installDate expects it at the end of
    // the caption, as in "Ubuntu 14.04.1 LTS-x86_64".
    qputenv("TAVIK_FAKE_UNAME_I", "x86_64");
}

// Undoes the mounts in reverse order: first the layer over /usr/share, then the folder that backs
// it. MNT_DETACH takes a mount out of the tree even while something still uses it.
void TestHardware::cleanupTestCase()
{
    // The layers must be gone before their folder can be removed.
    ::umount2("/usr/share", MNT_DETACH);
    ::umount2(QFile::encodeName(m_layers.path()).constData(), MNT_DETACH);
}

// Runs before each row and rebuilds all that a previous row may have changed: the folder, the
// environment, the tools and the logs.
void TestHardware::init()
{
    // The new folder is made before the old one is deleted, so two rows never share a path.
    m_case.reset(new QTemporaryDir);
    QVERIFY(m_case->isValid());
    const QDir root(m_case->path());
    for (const char *folder : {"bin", "outputs", "work"})
        QVERIFY(root.mkdir(QLatin1String(folder)));
    m_bin = root.filePath(QStringLiteral("bin"));
    m_work = root.filePath(QStringLiteral("work"));
    m_calls = root.filePath(QStringLiteral("calls.log"));
    // The folder that setOutput writes to; a file in it takes the place of the notebook's output
    // for that command.
    qputenv("TAVIK_HW_CASE", QFile::encodeName(root.filePath(QStringLiteral("outputs"))));
    qputenv("TAVIK_HW_LOG", QFile::encodeName(m_calls));
    // The default release; toolSetup replaces it for its rows, and this line puts it back for the
    // next one.
    qputenv("TAVIK_FAKE_RELEASE", TAVIK_FIXTURES_DIR "/os/ubuntu-14.04");
    // toolSetup and realToolsOfThisMachine set this variable and leave it set; without the reset,
    // later installations would fail as well.
    qunsetenv("TAVIK_HW_INSTALL_FAILS");
    useTools(kAllTools);
    // The logs lie under /usr/share and not in the case's folder, so lines of an earlier row would
    // otherwise be counted in this one.
    QFile::remove(kInfoLog);
    QFile::remove(kErrorLog);
}

// Runs after a failed case too. normalUser may stop at a failed check while the real ids are still
// changed, so they go back to root before the folder is removed.
void TestHardware::cleanup()
{
    ::setresuid(0, 0, 0);
    ::setresgid(0, 0, 0);
    qputenv("PATH", m_systemPath);
    m_case.reset();
}

// Empties the bin folder and fills it again, so a case may call it after init already did. A name
// left out of the list is then truly not found, since PATH holds this one folder.
void TestHardware::useTools(const QStringList &tools)
{
    // QDir::System is needed to list links whose target does not exist; with QDir::Files alone
    // they would stay behind and make the link calls below fail.
    QDir bin(m_bin);
    for (const QString &entry : bin.entryList(QDir::Files | QDir::System))
        QVERIFY(bin.remove(entry));
    // All names lead to the same script, so the output that a call gets depends on the name and
    // arguments it was called with.
    const QString tool = QStringLiteral(TAVIK_TESTS_DIR "/hardware/fakebin/tool");
    for (const QString &name : tools)
        QVERIFY(QFile::link(tool, bin.filePath(name)));
    // The release files and the architecture come from the common fakes.
    QVERIFY(QFile::link(QStringLiteral(TAVIK_TESTS_DIR "/fakebin/cat"), bin.filePath("cat")));
    QVERIFY(QFile::link(QStringLiteral(TAVIK_TESTS_DIR "/fakebin/uname"), bin.filePath("uname")));
    // grep is the real one, since it has to filter what the fake tools print; tune2fs's listing,
    // for example, is cut down to its creation line.
    QVERIFY(QFile::link(m_grep, bin.filePath(QStringLiteral("grep"))));
    qputenv("PATH", QFile::encodeName(m_bin));
}

// The file names follow the command lines: "lshw -json" reads lshw_json, "dmidecode --type 17"
// reads dmidecode_type_17, and "tune2fs -l" with any device reads tune2fs_l. The suffix ".err"
// holds what goes to standard error. Writing an empty file differs from writing none: without a
// file the notebook's output is used.
void TestHardware::setOutput(const QString &name, const QByteArray &text)
{
    QVERIFY(TestUtil::writeFile(m_case->filePath(QStringLiteral("outputs/") + name), text));
}

// Runs one whole collection with a fresh collector, from the case's own working folder, so that a
// file written relative to it would show up in m_work. If the folder cannot be entered it returns
// an empty object, which lacks the keys the cases look for.
QJsonObject TestHardware::collect()
{
    // The old working folder has to be restored, because m_work is deleted with the case and the
    // process would be left in a folder that is gone.
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(m_work))
        return QJsonObject();
    tavik_hardware hardware;
    hardware.iniciaColeta();
    QDir::setCurrent(previous);
    return hardware.toJsonObject();
}

// The command lines in the order they were made. Skipping empty parts drops the empty piece that
// follows the last line feed.
QStringList TestHardware::calls() const
{
    return TestUtil::readText(m_calls).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Takes the bare name or the name followed by a space, so "df" finds "df" and "df -h" but no other
// tool whose name merely begins with those letters.
QStringList TestHardware::callsOf(const QString &tool) const
{
    QStringList found;
    for (const QString &call : calls()) {
        if (call == tool || call.startsWith(tool + QLatin1Char(' ')))
            found << call;
    }
    return found;
}

// The main case: the full set of notebook outputs must give the stored section, the exact order of
// commands, and empty logs.
void TestHardware::notebookSection()
{
    // A collector that has not run yet gives an empty object, not one with empty keys.
    QCOMPARE(tavik_hardware().toJsonObject(), QJsonObject());

    // A dump left by an interrupted run: appending to it would spoil the new one.
    QVERIFY(QFile::copy(kFixtures + "/lshw/vm-real.json", kScratchPath));

    const QJsonObject section = collect();
    const QJsonObject expected =
        parse(TestUtil::readFile(kFixtures + QStringLiteral("/expected/notebook.json")));
    // A missing or broken fixture parses to an empty object; without this check the comparison
    // would fail with a message that points at the collector.
    QVERIFY(!expected.isEmpty());
    QVERIFY2(section == expected, show(section).constData());
    // Checks both places, since the dump must be gone from the main folder and must not have been
    // written to the working folder.
    QVERIFY(!QFileInfo::exists(kScratchPath) && !QFileInfo::exists(m_work + "/" + kScratchFile));

    // Presence tests, the dump, the walk's tools in walk order (one "df -h" for each partition
    // with a device name), then the tool-based collectors.
    const QStringList expectedCalls = {"lshw",
                                       "dmidecode",
                                       "lshw -json",
                                       "dmidecode -t processor",
                                       "lscpu",
                                       "dmidecode --type 17",
                                       "df -h",
                                       "df -h",
                                       "df",
                                       "tune2fs -l /dev/sda1",
                                       "dmidecode -t bios",
                                       "dmidecode -t 2",
                                       "dmidecode -t 10",
                                       "dmidecode -t 3",
                                       "lpstat",
                                       "lpstat -a"};
    // The order counts: a command added, left out or moved in the collector has to be reflected in
    // the list above.
    QCOMPARE(calls(), expectedCalls);
    QCOMPARE(hardwareLines(kInfoLog), QStringList());
    QCOMPARE(hardwareLines(kErrorLog), QStringList());
}

// Expected values hold the device tree's keys alone, because walkRules takes out the keys in
// kToolKeys before it compares.
void TestHardware::walkRules_data()
{
    QTest::addColumn<QString>("tree");
    // The first row mixes sources. Family, Manufacturer and the memory size come from the dump,
    // while the name, the clocks, the core count and the memory type come from the notebook's
    // dmidecode and lscpu outputs. So an AMD family stands beside an Intel name there, and that is
    // what is expected.
    QTest::addColumn<QByteArray>("expected");

    // clang-format off
    QTest::newRow("real dump of a virtual machine: the virtio disk is a drive")
        << "vm-real.json"
        << QByteArray(R"({"Win32_PhysicalMemory": {"Caption": "System memory", "DeviceLocator": "0",
                          "Capacity": "25769803776", "MemoryType": 22},
                          "Win32_Processor": {"Family": "AMD EPYC",
                          "Manufacturer": "Advanced Micro Devices [AMD]",
                          "CurrentClockSpeed": "1800 MHz", "MaxClockSpeed": "2700 MHz",
                          "Name": "Intel(R) Core(TM) i5-3337U CPU @ 1.80GHz", "NumberOfCores": "4"},
                          "Win32_DiskDrive": [{"Caption": "Virtual I/O device", "Name": ["/dev/vda", "/"],
                          "Size": "0"}]})");
    // "{}" has to be spelled exactly like this: walkRules compares the text to tell a row that
    // expects nothing from an expected value that fails to parse.
    QTest::newRow("core not the first child of the root") << "core-not-first.json" << QByteArray("{}");
    QTest::newRow("children of core not an array") << "core-children-not-array.json" << QByteArray("{}");
    // With ids such as "cpu:0" there is no Win32_Processor and no Win32_PhysicalMemory, although
    // dmidecode and lscpu still have their outputs: those add to an entry that the walk has to
    // make first.
    QTest::newRow("suffixed ids: cpu, memory and display not collected, disks are, pci walked")
        << "suffixed-ids.json"
        << QByteArray(R"({"Win32_PCMCIAController": {"Description": "VGA compatible controller",
                          "Product": "ASPEED Graphics Family", "Width": "0", "Clock": "0"},
                          "Multimedia": {"Description": "Audio device", "Product": "HD Audio Controller"},
                          "Win32_DiskDrive": [{"Caption": "SCSI Disk", "Name": "/dev/sda",
                          "Size": "599550590976"}, {"Caption": "SCSI Disk", "Model": "PERC H730 Mini",
                          "Name": "/dev/sdb", "Size": "0"}, {"Caption": "DVD reader", "Name": "/dev/sr0"}],
                          "Win32_LogicalDisk": [{"Caption": "/dev/sda1", "Description": "EXT4 volume",
                          "FreeSpace": "32G", "MediaType": "SCSI Disk", "Size": "599549542400"}]})");
    QTest::newRow("storage below a bridge: its disk is a drive; PCI devices one level below a bridge only")
        << "bridge-storage.json"
        << QByteArray(R"({"Multimedia": {"Description": "Audio device", "Product": "Navi 10 HDMI Audio",
                          "Manufacturer": "Advanced Micro Devices, Inc. [AMD/ATI]"},
                          "Win32_DiskDrive": [{"Caption": "NVMe disk", "Name": "/dev/nvme0n1",
                          "Size": "512110190592"}, {"Caption": "ATA Disk", "Model": "WDC WD10EZEX-08W",
                          "Name": "/dev/sda", "Size": "1000204886016"}]})");
    // "cut" and "array" are not files; walkRules makes both from the real dump.
    QTest::newRow("dump cut short") << "cut" << QByteArray("{}");
    QTest::newRow("dump as a JSON array") << "array" << QByteArray("{}");
    QTest::newRow("no dump at all") << "" << QByteArray("{}");
    // clang-format on
}

// Feeds one dump to the collector and checks two things: the tool-based keys are there however bad
// the dump is, and the rest equals the row's expected object.
void TestHardware::walkRules()
{
    QFETCH(QString, tree);
    QFETCH(QByteArray, expected);

    // "cut" and "array" are the real dump spoilt; an empty name is a tool that prints nothing.
    const QByteArray real = TestUtil::readFile(kFixtures + "/lshw/vm-real.json");
    // Stays empty for the row without a name, which makes the fake lshw print nothing.
    QByteArray dump;
    if (tree == QLatin1String("cut"))
        dump = real.left(4000);
    else if (tree == QLatin1String("array"))
        dump = '[' + real + ']';
    else if (!tree.isEmpty())
        dump = TestUtil::readFile(kFixtures + "/lshw/" + tree);
    // A misspelt fixture name would leave the dump empty and let a row that expects "{}" pass for
    // the wrong reason.
    QVERIFY(tree.isEmpty() || !dump.isEmpty());
    setOutput("lshw_json", dump);

    // The tool-based keys are first required and then removed, in two loops, so that the
    // comparison below covers the device tree alone.
    QJsonObject section = collect();
    for (const QString &key : kToolKeys)
        QVERIFY2(section.contains(key), qPrintable(key));
    for (const QString &key : kToolKeys)
        section.remove(key);
    const QJsonObject wanted = parse(expected);
    // A typing error in a row's JSON would parse to an empty object and look like "nothing
    // expected"; this stops the row instead.
    QVERIFY(expected == "{}" || !wanted.isEmpty());
    QVERIFY2(section == wanted, show(section).constData());
    QVERIFY(!QFileInfo::exists(kScratchPath) && !QFileInfo::exists(m_work + "/" + kScratchFile));
}

// A virtual machine with a disk on each kind of controller: two disks and two optical drives on
// the SATA controller, an NVMe namespace behind a PCI bridge, a virtio disk. lshw names them
// "disk:0", "disk:1", "cdrom:0", "cdrom:1", "namespace:1", "virtio1": every one is a drive with
// its partitions, and the PCI devices are read as they always were.
void TestHardware::disksOfEveryController()
{
    setOutput("lshw_json", TestUtil::readFile(kFixtures + "/disks/lshw_json"));
    // df is overridden together with the dump, since free space is looked up by device name and
    // the notebook's df output belongs to another set of disks.
    setOutput("df_h", TestUtil::readFile(kFixtures + "/disks/df_h"));

    QJsonObject section = collect();
    for (const QString &key : kToolKeys)
        section.remove(key);
    const QJsonObject expected = parse(TestUtil::readFile(kFixtures + "/expected/disks.json"));
    QVERIFY(!expected.isEmpty());
    QVERIFY2(section == expected, show(section).constData());
}

// The column missing says what is absent at the start, installs the exact package manager calls,
// and logLines the exact texts in the info log.
void TestHardware::toolSetup_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<bool>("installFails");
    QTest::addColumn<QStringList>("installs");
    QTest::addColumn<QStringList>("logLines");

    const QString ubuntu = TAVIK_FIXTURES_DIR "/os/ubuntu-14.04";
    const QString debian = kFixtures + "/debian-12-lsb";
    const QString arch = TAVIK_FIXTURES_DIR "/os/arch";
    const QString elementary = TAVIK_FIXTURES_DIR "/os/elementary-0.3";
    // Debian's own release files carry no DISTRIB_DESCRIPTION: the distribution is not known.
    const QString unknown = TAVIK_FIXTURES_DIR "/os/debian-8";
    // The two texts differ in their ending: the lshw line has a full stop and the dmidecode line
    // has none. They are compared whole.
    const QString lshwLine = "lshw nao estava instalado.";
    const QString dmidecodeLine = "dmidecode nao estava instalado";
    const QStringList lshw = {"lshw"};
    const QStringList dmidecode = {"dmidecode"};
    const QStringList both = {"lshw", "dmidecode"};

    // clang-format off
    QTest::newRow("both present") << ubuntu << QStringList() << false << QStringList() << QStringList();
    QTest::newRow("lshw missing on Ubuntu")
        << ubuntu << lshw << false << QStringList{"apt-get -y install lshw"} << QStringList{lshwLine};
    // lshw is handled before dmidecode, in the installations as well as in the log.
    QTest::newRow("both missing on Debian")
        << debian << both << false
        << QStringList{"apt-get -y install lshw", "apt-get -y install dmidecode"}
        << QStringList{lshwLine, dmidecodeLine};
    QTest::newRow("lshw missing on Arch")
        << arch << lshw << false << QStringList{"pacman -S --needed --noconfirm lshw"}
        << QStringList{lshwLine};
    QTest::newRow("dmidecode missing on Arch")
        << arch << dmidecode << false << QStringList{"pacman -S --needed --noconfirm dmidecode"}
        << QStringList{dmidecodeLine};
    // The same command and the same log line as when the installation works; the difference shows
    // in toolSetup, where lshw is still not there afterwards.
    QTest::newRow("lshw missing and not installable")
        << ubuntu << lshw << true << QStringList{"apt-get -y install lshw"} << QStringList{lshwLine};
    // Both tools are reported in the log, but neither package manager is called.
    QTest::newRow("both missing on elementary: no installation")
        << elementary << both << false << QStringList() << QStringList{lshwLine, dmidecodeLine};
    QTest::newRow("both missing, distribution unknown: no installation")
        << unknown << both << false << QStringList() << QStringList{lshwLine, dmidecodeLine};
    // clang-format on
}

// Starts a collection with some tools missing and checks the installation calls, the log, and then
// what the run could still collect with the tools it ended up with.
void TestHardware::toolSetup()
{
    QFETCH(QString, release);
    QFETCH(QStringList, missing);
    QFETCH(bool, installFails);
    QFETCH(QStringList, installs);
    QFETCH(QStringList, logLines);

    // Replaces the Ubuntu release that init has set.
    qputenv("TAVIK_FAKE_RELEASE", QFile::encodeName(release));
    if (installFails)
        qputenv("TAVIK_HW_INSTALL_FAILS", "1");
    QStringList tools = kAllTools;
    for (const QString &tool : missing)
        tools.removeAll(tool);
    // init has already linked all tools; this second call removes them and links the reduced list.
    useTools(tools);

    const QJsonObject section = collect();
    // Joining both lists also proves that the other package manager was not called: on Ubuntu, a
    // pacman call would appear as an extra entry.
    QCOMPARE(callsOf("apt-get") + callsOf("pacman"), installs);
    QCOMPARE(hardwareLines(kInfoLog), logLines);

    // The tool is not tested again: whatever the installer left decides what the run finds. A
    // missing tool never answers the presence test, so only the dump reaches an installed one.
    const bool lshwThere = QFile::exists(m_bin + "/lshw");
    // Looked up after the collection, because an installer that works may have put the tool into
    // the bin folder in the meantime.
    const bool dmidecodeThere = QFile::exists(m_bin + "/dmidecode");
    QStringList lshwCalls;
    // Example: with lshw missing on Ubuntu, the list is just "lshw -json" if the installer left a
    // link, and empty if the installation failed. With lshw there from the start it is "lshw",
    // then "lshw -json".
    if (!missing.contains("lshw"))
        lshwCalls << "lshw";
    if (lshwThere)
        lshwCalls << "lshw -json";
    QCOMPARE(callsOf("lshw"), lshwCalls);
    // The processor entry hangs on the dump, so it is there exactly when lshw is.
    QCOMPARE(section.contains("Win32_Processor"), lshwThere);
    // Win32_BIOS behaves differently: the key is there in both cases, and without dmidecode its
    // object is empty.
    QCOMPARE(section.value("Win32_BIOS").toObject().isEmpty(), !dmidecodeThere);
    for (const QString &key : kToolKeys)
        QVERIFY2(section.contains(key), qPrintable(key));
    QVERIFY(!QFileInfo::exists(kScratchPath) && !QFileInfo::exists(m_work + "/" + kScratchFile));
}

void TestHardware::memoryType_data()
{
    QTest::addColumn<QByteArray>("output");
    // -1 means that the key MemoryType must be missing. It cannot be 0, since 0 is a value the
    // collector writes for a type that its table does not hold.
    QTest::addColumn<int>("memoryType");

    const QByteArray header = "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.0.0 "
                              "present.\n\nHandle 0x0011, DMI type 17, 40 bytes\nMemory Device\n";
    // Builds the text of one memory device. The "Type Detail:" line is there on purpose: it also
    // begins with "Type" and must not be taken for the type.
    const auto device = [&header](const char *type) {
        return header + "\tSize: 8 GB\n\tForm Factor: DIMM\n\tLocator: DIMM_A1\n\tType: " + type +
               "\n\tType Detail: Synchronous\n\tSpeed: 2400 MT/s\n\n";
    };

    // clang-format off
    QTest::newRow("DDR2") << device("DDR2") << 21;
    QTest::newRow("SDRAM") << device("SDRAM") << 17;
    QTest::newRow("Syncronous DRAM, as the table spells it") << device("Syncronous DRAM") << 3;
    // The table is matched by its own spelling, so the correctly spelt name is not found and gives
    // 0, while the misspelt one above gives 3.
    QTest::newRow("Synchronous DRAM is not in the table") << device("Synchronous DRAM") << 0;
    QTest::newRow("a later generation is not in the table") << device("DDR4") << 0;
    // Each Type line replaces the value before it: DDR3 is read first, then DDR2, and 21 remains.
    QTest::newRow("the last device decides") << device("DDR3") + device("DDR2") << 21;
    // The same rule with an empty slot: "Unknown" comes last, is not in the table, and turns the
    // value found for DDR3 into 0.
    QTest::newRow("a trailing empty slot gives 0")
        << device("DDR3") + header + "\tSize: No Module Installed\n\tLocator: DIMM_B1\n"
                                     "\tType: Unknown\n\tType Detail: None\n\n"
        << 0;
    // "Type Detail: Synchronous" stands alone here, so a match on "Type" without its colon would
    // wrongly produce the key.
    QTest::newRow("no Type line: no MemoryType")
        << header + "\tSize: 8 GB\n\tType Detail: Synchronous\n" << -1;
    QTest::newRow("dmidecode without rights: no MemoryType")
        << QByteArray("# dmidecode 3.4\n/sys/firmware/dmi/tables/smbios_entry_point: Permission "
                      "denied\nScanning /dev/mem for entry point.\n/dev/mem: Permission denied\n")
        << -1;
    // clang-format on
}

// Replaces one dmidecode output and leaves the rest at the notebook's values.
void TestHardware::memoryType()
{
    QFETCH(QByteArray, output);
    QFETCH(int, memoryType);

    setOutput("dmidecode_type_17", output);
    // These three values come from the notebook's dump and do not depend on the row; the capacity
    // is 8 x 1024 x 1024 x 1024 bytes.
    QJsonObject expected = parse(R"({"Caption": "System Memory", "DeviceLocator": "10",
                                     "Capacity": "8589934592"})");
    // The key is added for 0 too; it is left out for -1 alone.
    if (memoryType >= 0)
        expected.insert("MemoryType", memoryType);
    const QJsonObject memory = collect().value("Win32_PhysicalMemory").toObject();
    QVERIFY2(memory == expected, show(memory).constData());
}

void TestHardware::processor_data()
{
    QTest::addColumn<QByteArray>("dmidecode");
    QTest::addColumn<QByteArray>("lscpu");
    QTest::addColumn<QByteArray>("expected");

    // The notebook's lscpu output, which gives the "4" in the rows that use it.
    const QByteArray lscpu = TestUtil::readFile(kFixtures + "/notebook/lscpu");
    // version, max and current are whole lines with tab and label, not bare values, so that a row
    // can also spoil the label or drop the colon.
    const auto socket = [](const char *name, const char *version, const char *max,
                           const char *current) {
        return QByteArray("Handle 0x0041, DMI type 4, 48 bytes\nProcessor Information\n"
                          "\tSocket Designation: ") +
               name +
               "\n\tType: Central Processor\n\tFamily: Xeon\n\tManufacturer: Intel\n"
               "\tSignature: Type 0, Family 6, Model 63, Stepping 2\n" +
               version + "\n\tVoltage: 1.8 V\n\tExternal Clock: 100 MHz\n" + max + "\n" + current +
               "\n\tStatus: Populated, Enabled\n\tCore Count: 6\n\n";
    };
    // Several lines contain "CPU(s)", but just the one with the total counts: 24, not 0-23 or a
    // NUMA node's range. In the first row the second socket's values replace the first one's, so
    // 2600 MHz, 3200 MHz and the E5-2630 are expected.
    const QByteArray numa = "Architecture:            x86_64\nCPU(s):                  24\n"
                            "On-line CPU(s) list:     0-23\nSocket(s):               2\n"
                            "NUMA node(s):            2\nNUMA node0 CPU(s):       0-5,12-17\n"
                            "NUMA node1 CPU(s):       6-11,18-23\n";

    // clang-format off
    QTest::newRow("two sockets: the last one decides; NUMA lines do not count")
        << socket("CPU1", "\tVersion: Intel(R) Xeon(R) CPU E5-2620 v3 @ 2.40GHz", "\tMax Speed: 4000 MHz",
                  "\tCurrent Speed: 2400 MHz") +
           socket("CPU2", "\tVersion: Intel(R) Xeon(R) CPU E5-2630 v3 @ 2.40GHz", "\tMax Speed: 3200 MHz",
                  "\tCurrent Speed: 2600 MHz")
        << numa
        << QByteArray(R"({"CurrentClockSpeed": "2600 MHz", "MaxClockSpeed": "3200 MHz",
                          "Name": "Intel(R) Xeon(R) CPU E5-2630 v3 @ 2.40GHz", "NumberOfCores": "24"})");
    // Splitting at each colon would cut the name down to "pc-q35-8.2"; the part behind the second
    // colon has to stay.
    QTest::newRow("a version holding a colon is kept whole")
        << socket("CPU 0", "\tVersion: pc-q35-8.2: virtual CPU", "\tMax Speed: 2000 MHz",
                  "\tCurrent Speed: 2000 MHz")
        << lscpu
        << QByteArray(R"({"CurrentClockSpeed": "2000 MHz", "MaxClockSpeed": "2000 MHz",
                          "Name": "pc-q35-8.2: virtual CPU", "NumberOfCores": "4"})");
    // A line that is there without a usable value gives a key with an empty text: "Version Not
    // Specified" has no colon and "Current Speed:" nothing behind it. The next row has no such
    // lines, and there the keys are missing altogether.
    QTest::newRow("one word after the label; fewer than three pieces; version without a colon")
        << socket("CPU 0", "\tVersion Not Specified", "\tMax Speed: Unknown", "\tCurrent Speed:")
        << lscpu
        << QByteArray(R"({"CurrentClockSpeed": "", "MaxClockSpeed": "Unknown", "Name": "",
                          "NumberOfCores": "4"})");
    QTest::newRow("no processor lines, lscpu printing nothing")
        << QByteArray("# dmidecode 3.4\n/dev/mem: Permission denied\n") << QByteArray()
        << QByteArray("{}");
    // clang-format on
}

void TestHardware::processor()
{
    QFETCH(QByteArray, dmidecode);
    QFETCH(QByteArray, lscpu);
    QFETCH(QByteArray, expected);

    // Two commands feed one entry: dmidecode gives the name and the clocks, lscpu the number of
    // cores.
    setOutput("dmidecode_t_processor", dmidecode);
    setOutput("lscpu", lscpu);
    QJsonObject wanted = parse(expected);
    QVERIFY(expected == "{}" || !wanted.isEmpty());
    // Family and Manufacturer come from the notebook's lshw dump. The dmidecode texts say "Xeon"
    // and "Intel" instead, so a collector that took them from there would fail here.
    wanted.insert("Family", "Intel(R) Core(TM) i5-3337U CPU @ 1.80GHz");
    wanted.insert("Manufacturer", "Intel Corp.");
    const QJsonObject processor = collect().value("Win32_Processor").toObject();
    QVERIFY2(processor == wanted, show(processor).constData());
}

// Each row gives the outputs of three dmidecode calls (BIOS, base board, on-board devices) and the
// two objects made from them.
void TestHardware::biosAndBaseBoard_data()
{
    QTest::addColumn<QByteArray>("bios");
    QTest::addColumn<QByteArray>("board");
    QTest::addColumn<QByteArray>("onboard");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray header = "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 "
                              "present.\n\n";
    // Holds lines that must not reach the result, such as the address and the characteristics; the
    // version "1.2:3" has a colon inside its value.
    const QByteArray bios = header + "Handle 0x0000, DMI type 0, 26 bytes\nBIOS Information\n"
                                     "\tVendor: American Megatrends Inc.\n\tVersion: 1.2:3\n"
                                     "\tRelease Date: 05/21/2021\n\tAddress: 0xF0000\n"
                                     "\tRuntime Size: 64 kB\n\tROM Size: 16 MB\n"
                                     "\tCharacteristics:\n\t\tPCI is supported\n"
                                     "\t\tBIOS is upgradeable\n\tBIOS Revision: 5.17\n\n";
    const QByteArray board = header +
                             "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n"
                             "\tManufacturer: ASUSTeK COMPUTER INC.\n"
                             "\tProduct Name: PRIME B450M-A\n\tVersion: Rev X.0x\n"
                             "\tSerial Number: 190436766200:71\n"
                             "\tAsset Tag: Default string\n\tType: Motherboard\n\n";
    const QByteArray noOnboard = header;
    // These lines contain colons as well, but none of the labels the collector looks for, so they
    // must give empty objects.
    const QByteArray denied = "# dmidecode 3.4\n/sys/firmware/dmi/tables/smbios_entry_point: "
                              "Permission denied\n/dev/mem: Permission denied\n";
    // Left open on purpose: the object of the base board has no closing brace yet. A row adds "}}"
    // to close it and the outer object, or first appends onboardCapabilities.
    const QByteArray boardJson = R"("Win32_BaseBoard": {"Manufacturer": "ASUSTeK COMPUTER INC.",
                                    "ProductName": "PRIME B450M-A", "Version": "Rev X.0x",
                                    "SerialNumber": "190436766200:71", "Tag": "Default string")";

    // clang-format off
    QTest::newRow("values holding a colon are kept whole; no on-board device")
        << bios << board << noOnboard
        << R"({"Win32_BIOS": {"Manufacturer": "American Megatrends Inc.", "Version": "1.2:3",
               "ReleaseDate": "05/21/2021", "RuntimeSize": "64 kB", "RomSize": "16 MB",
               "Revision": "5.17"}, )" + boardJson + "}}";
    // Values are replaced one at a time. The second block brings a vendor and a version, so these
    // change to "Dell Inc." and "2.4.1", while release date, sizes and Revision 5.17 stay from the
    // first. Of the three on-board devices, the disabled one counts and the one with an empty type
    // does not, which leaves two entries "Video".
    QTest::newRow("two BIOS blocks: the second one's values; Firmware Revision is no Revision")
        << bios + "Handle 0x0001, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: Dell Inc.\n"
                  "\tVersion: 2.4.1\n\tFirmware Revision: 1.9\n\n"
        << board
        << header + "Handle 0x0024, DMI type 10, 6 bytes\nOn Board Device Information\n"
                    "\tType: Video\n\tStatus: Enabled\n\tDescription: ASPEED\n"
                    "Handle 0x0025, DMI type 10, 6 bytes\nOn Board Device Information\n"
                    "\tType: Video\n\tStatus: Disabled\n\tDescription: Second head\n"
                    "Handle 0x0026, DMI type 10, 6 bytes\nOn Board Device Information\n"
                    "\tType: \n\tStatus: Enabled\n\n"
        << R"({"Win32_BIOS": {"Manufacturer": "Dell Inc.", "Version": "2.4.1",
               "ReleaseDate": "05/21/2021", "RuntimeSize": "64 kB", "RomSize": "16 MB",
               "Revision": "5.17"}, )" + boardJson + R"(, "onboardCapabilities": ["Video", "Video"]}})";
    QTest::newRow("dmidecode without rights: empty objects")
        << denied << denied << denied << QByteArray(R"({"Win32_BIOS": {}, "Win32_BaseBoard": {}})");
    // clang-format on
}

void TestHardware::biosAndBaseBoard()
{
    QFETCH(QByteArray, bios);
    QFETCH(QByteArray, board);
    QFETCH(QByteArray, onboard);
    QFETCH(QByteArray, expected);

    setOutput("dmidecode_t_bios", bios);
    setOutput("dmidecode_t_2", board);
    setOutput("dmidecode_t_10", onboard);
    const QJsonObject section = collect();
    // Holds just the two keys under test. Inserting the undefined value of a missing key adds
    // nothing to a QJsonObject, so a section without the key makes the comparison below fail.
    QJsonObject found;
    found.insert("Win32_BIOS", section.value("Win32_BIOS"));
    found.insert("Win32_BaseBoard", section.value("Win32_BaseBoard"));
    const QJsonObject wanted = parse(expected);
    // No row expects an entirely empty result, so an empty object here means that the row's JSON,
    // pieced together from several texts, does not parse.
    QVERIFY(!wanted.isEmpty());
    QVERIFY2(found == wanted, show(found).constData());
}

void TestHardware::notebookChassis_data()
{
    // The column lines is placed inside a chassis block that notebookChassis completes with a
    // header and further lines.
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<bool>("notebook");

    QTest::newRow("Notebook") << QByteArray("\tType: Notebook\n") << true;
    QTest::newRow("Sub Notebook") << QByteArray("\tType: Sub Notebook\n") << true;
    QTest::newRow("Laptop") << QByteArray("\tType: Laptop\n") << true;
    QTest::newRow("Portable") << QByteArray("\tType: Portable\n") << true;
    QTest::newRow("Desktop") << QByteArray("\tType: Desktop\n") << false;
    // The comparison depends on upper and lower case.
    QTest::newRow("laptop in small letters") << QByteArray("\tType: laptop\n") << false;
    // "Notebook" appears in the manufacturer's name, while the Type line says Tower; the Type line
    // alone decides.
    QTest::newRow("the word on a line without Type:")
        << QByteArray("\tManufacturer: Notebook Systems\n\tType: Tower\n") << false;
    QTest::newRow("no chassis lines") << QByteArray() << false;
}

// The whole object is compared, so Value has to be a real boolean and the single member, also when
// no Type line was found.
void TestHardware::notebookChassis()
{
    QFETCH(QByteArray, lines);
    QFETCH(bool, notebook);

    setOutput("dmidecode_t_3", "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\n\n"
                               "Handle 0x0003, DMI type 3, 22 bytes\nChassis Information\n" +
                                   lines + "\tLock: Not Present\n\tVersion: 1.0\n\n");
    const QJsonObject section = collect();
    QJsonObject expected;
    expected.insert("Value", notebook);
    QCOMPARE(section.value("IsNotebook").toObject(), expected);
}

// The date is found in two steps: df names the device mounted on "/", and tune2fs tells when its
// file system was created. The rows vary each step on its own.
void TestHardware::installDate_data()
{
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QByteArray>("df");
    QTest::addColumn<QByteArray>("created");
    QTest::addColumn<QByteArray>("tune2fsError");
    // The device that tune2fs must be called with; an empty text means that no call may be
    // recorded.
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("installDate");

    const QByteArray header = "Filesystem     1K-blocks     Used Available Use% Mounted on\n";
    const QByteArray version = "tune2fs 1.47.0 (5-Feb-2023)\n";
    // "Wed Mar 13 10:22:33 2019" becomes 13/03/2019: the day as printed, the month name as two
    // digits, then the year.
    const QByteArray created = kNotebookCreated;
    // The text that stands for a date that could not be found.
    const QString none = "00/00/0000";
    const QStringList all;

    // clang-format off
    QTest::newRow("root device second: day, two-digit month, year")
        << all << header + "/dev/sda1       48060296 12587116  33002404  28% /\n" << created
        << version << "/dev/sda1" << "13/03/2019";
    // The month is padded to two digits but the day is not, so "Mar  3" gives 3/03/2023. The two
    // spaces in front of the day must not shift the fields.
    QTest::newRow("a day of one digit as printed")
        << all << header + "/dev/nvme0n1p2 48060296 12587116  33002404  28% /\n"
        << QByteArray("Filesystem created:       Fri Mar  3 08:01:02 2023\n") << version
        << "/dev/nvme0n1p2" << "3/03/2023";
    // /cow is mounted on "/" but is not asked for its date, so no tune2fs call is expected even
    // though the fake has a creation line ready.
    QTest::newRow("live system: the /cow device")
        << all << header + "/cow            4029564   301232   3728332   8% /\n" << created
        << version << "" << none;
    QTest::newRow("header line alone") << all << header << created << version << "" << none;
    QTest::newRow("df missing") << QStringList{"df"} << QByteArray() << created << version << ""
                                << none;
    // The file system on "/", wherever df lists it.
    QTest::newRow("Debian: udev first, / on an ext4 partition")
        << all << header + "udev             1953044        0   1953044   0% /dev\n"
                           "tmpfs             392920     1424    391496   1% /run\n"
                           "/dev/sda1       48060296 12587116  33002404  28% /\n"
                           "tmpfs            1964592        0   1964592   0% /dev/shm\n"
                           "/dev/sda6      382362480 98120032 264762284  28% /home\n"
        << created << version << "/dev/sda1" << "13/03/2019";
    // The wanted line is neither the first one nor the one directly below the header; the mount
    // point in the last column has to pick it.
    QTest::newRow("devtmpfs first, / on an ext4 disk")
        << all << QByteArray("Filesystem              1K-blocks     Used Available Use% Mounted on\n"
                  "devtmpfs                 12330356        0  12330356   0% /dev\n"
                  "tmpfs                    24678060        0  24678060   0% /dev/shm\n"
                  "/dev/vda                264212084 18987452  81349736  19% /\n"
                  "tmpfs                    12339028        0  12339028   0% /sys/fs/cgroup\n")
        << created << version << "/dev/vda" << "13/03/2019";
    // Two lines end in "/". The later one wins, since rootfs names no device that tune2fs could
    // read.
    QTest::newRow("rootfs and the real root both on /: the one mounted last")
        << all << QByteArray("Filesystem                                             1K-blocks    Used Available Use% Mounted on\n"
                  "rootfs                                                  19223252 1012308  17234436   6% /\n"
                  "udev                                                       10240       0     10240   0% /dev\n"
                  "tmpfs                                                     102976     196    102780   1% /run\n"
                  "/dev/disk/by-uuid/8e2f3c1a-55d4-4b7e-9a06-c1d2e3f4a5b6  19223252 1012308  17234436   6% /\n"
                  "tmpfs                                                       5120       0      5120   0% /run/lock\n")
        << created << version << "/dev/disk/by-uuid/8e2f3c1a-55d4-4b7e-9a06-c1d2e3f4a5b6" << "13/03/2019";
    // tune2fs is called with the right device but prints no listing, just an error, so the date
    // stays 00/00/0000.
    QTest::newRow("/ on btrfs")
        << all << header + "udev             1953044        0   1953044   0% /dev\n"
                           "/dev/nvme0n1p2 487861252 98120032 387614324  21% /\n"
        << QByteArray()
        << version + "tune2fs: Bad magic number in super-block while trying to open /dev/nvme0n1p2\n"
        << "/dev/nvme0n1p2" << none;
    // The name "overlay" is passed on although it is not a path. The real device in the last line
    // must not be chosen, because it is mounted on /etc/hosts.
    QTest::newRow("/ on overlay (a container)")
        << all << QByteArray("Filesystem     1K-blocks     Used Available Use% Mounted on\n"
                  "overlay        263174212 98120032 151615348  40% /\n"
                  "tmpfs              65536        0     65536   0% /dev\n"
                  "shm                65536        0     65536   0% /dev/shm\n"
                  "/dev/vda1      263174212 98120032 151615348  40% /etc/hosts\n")
        << QByteArray()
        << version + "tune2fs: No such file or directory while trying to open overlay\n"
                     "Couldn't find valid filesystem superblock.\n"
        << "overlay" << none;
    QTest::newRow("nothing mounted on /")
        << all << header + "udev             1953044        0   1953044   0% /dev\n"
                           "/dev/sda6      382362480 98120032 264762284  28% /home\n"
        << created << version << "" << none;
    // The fake records its own calls, so a missing tune2fs leaves no trace and the device column
    // is empty.
    QTest::newRow("tune2fs missing")
        << QStringList{"tune2fs"} << header + "/dev/sda1 48060296 12587116 33002404 28% /\n"
        << created << version << "" << none;
    // In an unquoted command the semicolon would start a second one and ${IFS} would expand to a
    // separator, creating the file "planted". The name contains no space because df's columns are
    // split at spaces.
    QTest::newRow("a device with shell text stays one word")
        << all << header + "/dev/sda1;touch${IFS}planted 48060296 12587116 33002404 28% /\n"
        << created << version << "/dev/sda1;touch${IFS}planted" << "13/03/2019";
    // The quote inside the name would end a simple pair of single quotes, after which the shell
    // would run the part in $( ). The quoting has to handle that character too.
    QTest::newRow("a device with a quote stays one word")
        << all << header + "/dev/it's$(touch${IFS}planted) 48060296 12587116 33002404 28% /\n"
        << created << version << "/dev/it's$(touch${IFS}planted)" << "13/03/2019";
    // clang-format on
}

// Runs a collection with the row's df and tune2fs outputs, then checks the date, the exact tune2fs
// call, and that the device name was not run as a command.
void TestHardware::installDate()
{
    QFETCH(QStringList, missing);
    QFETCH(QByteArray, df);
    QFETCH(QByteArray, created);
    QFETCH(QByteArray, tune2fsError);
    QFETCH(QString, device);
    QFETCH(QString, installDate);

    QStringList tools = kAllTools;
    for (const QString &tool : missing)
        tools.removeAll(tool);
    useTools(tools);
    setOutput("df", df);
    // The listing on standard output (grep keeps its creation line), tune2fs's own lines on
    // standard error.
    QByteArray listing;
    // An empty creation line means that tune2fs prints no listing at all; otherwise the row's line
    // is put into the notebook's full listing, so the collector has to find it among the others.
    if (!created.isEmpty()) {
        listing = TestUtil::readFile(kFixtures + "/notebook/tune2fs_l");
        // replace() changes nothing when the text is not found, and the rows would then be tested
        // with the notebook's own date.
        QVERIFY(listing.contains(kNotebookCreated));
        listing.replace(kNotebookCreated, created);
    }
    setOutput("tune2fs_l", listing);
    setOutput("tune2fs_l.err", tune2fsError);

    const QJsonObject system = collect().value("OperatingSystem").toObject();
    QJsonObject expected;
    // Caption and version come from the Ubuntu release files set in init, with the fake uname's
    // architecture behind the dash.
    expected.insert("Caption", "Ubuntu 14.04.1 LTS-x86_64");
    expected.insert("Version", "14.04");
    expected.insert("InstallDate", installDate);
    QCOMPARE(system, expected);
    const QStringList tune2fs = callsOf("tune2fs");
    // At most one call is allowed, and the device must arrive unchanged.
    QCOMPARE(tune2fs, device.isEmpty() ? QStringList() : QStringList{"tune2fs -l " + device});
    // The commands run with m_work as their working folder, so a touch started from the device
    // name would leave its file there.
    QVERIFY(!QFile::exists(m_work + "/planted"));
}

void TestHardware::printers_data()
{
    QTest::addColumn<bool>("lpstatThere");
    QTest::addColumn<QByteArray>("accepting");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("errors");

    // A marker, not JSON: it says that the key Win32_Printer must be missing from the section.
    const QByteArray absent = "absent";
    // clang-format off
    QTest::newRow("lpstat missing")
        << false << QByteArray() << absent
        << QStringList{QString::fromUtf8("lpstat não instalado para verificação de impressoras.")};
    // lpstat is installed here, so no error is logged; the message has no printer lines and the
    // key stays out.
    QTest::newRow("no destination")
        << true << QByteArray("lpstat: No destinations added.\n") << absent << QStringList();
    QTest::newRow("accepting and not accepting")
        << true << TestUtil::readFile(kFixtures + "/notebook/lpstat_a")
        << QByteArray(R"([{"Name": "HP_LaserJet_P1102"}])") << QStringList();
    // The word "reason" stands alone on its line and would otherwise be listed as a third printer
    // between P1 and P3.
    QTest::newRow("one-word lines are skipped")
        << true
        << QByteArray("P1 accepting requests since Mon 13 Mar 2023 10:22:33 AM -03\nreason\n"
                      "P3 accepting requests since Mon 13 Mar 2023 10:25:00 AM -03\n")
        << QByteArray(R"([{"Name": "P1"}, {"Name": "P3"}])") << QStringList();
    QTest::newRow("only a line feed") << true << QByteArray("\n") << QByteArray("[]") << QStringList();
    // clang-format on
}

void TestHardware::printers()
{
    QFETCH(bool, lpstatThere);
    QFETCH(QByteArray, accepting);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, errors);

    if (!lpstatThere) {
        QStringList tools = kAllTools;
        tools.removeAll("lpstat");
        useTools(tools);
    }
    setOutput("lpstat_a", accepting);
    const QJsonObject section = collect();
    // The marker is checked as plain text before anything is parsed.
    if (expected == "absent") {
        QVERIFY(!section.contains("Win32_Printer"));
    } else {
        const QJsonArray wanted = QJsonDocument::fromJson(expected).array();
        QCOMPARE(section.value("Win32_Printer").toArray(), wanted);
    }
    QCOMPARE(hardwareLines(kErrorLog), errors);
    // With lpstat there, the first call tests for its presence and the second asks for the
    // printers; without it, nothing can be recorded.
    QCOMPARE(callsOf("lpstat"), lpstatThere ? QStringList({"lpstat", "lpstat -a"}) : QStringList());
}

// Collects with a real user id other than root and expects a log line about it, while the
// collection still delivers the processor and all tool-based keys.
void TestHardware::normalUser()
{
    // Only the real ids change, so the process keeps the rights to put them back; the shell drops
    // to them, so what it runs must be open to everybody.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::ExeOther;
    // QTemporaryDir creates its folder for the owner alone, so without this the shell could not
    // reach the fake tools inside.
    QVERIFY(QFile::setPermissions(m_case->path(), open));
    QVERIFY(QFile::setPermissions(m_work, open | QFile::WriteGroup | QFile::WriteOther));
    // The effective and the saved ids stay 0, which is what makes the way back possible after the
    // collection.
    QVERIFY(::setresgid(65534, 0, 0) == 0);
    QVERIFY(::setresuid(65534, 0, 0) == 0);
    const QJsonObject section = collect();
    // The ids are restored before the results are checked, so the checks run as root again;
    // cleanup does the same if one of the calls above fails.
    QVERIFY(::setresuid(0, 0, 0) == 0);
    QVERIFY(::setresgid(0, 0, 0) == 0);

    QCOMPARE(hardwareLines(kInfoLog), QStringList{"Coleta de Bios e Motherboard requer root."});
    QVERIFY2(section.contains("Win32_Processor"), show(section).constData());
    for (const QString &key : kToolKeys)
        QVERIFY2(section.contains(key), qPrintable(key));
    QVERIFY(!QFileInfo::exists(kScratchPath) && !QFileInfo::exists(m_work + "/" + kScratchFile));
}

void TestHardware::scratchFileNeverThroughALink_data()
{
    QTest::addColumn<QString>("link");
    // Run by hand from a folder every user may write to, where another user planted the name.
    QTest::newRow("in the working folder") << "work";
    // Left behind in the main folder.
    QTest::newRow("in the main folder") << "main";
}

// A link with the dump's name points at another file. Opening it for writing would follow the link
// and overwrite that file, so the test checks the file's content as well as the collected section.
void TestHardware::scratchFileNeverThroughALink()
{
    QFETCH(QString, link);
    QVERIFY(QFile::setPermissions(m_work, QFile::permissions(m_work) | QFile::WriteOther |
                                              QFile::ExeOther | QFile::ReadOther));
    const QString victim = m_case->filePath("victim");
    QVERIFY(TestUtil::writeFile(victim, "root's own file\n"));
    // One row plants the link in the working folder, the other in the main folder, where the dump
    // is written.
    const QString planted = link == "work" ? m_work + "/" + kScratchFile : kScratchPath;
    QVERIFY(QFile::link(victim, planted));

    // The link must not disturb the collection either: the section has to equal the notebook's.
    const QJsonObject section = collect();
    QVERIFY2(section == parse(TestUtil::readFile(kFixtures + "/expected/notebook.json")),
             show(section).constData());
    QCOMPARE(TestUtil::readFile(victim), QByteArray("root's own file\n"));
    // exists() follows a link and is false when its target is missing, so a leftover link has to
    // be tested for separately.
    QVERIFY(!QFileInfo::exists(kScratchPath) && !QFileInfo(kScratchPath).isSymLink());
    // What lies in the working folder is not the collector's.
    QCOMPARE(QFileInfo(m_work + "/" + kScratchFile).isSymLink(), link == "work");
    // Matters when the link lies in the main folder, which all cases share; in the working folder
    // it would vanish with the case.
    QFile::remove(planted);
}

// Runs the collector against the machine itself. The results are not known in advance, so the test
// checks their form, and works out from the tools it finds which calls and log lines to expect.
void TestHardware::realToolsOfThisMachine()
{
    // The machine's own tools, but a package manager that only records its calls: a test never
    // installs for real.
    useTools({"apt-get", "pacman"});
    // useTools links these three in each time; they are taken out so that the search goes on to
    // the system's own.
    QFile::remove(m_bin + "/cat");
    QFile::remove(m_bin + "/uname");
    QFile::remove(m_bin + "/grep");
    // The bin folder comes first, so its package managers hide real ones, while all other tools
    // are found in the system's folders.
    qputenv("PATH", QFile::encodeName(m_bin) + ':' + m_systemPath);
    qunsetenv("TAVIK_FAKE_RELEASE");
    qunsetenv("TAVIK_FAKE_UNAME_I");
    // Makes an installation fail, so a tool that is missing now stays missing and the three flags
    // below remain valid after the collection.
    qputenv("TAVIK_HW_INSTALL_FAILS", "1");
    // These lookups use PATH and must come after it has been set above.
    const bool hasLshw = !QStandardPaths::findExecutable("lshw").isEmpty();
    const bool hasDmidecode = !QStandardPaths::findExecutable("dmidecode").isEmpty();
    const bool hasLpstat = !QStandardPaths::findExecutable("lpstat").isEmpty();
    // Made under the same environment as the collector, so that both see the same release.
    const OperatingSystem os;

    const QJsonObject section = collect();
    // Set once in initTestCase and not in init, so it has to be put back here.
    qputenv("TAVIK_FAKE_UNAME_I", "x86_64");
    qInfo("%s", show(section).constData());

    const QJsonObject system = section.value("OperatingSystem").toObject();
    QCOMPARE(system.value("Caption").toString(), os.getNomeOs());
    // Accepts a day of one or two digits with a two-digit month, or the text for an unknown date;
    // which one appears depends on the file system on "/".
    QVERIFY2(QRegularExpression("^(\\d{1,2}/\\d\\d/\\d{4}|00/00/0000)$")
                 .match(system.value("InstallDate").toString())
                 .hasMatch(),
             qPrintable(system.value("InstallDate").toString()));
    // An empty object passes too, as a machine without dmidecode gives one.
    QVERIFY(section.value("Win32_BIOS").isObject());
    QVERIFY(section.value("Win32_BaseBoard").isObject());
    QVERIFY(section.value("IsNotebook").toObject().value("Value").isBool());

    // Only a child of core whose id is exactly "cpu" gives the processor; a machine with several
    // sockets lists "cpu:0", "cpu:1" instead.
    const bool cpuNode = hasLshw && TestUtil::lshwCoreIds().contains(QStringLiteral("cpu"));
    QCOMPARE(section.contains("Win32_Processor"), cpuNode);
    if (cpuNode) {
        const QString cores =
            section.value("Win32_Processor").toObject().value("NumberOfCores").toString();
        QVERIFY2(QRegularExpression("^[1-9]\\d*$").match(cores).hasMatch(), qPrintable(cores));
    }

    // Both lists are built in the order in which the collector handles the tools: lshw, then
    // dmidecode.
    QStringList expectedLines;
    QStringList expectedInstalls;
    const bool apt =
        os.getIdOs() == OperatingSystem::IdDebian || os.getIdOs() == OperatingSystem::IdUbuntu;
    const bool pacman = os.getIdOs() == OperatingSystem::IdArch;
    for (const QString &tool : {QStringLiteral("lshw"), QStringLiteral("dmidecode")}) {
        if (tool == "lshw" ? hasLshw : hasDmidecode)
            continue;
        expectedLines << (tool == "lshw" ? "lshw nao estava instalado."
                                         : "dmidecode nao estava instalado");
        // On a distribution that is neither Debian, Ubuntu nor Arch, the log line is expected but
        // no installation.
        if (apt)
            expectedInstalls << "apt-get -y install " + tool;
        if (pacman)
            expectedInstalls << "pacman -S --needed --noconfirm " + tool;
    }
    QCOMPARE(hardwareLines(kInfoLog), expectedLines);
    // The package managers are the only fakes left, so the record can hold nothing but
    // installation attempts.
    QCOMPARE(calls(), expectedInstalls);
    // The one error expected is the missing lpstat, so the log is empty exactly when lpstat is
    // there.
    QCOMPARE(hardwareLines(kErrorLog).isEmpty(), hasLpstat);
    QVERIFY(!QFileInfo::exists(kScratchPath) && !QFileInfo::exists(m_work + "/" + kScratchFile));
}

// The switch into the namespace comes before the application object and the tests, because the
// mounts made in initTestCase must not reach the rest of the system. For a normal user the first
// condition is false and reexecInside is not called; initTestCase then skips.
int main(int argc, char **argv)
{
    // As root, everything runs in a private mount namespace; a normal user skips the tests.
    if (::geteuid() == 0 && !TestNamespaces::reexecInside(argc, argv, kNamespaceMark,
                                                          {"--mount", "--propagation", "private"}))
        return 1;
    QCoreApplication app(argc, argv);
    TestHardware test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hardware.moc"
