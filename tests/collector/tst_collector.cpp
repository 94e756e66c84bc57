#include "namespaces.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>

// The program nuvelto as a whole, as the agent service runs it: a child process whose working
// folder is the main folder, with the fixed install folder /usr/share/tavik and the settings
// file /etc/xdg/Kestralon/Tavik.conf on temporary folders inside a private mount namespace of
// this test, so the machine's own never change. Its package and system tools are fakes printing
// fixtures, but for the one run on the machine's own tools.
namespace {

const char kNamespaceMark[] = "TAVIK_COLLECTOR_NAMESPACE";
const QString kInstallFolder = QStringLiteral("/usr/share/tavik/");
const QString kInstallLog = QStringLiteral("/usr/share/tavik//Logs/tavik.log");

QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(TestUtil::readFile(path)).object();
}

// The packages that the install folder's difference lists as inserted.
QStringList insertedPackages()
{
    return readJson(kInstallFolder + "coletaDiff.json")
        .value("coletasInseridas")
        .toObject()
        .value("software")
        .toObject()
        .keys();
}

bool emptyFolder(const QString &path)
{
    QDir dir(path);
    for (const QString &entry :
         dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const QFileInfo info(dir.filePath(entry));
        const bool removed = info.isDir() && !info.isSymLink()
                                 ? QDir(info.filePath()).removeRecursively()
                                 : QFile::remove(info.filePath());
        if (!removed)
            return false;
    }
    return true;
}

} // namespace

class TstCollector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void switches_data();
    void switches();
    void otherMainFolder();
    void killedRunLosesNoChange();
    void killedWritesLeaveNothingBehind();
    void storeThatFailsKeepsTheDocuments_data();
    void storeThatFailsKeepsTheDocuments();
    void realMachine();

private:
    // Runs nuvelto in the folder; its exit status and code.
    struct Run
    {
        QProcess::ExitStatus status = QProcess::CrashExit;
        int code = -1;
    };
    // wrapper: a program (and its arguments) that runs the collector, such as a tracer.
    Run runCollector(const QString &folder, const QProcessEnvironment &environment,
                     const QStringList &wrapper = QStringList());
    // The first collection in the install folder, its software part only.
    void firstSoftwareCollection();
    // The package appears on the machine that the fake package tools show.
    void addPackage(const QByteArray &name, const QByteArray &version);
    // Entries of the install folder that writes cut off would leave: a document's name and six
    // characters.
    static QStringList leftovers();
    QProcessEnvironment fakeMachine() const;
    void writeConfig(const QString &folder, const QByteArray &actions);
    static QVariant setting(const QString &key)
    {
        return QSettings(QSettings::SystemScope, "Kestralon", "Tavik").value(key);
    }

    QScopedPointer<QTemporaryDir> m_root;
    QStringList m_mounts;
};

void TstCollector::initTestCase()
{
    QVERIFY(::getenv(kNamespaceMark));
    m_root.reset(new QTemporaryDir(QStringLiteral("/tmp/tst_collector-XXXXXX")));
    QVERIFY(m_root->isValid());
    const QDir root(m_root->path());
    for (const char *folder : {"upper", "work", "xdg", "software", "hwbin"})
        QVERIFY(root.mkpath(folder));
    // The hardware inventory's tools, each printing the fixtures of a notebook.
    for (const char *tool : {"lshw", "dmidecode", "lscpu", "df", "tune2fs", "lpstat"})
        QVERIFY(QFile::link(TAVIK_TESTS_DIR "/hardware/fakebin/tool",
                            root.filePath(QStringLiteral("hwbin/") + tool)));
    // /usr/share gets a writable layer of its own, so the install folder can be made in it.
    QVERIFY(TestNamespaces::mountOrWarn("overlay", "/usr/share", "overlay", 0,
                                        QStringLiteral("lowerdir=/usr/share,upperdir=%1,workdir=%2")
                                            .arg(root.filePath("upper"), root.filePath("work"))));
    m_mounts << "/usr/share";
    QVERIFY(TestNamespaces::mountOrWarn(root.filePath("xdg"), "/etc/xdg", nullptr, MS_BIND));
    m_mounts << "/etc/xdg";
    QCOMPARE(QSettings(QSettings::SystemScope, "Kestralon", "Tavik").fileName(),
             QStringLiteral("/etc/xdg/Kestralon/Tavik.conf"));
}

void TstCollector::cleanupTestCase()
{
    m_root.reset();
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
}

void TstCollector::init()
{
    QVERIFY(emptyFolder(QStringLiteral("/etc/xdg")));
    QVERIFY(QDir(kInstallFolder).removeRecursively());
    QVERIFY(QDir().mkpath(kInstallFolder));
    QVERIFY(QDir(m_root->filePath("main")).removeRecursively());
    QVERIFY(QDir(m_root->filePath("software")).removeRecursively());
    // A changeable copy of the Debian package fixtures.
    QCOMPARE(QProcess::execute(
                 "cp", {"-R", TAVIK_FIXTURES_DIR "/software/debian", m_root->filePath("software")}),
             0);
}

QProcessEnvironment TstCollector::fakeMachine() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(
        "PATH",
        m_root->filePath("hwbin") +
            QStringLiteral(":" TAVIK_TESTS_DIR "/collector/fakebin:" TAVIK_TESTS_DIR "/fakebin:") +
            environment.value("PATH"));
    environment.insert("TAVIK_HW_TOOL", TAVIK_TESTS_DIR "/hardware/fakebin/tool");
    environment.insert("TAVIK_HW_BASE", TAVIK_FIXTURES_DIR "/hardware/notebook");
    environment.insert("TAVIK_FAKE_UNAME_I", "x86_64");
    environment.insert("TAVIK_FAKE_RELEASE", TAVIK_FIXTURES_DIR "/os/ubuntu-14.04");
    environment.insert("TAVIK_FAKE_SOFTWARE", m_root->filePath("software"));
    environment.insert("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
    environment.insert("TAVIK_FAKE_APT_LOG", m_root->filePath("apt-get.log"));
    return environment;
}

void TstCollector::writeConfig(const QString &folder, const QByteArray &actions)
{
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(TestUtil::writeFile(folder + "/getConfig.json",
                                R"({"agentcomputer": {"actions": )" + actions + "}}"));
}

TstCollector::Run TstCollector::runCollector(const QString &folder,
                                             const QProcessEnvironment &environment,
                                             const QStringList &wrapper)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (wrapper.isEmpty())
        process.start(TAVIK_NUVELTO, QStringList());
    else
        process.start(wrapper.first(), wrapper.mid(1) << TAVIK_NUVELTO);
    Run run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitStatus();
    run.code = process.exitCode();
    return run;
}

// The switches of "getConfig.json": only the JSON value true turns a collection on; the lines of
// the run come in order, and the program ends with 0 whatever it did.
void TstCollector::switches_data()
{
    QTest::addColumn<QByteArray>("actions");
    QTest::addColumn<bool>("hardware");
    QTest::addColumn<bool>("software");

    QTest::newRow("both on") << QByteArray(R"({"col_hard": true, "col_soft": true})") << true
                             << true;
    QTest::newRow("hardware only")
        << QByteArray(R"({"col_hard": true, "col_soft": false})") << true << false;
    QTest::newRow("software only") << QByteArray(R"({"col_soft": true})") << false << true;
    QTest::newRow("as text") << QByteArray(R"({"col_hard": "true", "col_soft": "true"})") << false
                             << false;
    QTest::newRow("no configuration") << QByteArray() << false << false;
}

void TstCollector::switches()
{
    QFETCH(QByteArray, actions);
    QFETCH(bool, hardware);
    QFETCH(bool, software);
    QVERIFY(TestUtil::setAgentSetting("mainFolder", kInstallFolder));
    if (!actions.isEmpty())
        writeConfig(kInstallFolder, actions);

    const Run run = runCollector(kInstallFolder, fakeMachine());
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.code, 0);

    QStringList lines;
    if (hardware)
        lines << "Iniciando coleta de hardware."
              << "Coleta de hardware finalizada.";
    if (software)
        lines << "Iniciando coleta de software."
              << "Coleta de software finalizada.";
    lines << QStringLiteral("Novas informações prontas para o envio ao gerente.");
    QCOMPARE(TestUtil::logTexts(kInstallLog, "Nuvelto"), lines);
    QVERIFY(!QFile::exists(kInstallFolder + "Logs/tavik_error.log"));

    const QJsonObject document = readJson(kInstallFolder + "coleta.json");
    QCOMPARE(document.keys(), QStringList({"computador", "hardware", "software"}));
    QCOMPARE(document.value("software").toObject(),
             software ? readJson(TAVIK_FIXTURES_DIR "/software/debian/expected.json")
                      : QJsonObject());
    QJsonObject section = document.value("hardware").toObject();
    QCOMPARE(section.value("NetworkAdapterConfiguration").toArray(),
             document.value("computador").toObject().value("networkDevices").toArray());
    section.remove("NetworkAdapterConfiguration");
    QCOMPARE(section, hardware ? readJson(TAVIK_FIXTURES_DIR "/hardware/expected/notebook.json")
                               : QJsonObject());
    QCOMPARE(setting("enviaColeta"), QVariant(true));
    QCOMPARE(setting("versao_nuvelto").toString(), QStringLiteral("3.1.18"));
    QVERIFY(!QFile::exists(kInstallFolder + "coletaDiff.json"));
    // The hardware inventory's scratch file does not stay behind.
    QVERIFY(!QFile::exists(kInstallFolder + "lshwJson.json"));
}

// A main folder of its own: the documents and the driver's line go there, the orchestrator's
// lines to the install folder's log, "getConfig.json" comes from the working folder.
void TstCollector::otherMainFolder()
{
    const QString main = m_root->filePath("main");
    QVERIFY(TestUtil::setAgentSetting("mainFolder", main));
    writeConfig(main, R"({"col_soft": true})");

    QCOMPARE(runCollector(main, fakeMachine()).code, 0);
    QCOMPARE(TestUtil::logTexts(kInstallLog, "Nuvelto"),
             QStringList({"Iniciando coleta de software.", "Coleta de software finalizada."}));
    QCOMPARE(TestUtil::logTexts(main + "/Logs/tavik.log", "Nuvelto"),
             QStringList({QStringLiteral("Novas informações prontas para o envio ao gerente.")}));
    QCOMPARE(readJson(main + "/coleta.json").value("software").toObject().size(), 10);
    QVERIFY(!QFile::exists(kInstallFolder + "coleta.json"));

    // Unchanged machine: nothing new, the document rewritten, no difference; the first
    // collection, which nobody uploaded, is still owed.
    QCOMPARE(runCollector(main, fakeMachine()).code, 0);
    QCOMPARE(TestUtil::logTexts(main + "/Logs/tavik.log", "Nuvelto").last(),
             QStringLiteral("Coleta sem alterações."));
    QCOMPARE(setting("enviaColeta"), QVariant(true));
    // Once uploaded, an unchanged machine owes nothing.
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", false));
    QCOMPARE(runCollector(main, fakeMachine()).code, 0);
    QCOMPARE(setting("enviaColeta"), QVariant(false));
    QVERIFY(!QFile::exists(main + "/coletaDiff.json"));
}

// The collector is killed once it has collected, before it wrote anything (where a run that wrote
// "coleta.json" first would already have lost the change): the next run still reports it.
void TstCollector::killedRunLosesNoChange()
{
    firstSoftwareCollection();
    const QByteArray before = TestUtil::readFile(kInstallFolder + "coleta.json");
    QVERIFY(!before.isEmpty());
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", false));

    addPackage("git", "1:2.39.2-1.1");

    // The last "who" of a run is the one for the difference document's computer description,
    // the run's last tool before its writes: count them in a run on a copy of the state.
    QProcessEnvironment environment = fakeMachine();
    const QString count = m_root->filePath("who.count");
    environment.insert("TAVIK_FAKE_WHO_COUNT", count);
    QCOMPARE(runCollector(kInstallFolder, environment).code, 0);
    QVERIFY(QFile::exists(kInstallFolder + "coletaDiff.json"));
    const int lastWho = TestUtil::readFile(count).count('\n');
    QVERIFY(lastWho > 0);
    QVERIFY(TestUtil::writeFile(kInstallFolder + "coleta.json", before));
    QVERIFY(QFile::remove(kInstallFolder + "coletaDiff.json"));
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", false));

    QVERIFY(QFile::remove(count));
    environment.insert("TAVIK_FAKE_WHO_KILL_AT", QString::number(lastWho));
    const Run killed = runCollector(kInstallFolder, environment);
    QCOMPARE(killed.status, QProcess::CrashExit);
    QCOMPARE(TestUtil::readFile(kInstallFolder + "coleta.json"), before);
    QVERIFY(!QFile::exists(kInstallFolder + "coletaDiff.json"));
    QCOMPARE(setting("enviaColeta"), QVariant(false));

    QCOMPARE(runCollector(kInstallFolder, fakeMachine()).code, 0);
    QCOMPARE(setting("enviaColeta"), QVariant(true));
    const QJsonObject difference = readJson(kInstallFolder + "coletaDiff.json");
    QCOMPARE(difference.keys(), QStringList({"coletasInseridas", "computador"}));
    QCOMPARE(difference.value("coletasInseridas").toObject().value("software").toObject(),
             QJsonObject({{"git", QJsonObject({{"name", "git"},
                                               {"publisher", "https://git-scm.com/"},
                                               {"url", "https://git-scm.com/"},
                                               {"version", "1:2.39.2-1.1"}})}}));
    QCOMPARE(TestUtil::logTexts(kInstallLog, "Nuvelto").last(),
             QStringLiteral("Novas informações prontas para o envio ao gerente."));
}

void TstCollector::firstSoftwareCollection()
{
    QVERIFY(TestUtil::setAgentSetting("mainFolder", kInstallFolder));
    writeConfig(kInstallFolder, R"({"col_soft": true})");
    QCOMPARE(runCollector(kInstallFolder, fakeMachine()).code, 0);
}

void TstCollector::addPackage(const QByteArray &name, const QByteArray &version)
{
    const QString software = m_root->filePath("software");
    QFile selections(software + "/selections");
    QVERIFY(selections.open(QIODevice::Append));
    selections.write(name + "\t\t\t\t\t\tinstall\n");
    selections.close();
    QFile installed(software + "/installed");
    QVERIFY(installed.open(QIODevice::Append));
    installed.write(name + "\tinstall ok installed\t" + version + "\n");
    installed.close();
    QVERIFY(TestUtil::writeFile(software + "/apt-cache/" + QString::fromLatin1(name),
                                "Package: " + name + "\nVersion: " + version +
                                    "\nHomepage: https://git-scm.com/\n\n"));
}

QStringList TstCollector::leftovers()
{
    return QDir(kInstallFolder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        .filter(QRegularExpression(QStringLiteral("^coleta(Diff)?\\..*\\.[A-Za-z0-9]{6}$")));
}

// The collector is killed at each rename and link it makes in turn (the tracer stops it there,
// the way a power cut or a forced stop would): the next run removes what the cut-off write left
// beside the documents, and the change still reaches the owed difference with its marks.
void TstCollector::killedWritesLeaveNothingBehind()
{
    firstSoftwareCollection();
    const QByteArray before = TestUtil::readFile(kInstallFolder + "coleta.json");
    QVERIFY(!before.isEmpty());
    addPackage("git", "1:2.39.2-1.1");

    QProcessEnvironment traced = fakeMachine();
    // A leak check cannot run under a tracer.
    const QString asan = traced.value("ASAN_OPTIONS");
    traced.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
    QStringList leftBehind;
    int killed = 0;
    // Each family on its own: a kill at the n-th call of one family must not always come first
    // at the other's.
    for (const QString &calls :
         {QStringLiteral("rename,renameat,renameat2"), QStringLiteral("link,linkat")}) {
        for (int call = 1;; ++call) {
            QVERIFY2(call <= 40, qPrintable("still killed at the 40th of " + calls));
            // The machine as the first run left it, before the change was collected.
            QVERIFY(TestUtil::writeFile(kInstallFolder + "coleta.json", before));
            for (const char *name : {"coletaDiff.json", "coletaDiff.posicoes.json"})
                QVERIFY(!QFile::exists(kInstallFolder + name) ||
                        QFile::remove(kInstallFolder + name));
            QVERIFY(TestUtil::setAgentSetting("enviaColeta", false));
            QVERIFY(TestUtil::setAgentSetting("enviaColetaDiff", false));

            const Run run = runCollector(
                kInstallFolder, traced,
                {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                 QStringLiteral("inject=%1:signal=KILL:when=%2").arg(calls).arg(call)});
            if (run.status == QProcess::NormalExit && run.code == 0)
                break;
            ++killed;
            leftBehind << leftovers();

            QCOMPARE(runCollector(kInstallFolder, fakeMachine()).code, 0);
            QCOMPARE(leftovers(), QStringList());
            QCOMPARE(setting("enviaColeta"), QVariant(true));
            QCOMPARE(setting("enviaColetaDiff"), QVariant(true));
            QCOMPARE(insertedPackages(), QStringList{"git"});
            QVERIFY(readJson(kInstallFolder + "coleta.json")
                        .value("software")
                        .toObject()
                        .contains("git"));
        }
    }
    // The documents' own writes were among those cut off.
    QVERIFY2(killed >= 3, qPrintable(QString::number(killed)));
    QVERIFY2(!leftBehind.filter("coleta.json.").isEmpty(), qPrintable(leftBehind.join(' ')));
    QVERIFY2(!leftBehind.filter("coletaDiff.json.").isEmpty(), qPrintable(leftBehind.join(' ')));
}

// A settings store that refuses the difference's mark, or that cannot even be read, never lets a
// change go: the documents stay as they were, an Error line says why, and the run after the
// store is back reports the change, joined into what was owed before.
void TstCollector::storeThatFailsKeepsTheDocuments_data()
{
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("owedBefore");
    QTest::addColumn<QString>("error");
    const QString refused = QStringLiteral(
        "Falha ao gravar enviaColetaDiff no registro \"/etc/xdg/Kestralon/Tavik.conf\".");
    const QString unreadable = QStringLiteral("Falha ao ler o registro \"/etc/xdg/Kestralon/"
                                              "Tavik.conf\"; a coleta anterior é mantida.");
    QTest::newRow("mark refused") << true << false << refused;
    QTest::newRow("mark refused, a difference owed") << true << true << refused;
    QTest::newRow("store unreadable, a difference owed") << false << true << unreadable;
}

void TstCollector::storeThatFailsKeepsTheDocuments()
{
    QFETCH(bool, readable);
    QFETCH(bool, owedBefore);
    QFETCH(QString, error);

    firstSoftwareCollection();
    QVERIFY(TestUtil::setAgentSetting("enviaColeta", false));
    QStringList owed;
    if (owedBefore) {
        addPackage("git", "1:2.39.2-1.1");
        QCOMPARE(runCollector(kInstallFolder, fakeMachine()).code, 0);
        QCOMPARE(setting("enviaColetaDiff"), QVariant(true));
        owed << "git";
    }
    const QByteArray coleta = TestUtil::readFile(kInstallFolder + "coleta.json");
    const QByteArray diff = TestUtil::readFile(kInstallFolder + "coletaDiff.json");
    addPackage("htop", "3.2.2-2");

    const QString settings = QStringLiteral("/etc/xdg/Kestralon/Tavik.conf");
    const QByteArray stored = TestUtil::readFile(settings);
    if (readable) {
        // Read-only for this run: every value reads, none can be written.
        QVERIFY(TestNamespaces::mountOrWarn("/etc/xdg", "/etc/xdg", nullptr, MS_BIND));
        QVERIFY(TestNamespaces::mountOrWarn(QString(), "/etc/xdg", nullptr,
                                            MS_REMOUNT | MS_BIND | MS_RDONLY));
    } else {
        QVERIFY(QFile::remove(settings));
        QVERIFY(QDir().mkpath(settings + "/in-the-way"));
    }
    const int errorsBefore =
        TestUtil::logTexts(kInstallFolder + "Logs/tavik_error.log", "Nuvelto").size();
    QCOMPARE(runCollector(kInstallFolder, fakeMachine()).code, 0);
    if (readable) {
        QCOMPARE(::umount2("/etc/xdg", MNT_DETACH), 0);
    } else {
        QVERIFY(QDir(settings).removeRecursively());
        QVERIFY(TestUtil::writeFile(settings, stored));
    }

    QCOMPARE(TestUtil::logTexts(kInstallFolder + "Logs/tavik_error.log", "Nuvelto")
                 .mid(errorsBefore)
                 .value(0),
             error);
    QCOMPARE(TestUtil::readFile(kInstallFolder + "coleta.json"), coleta);
    QCOMPARE(TestUtil::readFile(kInstallFolder + "coletaDiff.json"), diff);
    QCOMPARE(leftovers(), QStringList());

    QCOMPARE(runCollector(kInstallFolder, fakeMachine()).code, 0);
    QCOMPARE(setting("enviaColetaDiff"), QVariant(true));
    QCOMPARE(insertedPackages(), owed << "htop");
}

// One collection of this machine with its real tools: the software section lists exactly the
// installed packages that the package listing gives, but those named "lib" or "fonts" first.
void TstCollector::realMachine()
{
    if (!QFile::exists("/usr/bin/dpkg"))
        QSKIP("not a machine of the Debian family");
    QVERIFY(TestUtil::setAgentSetting("mainFolder", kInstallFolder));
    writeConfig(kInstallFolder, R"({"col_hard": true, "col_soft": true})");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Real tools but for apt-get: a collection never installs anything here.
    environment.insert("PATH", QStringLiteral(TAVIK_TESTS_DIR "/collector/fakebin:") +
                                   environment.value("PATH"));
    QCOMPARE(runCollector(kInstallFolder, environment).code, 0);

    QProcess listing;
    listing.start("dpkg", {"--get-selections"});
    QVERIFY(listing.waitForFinished(30000));
    QStringList installed;
    for (const QString &line : QString::fromUtf8(listing.readAllStandardOutput()).split('\n')) {
        const QString name = line.section('\t', 0, 0);
        const QString state = line.section('\t', -1);
        if (!name.isEmpty() && !name.startsWith("lib") && !name.startsWith("fonts") &&
            (state == "install" || state == "hold"))
            installed << name;
    }
    installed.sort();
    QVERIFY(!installed.isEmpty());

    // The version dpkg has installed of each package, whatever versions apt knows besides.
    QProcess query;
    query.start("dpkg-query", {"-W", "-f=${binary:Package}\\t${Version}\\n"});
    QVERIFY(query.waitForFinished(30000));
    QHash<QString, QString> installedVersions;
    for (const QString &line : QString::fromUtf8(query.readAllStandardOutput()).split('\n')) {
        if (line.count('\t') == 1)
            installedVersions.insert(line.section('\t', 0, 0), line.section('\t', 1));
    }

    const QJsonObject software =
        readJson(kInstallFolder + "coleta.json").value("software").toObject();
    QCOMPARE(software.keys(), installed);
    for (const QString &name : installed) {
        const QJsonObject entry = software.value(name).toObject();
        QCOMPARE(entry.value("name").toString(), name);
        QVERIFY2(!installedVersions.value(name).isEmpty(), qPrintable(name));
        QCOMPARE(entry.value("version").toString(), installedVersions.value(name));
    }

    // The processor comes from a child of core whose id is exactly "cpu" (a machine with several
    // sockets lists "cpu:0", "cpu:1" instead).
    const QJsonObject hardware =
        readJson(kInstallFolder + "coleta.json").value("hardware").toObject();
    if (TestUtil::lshwCoreIds().contains(QStringLiteral("cpu")))
        QVERIFY2(hardware.value("Win32_Processor").toObject().contains("NumberOfCores"),
                 QJsonDocument(hardware).toJson().constData());
    else
        QVERIFY(!hardware.contains("Win32_Processor"));
    for (const char *key : {"OperatingSystem", "Win32_BIOS", "Win32_BaseBoard", "IsNotebook"})
        QVERIFY2(hardware.contains(key), key);

    // Every disk of the machine is a drive of the document, by its device name. Block devices
    // without hardware behind them (zram, loop and the like) are no drives.
    QStringList driveNames;
    for (const QJsonValue &drive : hardware.value("Win32_DiskDrive").toArray()) {
        const QJsonValue name = drive.toObject().value("Name");
        driveNames << (name.isArray() ? name.toArray().at(0) : name).toString();
    }
    QProcess blocks;
    blocks.start("lsblk", {"-d", "-n", "-o", "NAME,TYPE"});
    QVERIFY(blocks.waitForFinished(30000));
    QStringList disks;
    for (const QString &line : QString::fromUtf8(blocks.readAllStandardOutput()).split('\n')) {
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.size() != 2 || fields.at(1) != "disk")
            continue;
        if (QFileInfo("/sys/block/" + fields.at(0)).canonicalFilePath().contains("/virtual/"))
            continue;
        disks << fields.at(0);
    }
    for (const QString &disk : disks)
        QVERIFY2(driveNames.contains("/dev/" + disk),
                 qPrintable(disk + " not among " + driveNames.join(' ')));
}

int main(int argc, char **argv)
{
    if (!TestNamespaces::reexecInside(argc, argv, kNamespaceMark,
                                      {"--mount", "--propagation", "private"}))
        return 1;
    QCoreApplication app(argc, argv);
    TstCollector test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_collector.moc"
