// The installer install-tavik and the agent service's forced-collection listener. Everything runs
// inside private mount and process namespaces: a temporary folder lies over /usr/share (with the
// default main folder /usr/share/tavik), /etc/xdg (system settings), /etc/init.d (a fake init
// script that records its calls) and /etc/ssl/certs (the test authority), and empty tmpfs over
// /tmp, open to all, and /run, which holds the runtime folder where the forced-collection socket
// lives. The process namespace keeps the installer's
// process lookup and killall away from every process of the machine; the network namespace, with
// its loopback alone, keeps the machine's sockets out of the listener's view.
#include "ctavik.h"
#include "installtavik.h"
#include "namespaces.h"
#include "socketlistener.h"
#include "testservers.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// main hands this name to reexecInside, and initTestCase refuses to mount or delete anything
// unless the variable is in the environment.
const char kNamespaceMark[] = "TAVIK_INSTALLER_NAMESPACE";
// Ends in a slash, and the tests append bare names to it, as in kMainFolder + "tavik-service".
// Code that adds a slash of its own gets a doubled one, which the kernel reads as a single slash
// but which still counts where printed or logged paths are compared as text.
const QString kMainFolder = QStringLiteral("/usr/share/tavik/");
const QString kInfoLog = QStringLiteral("/usr/share/tavik//Logs/tavik.log");
const QString kErrorLog = QStringLiteral("/usr/share/tavik//Logs/tavik_error.log");
const QString kInitScript = QStringLiteral("/etc/init.d/tavik3");
// initTestCase checks that QSettings resolves to this very path before a test relies on it.
const QString kSettingsFile = QStringLiteral("/etc/xdg/Kestralon/Tavik.conf");
const QString kSocket = QStringLiteral("/run/tavik/TavikDaemon");
// The secret that the tests search for in printed output and in the files of the main folder. It
// holds spaces, so it also shows that an argument with spaces reaches the settings and the login
// request whole.
const QString kPassword = QStringLiteral("s3gr3d0 de teste");
// INSTALL_TAVIK has to be a string literal supplied by the build, because QStringLiteral accepts
// nothing else.
const QString kInstaller = QStringLiteral(INSTALL_TAVIK);

// Compared byte for byte with the raw output, so the accented letters are spelled as UTF-8 bytes.
// A hex escape swallows every hex digit after it: here each one is followed by a backslash, "o" or
// "r", which end it. A letter from a to f in that place would need the literal split in two.
const QByteArray kUsage =
    "\nInstalador do Dodare Tavik.\n\n"
    "Parametros incorretos/incompletos. (<obrigatorios> [opcional])\n\n"
    "Instala\xc3\xa7\xc3\xa3o: <-host=url_gerente> <-user=usuario> <-pass=senha>\n"
    "Desinstalar: <-uninstall>\n"
    "Configurar: <-configure> [-user=usuario] [-pass=senha] [-host=url_gerente]\n\n"
    "  -host=url_gerente       url_gerente: Caminho para a aplica\xc3\xa7\xc3\xa3o do gerente.\n"
    "  -user=usuario           usuario: usu\xc3\xa1rio de login no gerente.\n"
    "  -pass=senha             senha: senha de login no gerente\n";

// A name without a comma, since the macros Q_DECLARE_METATYPE and QFETCH would take the comma in
// QMap<QString, QString> for a separator between their own arguments.
typedef QMap<QString, QString> Arguments;

// Polls a condition every 20 ms or so while qWait runs the event loop, which lets sockets,
// processes and signals of this process make progress. The condition is tested before the clock,
// so one that holds already returns true at once, and one that comes true during the last wait
// still counts.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// The store is changed by the installer, another process, so each call builds a new QSettings and
// reads what the file holds now. The tests use the full key list to prove that nothing beyond the
// expected keys was written, or that an uninstall left none.
QStringList settingsKeys()
{
    return QSettings(QSettings::SystemScope, QStringLiteral("Kestralon"), QStringLiteral("Tavik"))
        .allKeys();
}

// A key that is absent and a key stored with an empty value both come back as an empty string;
// settingsKeys tells them apart.
QString setting(const QString &key)
{
    return QSettings(QSettings::SystemScope, QStringLiteral("Kestralon"), QStringLiteral("Tavik"))
        .value(key)
        .toString();
}

// The file is written first because the permissions are those of an existing file; the three
// execute bits are then added to whatever bits it was created with. The result is false if either
// step fails.
bool makeExecutable(const QString &path, const QByteArray &content)
{
    return TestUtil::writeFile(path, content) &&
           QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner |
                                           QFile::ExeGroup | QFile::ExeOther);
}

// Returns type and permission bits together, so callers mask with 0777 or S_IFMT, or compare both
// at once as with S_IFSOCK | 0600. lstat judges a link itself and not its target, and a missing
// path gives 0, which matches no expected mode.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// Lower-case hex, 32 characters, the form in which the tests put hashes into the module list.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

// Test data columns travel in QVariant, so addColumn and QFETCH need both types declared. The
// macro specialises a Qt template and has to stand at global scope, hence after the unnamed
// namespace is closed.
Q_DECLARE_METATYPE(Arguments)
Q_DECLARE_METATYPE(InstallTavik::Comando)

class TestInstaller : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once, then for each test its _data function followed by init, the
    // test and cleanup for every row. The _data functions can therefore use m_root and m_manager,
    // but what they create outside the folders emptied by init is made once for all rows.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void grammar_data();
    void grammar();
    void countLimitsTheArguments();
    void usageText_data();
    void usageText();
    void mainFolderThatMayBeEmptied_data();
    void mainFolderThatMayBeEmptied();

    void install_data();
    void install();
    void passwordLeavesTheCommandLine();
    void settingsStoreRefusesTheChange_data();
    void settingsStoreRefusesTheChange();
    void configure_data();
    void configure();
    void uninstallWithRealProcesses();
    void updateFromDropFolder();
    void updateWithNothingToDo_data();
    void updateWithNothingToDo();

    void listenerAnswer_data();
    void listenerAnswer();
    void forcedRequestFromInstaller();
    void burstOfRequests();
    void noListener();
    void secondListenerRefused();
    void nameHeldByAnotherUser_data();
    void nameHeldByAnotherUser();
    void runtimeFolderOfAnotherUser();
    void staleSocketTakenOver();
    void otherUsersCannotReach();

private:
    // What one run left behind. The code stays -1 if the installer did not start, ran out of time
    // or was ended by a signal; a normal exit code lies between 0 and 255, so no expected code can
    // match it by accident.
    struct Result
    {
        int code = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs the real installer; the event loop keeps running meanwhile, so an in-process listener
    // serves it.
    Result runInstaller(const QStringList &arguments, int timeoutMs = 90000);
    QStringList initCalls() const;
    void writeConfigureSettings();
    QString everythingWritten(const Result &result) const;

    // Holds the overlay's upper and work folders, the sources of the bind mounts, the web root and
    // the record of init script calls. It lies on the tmpfs over /tmp, so it has to be created
    // after that mount and removed before it.
    QScopedPointer<QTemporaryDir> m_root;
    QScopedPointer<TestCertificates> m_certificates;
    QScopedPointer<TestManager> m_manager;
    QScopedPointer<TestDownloadServer> m_download;
    // Mount points in the order they were mounted, each added only after its mount succeeded.
    // cleanupTestCase takes them from the end, because later mounts rest on folders that lie in
    // earlier ones.
    QStringList m_mounts;
    // Helper processes owned by the running test. A failed check returns from the test at once, so
    // cleanup, not the test, kills and deletes them.
    QList<QProcess *> m_standIns;
};

void TestInstaller::initTestCase()
{
    // Without the mark this would be the machine's own file system: the mounts would cover its
    // folders and init would delete its /usr/share/tavik. A failure here keeps Qt Test from
    // running the test functions.
    QVERIFY(::getenv(kNamespaceMark));
    // The listener judges whether a socket file is still listened on by the sockets of its
    // network namespace: one of its own keeps out of view the sockets that other tests bind in
    // mount namespaces of their own.
    QProcess loopback;
    // A new network namespace starts with its loopback interface down. The installer reaches the
    // manager and the download server over it, so it has to be up before any test connects.
    loopback.start("ip", {"link", "set", "lo", "up"});
    QVERIFY(loopback.waitForFinished(10000));
    QCOMPARE(loopback.exitCode(), 0);
    // The temporary folder, open to all; the builds' folders stay in sight.
    QVERIFY(TestNamespaces::memoryFolderOver("/tmp", "mode=1777"));
    m_mounts << "/tmp";
    // Hides the machine's own runtime files, so the listener creates /run/tavik afresh and cannot
    // meet a socket of an installed agent.
    QVERIFY(TestNamespaces::mountOrWarn("tmpfs", "/run", "tmpfs", 0, "mode=0755"));
    m_mounts << "/run";
    m_root.reset(new QTemporaryDir(QStringLiteral("/tmp/tst_installer-XXXXXX")));
    QVERIFY(m_root->isValid());
    // QTemporaryDir makes its folder for the owner alone. These bits come to 0705: other users may
    // enter and list it but not write in it.
    QVERIFY(QFile::setPermissions(m_root->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));
    const QDir root(m_root->path());
    // The overlay requires its upper and work folders on one file system, which holds as both lie
    // in the temporary folder.
    for (const char *folder : {"upper", "work", "xdg", "initd", "certs", "www/agent", "bin"})
        QVERIFY(root.mkpath(folder));
    // The real /usr/share stays readable as the lower layer, so programs that need its data keep
    // working, while everything written or deleted below it lands in the upper folder and leaves
    // the machine's files as they are.
    QVERIFY(TestNamespaces::mountOrWarn("overlay", "/usr/share", "overlay", 0,
                                        QStringLiteral("lowerdir=/usr/share,upperdir=%1,workdir=%2")
                                            .arg(root.filePath("upper"), root.filePath("work"))));
    m_mounts << "/usr/share";

    // The manager speaks TLS with a certificate from this test authority. The installer is a
    // separate process and learns to trust it through the folder bound over /etc/ssl/certs below.
    m_certificates.reset(new TestCertificates);
    QVERIFY2(m_certificates->create(), qPrintable(m_certificates->errorString()));
    QVERIFY(m_certificates->writeTrustFolder(root.filePath("certs")));
    const QList<QPair<QString, QString>> binds = {{root.filePath("xdg"), "/etc/xdg"},
                                                  {root.filePath("initd"), "/etc/init.d"},
                                                  {root.filePath("certs"), "/etc/ssl/certs"}};
    // Binds rather than overlays: the system's own settings, init scripts and certificates
    // disappear from view, and the tests see just what they put there.
    for (const auto &bind : binds) {
        QVERIFY(TestNamespaces::mountOrWarn(bind.first, bind.second, nullptr, MS_BIND));
        m_mounts << bind.second;
    }
    // Should QSettings resolve to another place, through the environment for example, the tests
    // would write and judge a store that is not covered by the mounts.
    QCOMPARE(QSettings(QSettings::SystemScope, "Kestralon", "Tavik").fileName(), kSettingsFile);

    // Enrolment goes to this server over https, while the program file is fetched from the second
    // one over plain http out of the www folder. Both live for the whole run and collect requests
    // across tests, so tests count from a remembered size or from the end of the list.
    m_manager.reset(new TestManager);
    QVERIFY2(m_manager->startTls(*m_certificates), qPrintable(m_manager->errorString()));
    m_download.reset(new TestDownloadServer);
    QVERIFY2(m_download->startHttp(root.filePath("www")), qPrintable(m_download->errorString()));
}

// The servers go first, as one of them serves files from the temporary folder. That folder is
// removed while the tmpfs over /tmp is still mounted, since afterwards its path would no longer
// lead to it. MNT_DETACH lets a mount go even when something still holds it busy.
void TestInstaller::cleanupTestCase()
{
    m_download.reset();
    m_manager.reset();
    m_certificates.reset();
    m_root.reset();
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
}

// Gives every data row the same start: no settings, no main folder, no socket file, no recorded
// calls, and an init script that succeeds. The last one also undoes the failing script that a row
// of install puts in place. The folder /run/tavik and the contents of the temporary folder are not
// reset here.
void TestInstaller::init()
{
    QDir(QStringLiteral("/etc/xdg/Kestralon")).removeRecursively();
    // removeRecursively also succeeds for a folder that does not exist, so the check holds before
    // the first test too.
    QVERIFY(QDir(kMainFolder).removeRecursively());
    QVERIFY(!QFileInfo::exists(kSocket) || QFile::remove(kSocket));
    // The record lies outside the main folder, so it survives an uninstall that empties that
    // folder.
    const QString calls = m_root->filePath("initcalls");
    QFile::remove(calls);
    // Records every call, and answers as an init script does.
    QVERIFY(makeExecutable(kInitScript, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                            CTavik::shellQuote(calls).toUtf8() +
                                            "\necho \"tavik3 $1: done.\"\n"));
}

void TestInstaller::cleanup()
{
    for (QProcess *process : m_standIns) {
        process->kill();
        process->waitForFinished(5000);
        delete process;
    }
    m_standIns.clear();
}

// Waits by polling the process state, because waitForFinished would block this thread and a
// listener living in it could never accept the installer's connection. The output is collected
// after the end; a run that exceeds the time is killed and returned with code -1 and no output.
TestInstaller::Result TestInstaller::runInstaller(const QStringList &arguments, int timeoutMs)
{
    Result result;
    QProcess process;
    // A file written under a relative path ends up in the temporary folder, not in the source or
    // build tree.
    process.setWorkingDirectory(m_root->path());
    process.start(kInstaller, arguments);
    if (!process.waitForStarted(5000))
        return result;
    if (!waitUntil([&process]() { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    // exitCode is meaningful only after a normal exit; after a crash the code is -1, but the
    // output is still handed back for the failure message.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The fake script appends its first argument as one line per call, so a stop, a stop and a start
// read back as {"stop", "stop", "start"}. The empty part after the last newline is dropped, and a
// run without calls gives an empty list.
QStringList TestInstaller::initCalls() const
{
    return TestUtil::readText(m_root->filePath("initcalls"))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The output of a run and every file it left in the main folder.
QString TestInstaller::everythingWritten(const Result &result) const
{
    // Used to search for secrets. Hidden files and subfolders are included, so the logs and
    // getConfig.json are covered; the settings file lies elsewhere and is left out, as it is the
    // one place where the password belongs.
    QString text = QString::fromUtf8(result.out + result.err);
    QDirIterator files(kMainFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        text += TestUtil::readText(files.next());
    return text;
}

// ----- Command line

void TestInstaller::grammar_data()
{
    // Each row gives the arguments without the program name, the command they select and the
    // complete map parsed from them. A bare word such as "-configure" is stored under the key
    // "default".
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<InstallTavik::Comando>("command");
    QTest::addColumn<Arguments>("map");

    const Arguments install{{"host", "h"}, {"user", "u"}, {"pass", "p"}};
    QTest::newRow("install") << QStringList{"-host=h", "-user=u", "-pass=p"}
                             << InstallTavik::Instalar << install;
    QTest::newRow("install, any order, foreign key")
        << QStringList{"-pass=p", "-port=8080", "-user=u", "-host=h"} << InstallTavik::Instalar
        << Arguments{{"host", "h"}, {"user", "u"}, {"pass", "p"}, {"port", "8080"}};
    QTest::newRow("install, empty values")
        << QStringList{"-host=", "-user=", "-pass="} << InstallTavik::Instalar
        << Arguments{{"host", ""}, {"user", ""}, {"pass", ""}};
    // The value is everything after the first "=" (base64 passwords often end in "=").
    QTest::newRow("value keeps every further =")
        << QStringList{"-host=h", "-user=u", "-pass=ab=cd"} << InstallTavik::Instalar
        << Arguments{{"host", "h"}, {"user", "u"}, {"pass", "ab=cd"}};
    QTest::newRow("value of = alone")
        << QStringList{"-host=h?a=1", "-user=u", "-pass=="} << InstallTavik::Instalar
        << Arguments{{"host", "h?a=1"}, {"user", "u"}, {"pass", "="}};
    // The map has one value per key: "-host=a" is stored first and "-host=h" overwrites it, which
    // gives the same map as the plain install.
    QTest::newRow("later key replaces") << QStringList{"-host=a", "-user=u", "-pass=p", "-host=h"}
                                        << InstallTavik::Instalar << install;
    // The bare "uninstall" here would change the command if it were taken. Words that do not begin
    // with a dash, the empty one and "x=y" among them, leave no trace in the map.
    QTest::newRow("words without a dash ignored")
        << QStringList{"", "uninstall", "-host=h", "x=y", "-user=u", "-pass=p"}
        << InstallTavik::Instalar << install;
    QTest::newRow("install without password")
        << QStringList{"-host=h", "-user=u"} << InstallTavik::Uso
        << Arguments{{"host", "h"}, {"user", "u"}};
    // All three install keys are present, yet the word decides: the command is Configurar and the
    // call does not count as a complete install.
    QTest::newRow("install with configure word")
        << QStringList{"-host=h", "-user=u", "-pass=p", "-configure"} << InstallTavik::Configurar
        << Arguments{{"host", "h"}, {"user", "u"}, {"pass", "p"}, {"default", "configure"}};
    // An unknown word also spoils an otherwise complete install and leads to the usage text, so a
    // mistyped option installs nothing.
    QTest::newRow("install with unknown word")
        << QStringList{"-host=h", "-user=u", "-pass=p", "-verbose"} << InstallTavik::Uso
        << Arguments{{"host", "h"}, {"user", "u"}, {"pass", "p"}, {"default", "verbose"}};
    QTest::newRow("nothing") << QStringList{} << InstallTavik::Uso << Arguments{};
    QTest::newRow("uninstall") << QStringList{"-uninstall"} << InstallTavik::Desinstalar
                               << Arguments{{"default", "uninstall"}};
    // Both words go to the key "default", so the second replaces the first.
    QTest::newRow("last bare word wins")
        << QStringList{"-uninstall", "-configure"} << InstallTavik::Configurar
        << Arguments{{"default", "configure"}};
    // The "=" turns the word into a key: the map holds "uninstall" with the value "1" and no
    // "default", so nothing is uninstalled.
    QTest::newRow("uninstall with a value is a key")
        << QStringList{"-uninstall=1"} << InstallTavik::Uso << Arguments{{"uninstall", "1"}};
    QTest::newRow("word without dash")
        << QStringList{"uninstall"} << InstallTavik::Uso << Arguments{};
    QTest::newRow("upper-case word")
        << QStringList{"-Uninstall"} << InstallTavik::Uso << Arguments{{"default", "Uninstall"}};
    // One dash is stripped and the rest kept, so "--uninstall" becomes the unknown word
    // "-uninstall".
    QTest::newRow("two dashes") << QStringList{"--uninstall"} << InstallTavik::Uso
                                << Arguments{{"default", "-uninstall"}};
    QTest::newRow("configure alone") << QStringList{"-configure"} << InstallTavik::Configurar
                                     << Arguments{{"default", "configure"}};
    QTest::newRow("update") << QStringList{"-updateService"} << InstallTavik::Atualizar
                            << Arguments{{"default", "updateService"}};
    QTest::newRow("forced collection") << QStringList{"-forcaColeta"} << InstallTavik::ForcarColeta
                                       << Arguments{{"default", "forcaColeta"}};
    // Even a lone dash makes an entry, with an empty word that selects no command.
    QTest::newRow("dash alone") << QStringList{"-"} << InstallTavik::Uso
                                << Arguments{{"default", ""}};
}

void TestInstaller::grammar()
{
    QFETCH(QStringList, arguments);
    QFETCH(InstallTavik::Comando, command);
    QFETCH(Arguments, map);
    const QStringList argv = QStringList{kInstaller} + arguments;
    InstallTavik installer;
    // Starts as the opposite of the expected answer, so a validaParametros that left the flag
    // untouched would fail the comparison below.
    bool complete = !(command == InstallTavik::Instalar);
    const Arguments found = installer.validaParametros(argv, argv.size(), &complete);
    QCOMPARE(found, map);
    QCOMPARE(complete, command == InstallTavik::Instalar);
    // The choice is made from the map and the flag alone, so it can be checked here without
    // running a command.
    QCOMPARE(InstallTavik::escolherComando(found, complete), command);
    // Only a complete install call is kept for install to read.
    QCOMPARE(installer.getArgumentos(), complete ? map : Arguments());
}

// The count includes the program name, as argc does. With 2, just "-uninstall" is read and the
// complete install behind it is ignored. With 7 for a list of two, the list's own size is the
// limit and nothing past its end is read.
void TestInstaller::countLimitsTheArguments()
{
    InstallTavik installer;
    bool complete = true;
    const QStringList argv{kInstaller, "-uninstall", "-host=h", "-user=u", "-pass=p"};
    QCOMPARE(installer.validaParametros(argv, 2, &complete), (Arguments{{"default", "uninstall"}}));
    QVERIFY(!complete);
    QCOMPARE(installer.validaParametros(QStringList{kInstaller, "-forcaColeta"}, 7, &complete),
             (Arguments{{"default", "forcaColeta"}}));
}

void TestInstaller::usageText_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("unknown word") << QStringList{"-help"};
    // Carries a password although the call is refused, so the test can check that neither the
    // usage text nor the log repeats it.
    QTest::newRow("incomplete install") << QStringList{"-host=h", "-pass=" + kPassword};
    QTest::newRow("configure alone") << QStringList{"-configure"};
}

// Runs the real program for calls that select no command. They end with code 2, which sets a wrong
// call apart from a failed command, which ends with 1.
void TestInstaller::usageText()
{
    QFETCH(QStringList, arguments);
    const Result result = runInstaller(arguments);
    QCOMPARE(result.out, kUsage);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.code, 2);
    // Even then the version is recorded and the main folder made; nothing else is written.
    QCOMPARE(settingsKeys(), QStringList{"versao_install-tavik"});
    // Has to be changed together with the version that the installer records.
    QCOMPARE(setting("versao_install-tavik"), QStringLiteral("3.1.18"));
    QVERIFY(QFileInfo(kMainFolder).isDir());
    // "-configure" without a value is recognised and logged before the usage text is printed; the
    // other rows log nothing.
    const QStringList expected = arguments == QStringList{"-configure"}
                                     ? QStringList{"[Info] Configuração do agente."}
                                     : QStringList{};
    QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"), expected);
    QVERIFY(!everythingWritten(result).contains(kPassword));
}

// The rows spell the root folder in several ways, through dots and through a link as well, because
// comparing the text with "/" would miss them: "/./usr/.." resolves to "/". The link is made once
// here and removed first if it is already there.
void TestInstaller::mainFolderThatMayBeEmptied_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("allowed");
    const QString linkToRoot = m_root->filePath("root-link");
    QFile::remove(linkToRoot);
    QVERIFY(QFile::link(QStringLiteral("/"), linkToRoot));
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("root") << "/" << false;
    QTest::newRow("root, doubled") << "//" << false;
    QTest::newRow("root, dotted") << "/./usr/.." << false;
    QTest::newRow("link to root") << linkToRoot << false;
    QTest::newRow("link to root, slash") << linkToRoot + "/" << false;
    QTest::newRow("default") << kMainFolder << true;
    QTest::newRow("other") << m_root->filePath("bin") << true;
}

// Asks only for the verdict on a folder name and starts no uninstall, so the rows that name the
// root folder delete nothing.
void TestInstaller::mainFolderThatMayBeEmptied()
{
    QFETCH(QString, folder);
    QFETCH(bool, allowed);
    QCOMPARE(InstallTavik::pastaPodeSerEsvaziada(folder), allowed);
}

// ----- Install

void TestInstaller::install_data()
{
    QTest::addColumn<QJsonObject>("loginAnswer");
    QTest::addColumn<QJsonObject>("configAnswer");
    // Served as the program; absent: nothing served (404).
    QTest::addColumn<QByteArray>("program");
    // The module list's "tavik-service": "hash" (the good program's MD5), "no entry", "no hash"
    // (an entry without "hash").
    QTest::addColumn<QString>("listing");
    // A program left by an earlier install.
    QTest::addColumn<bool>("olderProgram");
    // The printed lines after " - - INSTALL TAVIK - -\nRealizando login...\n" ("%1": the error
    // text of the failed exchange).
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("initFails");
    // User information put into the reply's manager address, whose password no output may show.
    QTest::addColumn<QString>("addressUser");

    const QJsonObject login = TestManager::jsonAnswer(QJsonObject{{"session", "abc"}});
    // Marks the rows for which install builds the real reply, since that depends on the listing
    // and on the address user. The "empty reply" row lacks the mark and is served as it stands.
    const QJsonObject config = TestManager::jsonAnswer(QJsonObject{{"placeholder", true}});
    // Has to equal the bytes named good in install: their MD5 goes into the module list, and the
    // "success" row serves exactly these bytes.
    const QByteArray program = "#!/bin/sh\n# the agent service\n";
    // The lines common to every run that got its configuration; what follows them tells whether
    // the service was started or the enrolment rolled back.
    const QString enrolled = QStringLiteral("Login realizado com sucesso...\n"
                                            "Pegando informações do gerente...\n"
                                            "Sucesso, salvando configurações em arquivo...\n"
                                            "Verificando serviço...\n");
    const QString rollback = enrolled + QStringLiteral("Falha ao baixar arquivo.\n"
                                                       "Parando serviço...tavik3 stop: done.\n"
                                                       "\nTavik desinstalado com sucesso.\n");

    QTest::newRow("success") << login << config << program << "hash" << false
                             << enrolled + "Iniciando serviço...\ntavik3 start: done.\n"
                             << 0 << false << QString();
    // The program runs as root: without its hash in the list nothing is fetched, installed or
    // started, and the enrolment is rolled back.
    QTest::newRow("no entry for tavik-service")
        << login << config << program << "no entry" << true << rollback << 1 << false << QString();
    QTest::newRow("entry without hash")
        << login << config << program << "no hash" << false << rollback << 1 << false << QString();
    // The one failure that does not roll back: the program was verified and stored, so settings
    // and files stay and only the exit code reports the failed start.
    QTest::newRow("init script fails")
        << login << config << program << "hash" << false
        << enrolled + "Iniciando serviço...\nStarting tavik-service: failed\n"
        << 1 << true << QString();
    QTest::newRow("login refused")
        << TestManager::textAnswer("no", 401) << config << program << "hash" << false
        << QStringLiteral("Nao foi possivel realizar o login.\n  Código: 401\n  %1\n") << 1 << false
        << QString();
    QTest::newRow("configuration failed")
        << login << TestManager::textAnswer("broken", 500) << program << "hash" << false
        << QStringLiteral("Login realizado com sucesso...\n"
                          "Pegando informações do gerente...\n"
                          "Falha ao pegar configurações: %1\n")
        << 1 << false << QString();
    // The reply is valid JSON but has no module list, so there is no hash to check against and the
    // run ends like the rows without one.
    QTest::newRow("empty reply") << login << TestManager::jsonAnswer(QJsonObject()) << program
                                 << "hash" << false << rollback << 1 << false << QString();
    // QByteArray("") is empty but not null, so a file of zero bytes is served. QByteArray(), used
    // by the "not served" rows, is null, and then no file is put there at all.
    QTest::newRow("zero bytes") << login << config << QByteArray("") << "hash" << false << rollback
                                << 1 << false << QString();
    QTest::newRow("zero bytes over an older program")
        << login << config << QByteArray("") << "hash" << true << rollback << 1 << false
        << QString();
    QTest::newRow("not served, older program")
        << login << config << QByteArray() << "hash" << true << rollback << 1 << false << QString();
    // The failed download's lines name the manager address, never its password.
    QTest::newRow("not served, password in the manager address")
        << login << config << QByteArray() << "hash" << false << rollback << 1 << false
        << "admin:Segr3do-url";
    // The served bytes end in "tampered" while the list holds the MD5 of the text without it, so
    // the download arrives but is refused.
    QTest::newRow("md5 mismatch") << login << config << program + "tampered"
                                  << "hash" << false << rollback << 1 << false << QString();
}

// Builds the manager's reply for the row, runs the real installer once and compares output, exit
// code, logs, settings and files. The checks then split three ways: login or configuration failed,
// enrolled with a start attempted, or rolled back.
void TestInstaller::install()
{
    QFETCH(QJsonObject, loginAnswer);
    QFETCH(QJsonObject, configAnswer);
    QFETCH(QByteArray, program);
    QFETCH(QString, listing);
    QFETCH(bool, olderProgram);
    QFETCH(QString, output);
    QFETCH(int, code);
    QFETCH(bool, initFails);
    QFETCH(QString, addressUser);

    const QByteArray good = "#!/bin/sh\n# the agent service\n";
    const QString served = m_root->filePath("www/agent/tavik-service");
    // The web root outlives the rows, so a program served for the previous row would otherwise
    // still be found.
    QFile::remove(served);
    if (!program.isNull())
        QVERIFY(TestUtil::writeFile(served, program));
    const QString managerUrl = QStringLiteral("https://") + m_manager->address() + "/";
    const QString replyUrl = addressUser.isEmpty() ? managerUrl
                                                   : QStringLiteral("https://") + addressUser +
                                                         "@" + m_manager->address() + "/";
    QJsonObject reply;
    // A refused or broken answer may have no "json" object; value then yields an empty one, and
    // the answer is served unchanged.
    if (configAnswer.value("json").toObject().contains("placeholder")) {
        // Another module is always listed, so the "no entry" row has a filled list in which only
        // tavik-service is missing.
        QJsonArray modules{QJsonObject{{"nome", "nuvelto"}, {"hash", md5("x")}}};
        if (listing == "hash")
            modules.append(QJsonObject{{"nome", "tavik-service"}, {"hash", md5(good)}});
        else if (listing == "no hash")
            modules.append(QJsonObject{{"nome", "tavik-service"}});
        reply =
            QJsonObject{{"agentcomputer",
                         QJsonObject{{"applicationUrl", replyUrl},
                                     {"metodoDownload", QJsonObject{{"tipo", "http"},
                                                                    {"url", m_download->address()},
                                                                    {"path", "/agent/"},
                                                                    {"usuario", ""},
                                                                    {"senha", ""}}},
                                     {"modulos", QJsonObject{{"tavik", modules}}}}}};
        configAnswer = TestManager::jsonAnswer(reply);
    }
    QVERIFY(m_manager->setScript(
        QJsonObject{{"/ws/neo/getLogin", loginAnswer}, {"/ws/neo/config", configAnswer}}));
    if (initFails)
        QVERIFY(makeExecutable(kInitScript,
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                   CTavik::shellQuote(m_root->filePath("initcalls")).toUtf8() +
                                   "\necho 'Starting tavik-service: failed'\nexit 1\n"));
    // The older copy has the very bytes whose MD5 is listed. A check made on this leftover file
    // after a failed download would pass, yet the rows demand a rollback.
    if (olderProgram) {
        QVERIFY(QDir().mkpath(kMainFolder));
        QVERIFY(makeExecutable(kMainFolder + "tavik-service", good));
    }

    const QStringList arguments{"-host=" + managerUrl, "-user=admin", "-pass=" + kPassword};
    // The server keeps counting across rows, so the rows that must not download are judged by this
    // count staying the same.
    const int downloadsBefore = m_download->requests().size();
    const Result result = runInstaller(arguments);
    const QString prefix = QStringLiteral(" - - INSTALL TAVIK - -\nRealizando login...\n");
    const QString out = QString::fromUtf8(result.out);
    QVERIFY2(out.startsWith(prefix), qPrintable(out));
    QString error;
    // The transport's wording is not fixed here, so it is cut out of the output. For "Falha ao
    // pegar configurações: %1\n" the head ends before "%1", the rest is the error text plus a
    // newline, and chopped(1) removes the newline. The same text has to appear in the error log
    // further down.
    if (output.contains("%1")) {
        // The transport's own error text, as the exchange gave it.
        const QString head = output.left(output.indexOf("%1"));
        QVERIFY2(out.mid(prefix.size()).startsWith(head), qPrintable(out));
        error = out.mid(prefix.size() + head.size()).chopped(1);
        QVERIFY(!error.isEmpty());
        output = output.arg(error);
    }
    QCOMPARE(out.mid(prefix.size()), output);
    QCOMPARE(result.code, code);
    QVERIFY(!everythingWritten(result).contains(kPassword));
    // section(':', 1) takes the part after the first colon: "admin:Segr3do-url" gives
    // "Segr3do-url". The log may name the user, as in "admin@" before the address, but not this
    // part.
    if (!addressUser.isEmpty()) {
        const QString secret = addressUser.section(':', 1);
        QVERIFY2(!everythingWritten(result).contains(secret),
                 qPrintable(everythingWritten(result)));
        QVERIFY2(TestUtil::readText(kErrorLog).contains("comunicação com admin@" +
                                                        m_manager->address() + ": "),
                 qPrintable(TestUtil::readText(kErrorLog)));
    }

    const QStringList enrolledLog{
        "[Info] Login realizado com sucesso!", "[Info] Pegando informações do gerente...",
        "[Info] Sucesso! Salvando configurações em arquivo...", "[Info] Verificando serviço..."};
    const QStringList errors = TestUtil::logEntries(kErrorLog, "Install Tavik");
    const bool loginFailed = out.contains("Nao foi possivel");
    const bool configFailed = out.contains("Falha ao pegar");
    if (loginFailed || configFailed) {
        // Nothing written but the version record.
        QCOMPARE(errors, QStringList{(loginFailed ? "[Error] Falha no login: "
                                                  : "[Error] Falha ao pegar configurações: ") +
                                     error});
        // A failed configuration comes after a good login, so the first two log lines are there; a
        // failed login leaves none.
        QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"),
                 loginFailed ? QStringList() : enrolledLog.mid(0, 2));
        QCOMPARE(settingsKeys(), QStringList{"versao_install-tavik"});
        QVERIFY(!QFileInfo::exists(kMainFolder + "getConfig.json"));
        QCOMPARE(initCalls(), QStringList());
        return;
    }
    QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"), enrolledLog);
    // The manager's list covers all rows so far, so this run's requests are taken from its end:
    // the login is the last but one and the configuration the last.
    const QList<QJsonObject> requests = m_manager->requests();
    const QJsonObject loginBody =
        QJsonDocument::fromJson(requests.at(requests.size() - 2).value("body").toString().toUtf8())
            .object();
    QCOMPARE(loginBody, (QJsonObject{{"user", "admin"}, {"password", kPassword}}));
    QCOMPARE(requests.last().value("path").toString(), QStringLiteral("/ws/neo/config"));
    QVERIFY(QJsonDocument::fromJson(requests.last().value("body").toString().toUtf8())
                .object()
                .contains("computador"));

    // Enrolled, the service started or not: the exit code tells which.
    if (output.contains("Iniciando serviço")) {
        QCOMPARE(errors, QStringList());
        QCOMPARE(initCalls(), QStringList{"start"});
        QCOMPARE(setting("password"), kPassword);
        QCOMPARE(setting("usuario"), QStringLiteral("admin"));
        QCOMPARE(setting("mainFolder"), kMainFolder);
        QCOMPARE(setting("applicationUrl"), m_manager->address());
        QCOMPARE(CTavik::getJsonFromFile(kMainFolder + "getConfig.json"), reply);
        // The reply can carry user names and passwords of the download server and the manager, so
        // no other user may read the file.
        QCOMPARE(modeOf(kMainFolder + "getConfig.json") & 0777, mode_t(0600));
        QCOMPARE(TestUtil::readFile(kMainFolder + "tavik-service"), good);
        QVERIFY(QFileInfo(kMainFolder + "tavik-service").isExecutable());
        return;
    }
    // The rollback: uninstall's state, with the logs kept.
    QVERIFY2(errors.contains("[Error] Falha ao baixar o serviço..."),
             qPrintable(errors.join('\n')));
    // A hash can be looked up only if the reply has a list and the list has the hash. The "empty
    // reply" row says "hash" but has no list, which is why the reply is tested as well.
    const bool verifiable = listing == "hash" && !reply.isEmpty();
    QCOMPARE(errors.contains("[Error] Sem hash de tavik-service na lista de módulos: o serviço não "
                             "é instalado sem verificação."),
             !verifiable);
    // Without a hash the installer has to give up before it asks the download server for anything.
    if (!verifiable)
        QCOMPARE(m_download->requests().size(), downloadsBefore);
    QCOMPARE(initCalls(), QStringList{"stop"});
    // Even the version record, written at the start of the run, is gone after the rollback.
    QCOMPARE(settingsKeys(), QStringList());
    QCOMPARE(QDir(kMainFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"Logs"});
}

// Any user can read a process's arguments in /proc, so the installer has to blank the password in
// its own argument memory early, while still sending the real one to the manager.
void TestInstaller::passwordLeavesTheCommandLine()
{
    // The manager holds its answer to the login, so the installer is caught while it runs.
    QVERIFY(m_manager->setScript(QJsonObject{{"/ws/neo/getLogin", TestManager::hangAnswer()}}));
    const int before = m_manager->requests().size();
    // The "==" at the end checks both sides at once: it has to be blanked with the rest, and it
    // has to reach the manager uncut.
    const QString password = kPassword + "==";
    const QStringList arguments{"-host=" + m_manager->address(), "-user=admin",
                                "-pass=" + password};
    QProcess process;
    process.start(kInstaller, arguments);
    QVERIFY(process.waitForStarted(5000));
    // Once the login request has arrived, the arguments are parsed and the installer waits for the
    // answer, so the command line is read in a settled state.
    QVERIFY(waitUntil([this, before]() { return m_manager->requests().size() > before; }, 30000));
    const QByteArray cmdline =
        TestUtil::readFile(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
    // The answer never comes, so the process is ended by hand.
    process.kill();
    QVERIFY(process.waitForFinished(10000));

    QVERIFY(!cmdline.isEmpty());
    QVERIFY(!cmdline.contains(password.toUtf8()));
    // Looks for the first word by itself, which would show a password blanked only in part.
    QVERIFY(!cmdline.contains("s3gr3d0"));
    // The rest of the command line reads as before; the password's place is blanked.
    QStringList words;
    // In cmdline each argument ends with a zero byte, the last one too, so the split yields one
    // empty word at the end. The password has 16 bytes plus "==", so 18 letters x are expected:
    // the length of the argument stays the same.
    for (const QByteArray &word : cmdline.split('\0'))
        words << QString::fromUtf8(word);
    QCOMPARE(words,
             QStringList({kInstaller, arguments.at(0), arguments.at(1),
                          "-pass=" + QString(password.toUtf8().size(), QLatin1Char('x')), ""}));
    // The program itself still has it, "=" included.
    const QJsonObject login =
        QJsonDocument::fromJson(m_manager->requests().at(before).value("body").toString().toUtf8())
            .object();
    QCOMPARE(login, (QJsonObject{{"user", "admin"}, {"password", password}}));
}

void TestInstaller::settingsStoreRefusesTheChange_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QStringList>("arguments");
    // The end of the printed text and the command's own Error line ("%1": the settings file).
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");

    // The settings file's path in quotes and a full stop, the common end of the failure messages.
    const QString file = "\"" + kSettingsFile + "\".";
    const QString install = "Pegando informações do gerente...\n"
                            "Falha ao salvar as configurações no registro " +
                            file + "\n";
    const QString configure = "Usuário alterado para \"novo\"\nSenha alterada.\n\n"
                              "Falha ao atualizar o registro " +
                              file + "\n";
    const QString uninstall = "Parando serviço...tavik3 stop: done.\n\n"
                              "Falha ao limpar o registro " +
                              file + "\n\nFalha ao desinstalar o Tavik: veja o log de erros.\n";
    // Each command is run against both stores, since a write can be refused outright or fail for
    // lack of space.
    for (const char *store : {"read-only", "full"}) {
        const QString name = QString::fromLatin1(store);
        QTest::newRow(qPrintable("install, " + name))
            << name << QStringList{"-host=" + m_manager->address(), "-user=novo", "-pass=x"}
            << install << "Falha ao salvar as configurações no registro " + file;
        QTest::newRow(qPrintable("configure, " + name))
            << name << QStringList{"-configure", "-user=novo", "-pass=x"} << configure
            << "Falha ao atualizar o registro " + file;
        QTest::newRow(qPrintable("uninstall, " + name))
            << name << QStringList{"-uninstall"} << uninstall
            << "Falha ao limpar o registro " + file;
    }
}

// Covers the settings folder with one that cannot take changes, runs a command and expects code 1,
// a message naming the file and unchanged settings. The order matters: the settings are written
// while the folder is still writable, and the cover is lifted before the checks so that a failing
// check cannot leave it for the next test.
void TestInstaller::settingsStoreRefusesTheChange()
{
    QFETCH(QString, store);
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    QFETCH(QString, error);

    writeConfigureSettings();
    const QByteArray settings = TestUtil::readFile(kSettingsFile);
    QVERIFY(!settings.isEmpty());
    QVERIFY(m_manager->setScript(QJsonObject{
        {"/ws/neo/getLogin", TestManager::jsonAnswer(QJsonObject{{"session", "abc"}})},
        {"/ws/neo/config",
         TestManager::jsonAnswer(QJsonObject{
             {"agentcomputer", QJsonObject{{"applicationUrl", m_manager->address()}}}})}}));

    // Over the settings folder for this run only: itself made read-only, or a tiny memory file
    // system holding the settings file and filled up.
    const QString xdg = QStringLiteral("/etc/xdg");
    // The tests run as root, whom permission bits would not stop, so the mount itself is made
    // read-only. Binding the folder over itself first gives that flag a mount of its own, and
    // taking this one away brings back the writable folder below.
    if (store == "read-only") {
        QVERIFY(TestNamespaces::bindOrWarn(xdg, xdg));
        QVERIFY(
            TestNamespaces::mountOrWarn(QString(), xdg, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY));
    } else {
        // The new file system hides the settings file, so a copy is kept outside and put back into
        // it.
        const QString copy = m_root->filePath("settings-copy");
        QFile::remove(copy);
        QVERIFY(QFile::copy(kSettingsFile, copy));
        QVERIFY(TestNamespaces::mountOrWarn("tmpfs", xdg, "tmpfs", 0, "size=64k,mode=0755"));
        QVERIFY(QDir().mkpath(xdg + "/Kestralon"));
        QVERIFY(QFile::copy(copy, kSettingsFile));
        QFile filler(xdg + "/filler");
        // Unbuffered, so running out of space shows at the write itself and ends the loop; a
        // buffered file would report it only on a later flush.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        // On 4096-byte pages the 64 KB are 16 pages, of which the small settings file needs one,
        // so the loop ends after about 15 blocks.
        while (filler.write(block) == block.size()) {
        }
        filler.close();
    }
    const Result result = runInstaller(arguments);
    // Read before the cover is taken away: this is what the installer left in the store it saw.
    // The second comparison below reads the store underneath.
    const QByteArray after = TestUtil::readFile(kSettingsFile);
    ::umount2("/etc/xdg", MNT_DETACH);

    const QString out = QString::fromUtf8(result.out);
    QVERIFY2(out.endsWith(output), qPrintable(out));
    // The newline in the second text matters: a successful login prints "com sucesso..." and is
    // allowed, while the closing success message ends in "com sucesso." and a line break.
    QVERIFY(!out.contains("Registro atualizado.") && !out.contains("com sucesso.\n"));
    QCOMPARE(result.code, 1);
    // Two errors are expected because the version record is attempted before the command itself
    // and fails on the same store.
    QCOMPARE(TestUtil::logEntries(kErrorLog, "Install Tavik"),
             QStringList({"[Error] Falha ao gravar a versão do instalador no registro \"" +
                              kSettingsFile + "\".",
                          "[Error] " + error}));
    // The settings stay as they were; an install that stored nothing goes no further.
    QCOMPARE(after, settings);
    QCOMPARE(TestUtil::readFile(kSettingsFile), settings);
    if (arguments.first().startsWith("-host=")) {
        QVERIFY(!QFileInfo::exists(kMainFolder + "getConfig.json"));
        QCOMPARE(initCalls(), QStringList());
    }
}

// ----- Configure

void TestInstaller::writeConfigureSettings()
{
    // Recognisable old values that the tests can find unchanged or replaced. The main folder is
    // set as well, so the installer works on the folder the tests watch. A failed check here
    // returns only from this helper, and the calling test runs on although it is marked as failed.
    QVERIFY(TestUtil::setAgentSetting("applicationUrl", "old.example"));
    QVERIFY(TestUtil::setAgentSetting("usuario", "old user"));
    QVERIFY(TestUtil::setAgentSetting("password", "old password"));
    QVERIFY(TestUtil::setAgentSetting("mainFolder", kMainFolder));
}

void TestInstaller::configure_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("logged");
    // The three connection settings afterwards.
    QTest::addColumn<QStringList>("settings");

    const QString updated = QStringLiteral("\nRegistro atualizado.\n\n");
    // The address is stored exactly as typed, with scheme and final slash, unlike an install,
    // which stores the bare address.
    QTest::newRow("host") << QStringList{"-configure", "-host=https://novo.example:8443/"}
                          << "Url alterada para \"https://novo.example:8443/\"\n" + updated
                          << QStringList{"[Info] Host alterado para https://novo.example:8443/"}
                          << QStringList{"https://novo.example:8443/", "old user", "old password"};
    QTest::newRow("user") << QStringList{"-user=maria silva", "-configure"}
                          << "Usuário alterado para \"maria silva\"\n" + updated
                          << QStringList{"[Info] Usuário alterado para maria silva"}
                          << QStringList{"old.example", "maria silva", "old password"};
    QTest::newRow("empty user") << QStringList{"-configure", "-user="}
                                << "Usuário alterado para \"\"\n" + updated
                                << QStringList{"[Info] Usuário alterado para "}
                                << QStringList{"old.example", "", "old password"};
    QTest::newRow("password") << QStringList{"-configure", "-pass=" + kPassword}
                              << "Senha alterada.\n" + updated
                              << QStringList{"[Info] Senha alterada."}
                              << QStringList{"old.example", "old user", kPassword};
    // The arguments come in the order password, user, host, but the changes are reported in the
    // fixed order host, user, password.
    QTest::newRow("all three")
        << QStringList{"-pass=" + kPassword, "-user=u", "-host=h", "-configure"}
        << "Url alterada para \"h\"\nUsuário alterado para \"u\"\nSenha alterada.\n" + updated
        << QStringList{"[Info] Host alterado para h", "[Info] Usuário alterado para u",
                       "[Info] Senha alterada."}
        << QStringList{"h", "u", kPassword};
    QTest::newRow("password holding =")
        << QStringList{"-configure", "-pass=" + kPassword + "=="} << "Senha alterada.\n" + updated
        << QStringList{"[Info] Senha alterada."}
        << QStringList{"old.example", "old user", kPassword + "=="};
    // Nothing to change is not an error: no output, no "Registro atualizado." and code 0, with
    // only the opening line in the log.
    QTest::newRow("only foreign keys")
        << QStringList{"-configure", "-port=8080"} << QString() << QStringList()
        << QStringList{"old.example", "old user", "old password"};
}

void TestInstaller::configure()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, settings);
    writeConfigureSettings();

    const Result result = runInstaller(arguments);
    QCOMPARE(QString::fromUtf8(result.out), output);
    QCOMPARE(result.code, 0);
    QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"),
             QStringList{"[Info] Configuração do agente."} + logged);
    // All three connection settings are compared in every row, so a change to one that disturbs
    // another is noticed.
    QCOMPARE(QStringList({setting("applicationUrl"), setting("usuario"), setting("password")}),
             settings);
    QCOMPARE(setting("mainFolder"), kMainFolder);
    // contains compares whole arguments, so the row whose password ends in "==" also leaves here;
    // its exact value was compared above.
    if (!arguments.contains("-pass=" + kPassword))
        return;
    // The password is in the settings file, owner-only, and nowhere else.
    QCOMPARE(modeOf(kSettingsFile) & 0777, mode_t(0600));
    QVERIFY(!everythingWritten(result).contains(kPassword));
}

// ----- Uninstall

void TestInstaller::uninstallWithRealProcesses()
{
    // The agent service stand-in shrugs off the terminate signal, so only the kill by id ends it;
    // the collector stand-in ends at the terminate signal. The third process merely carries the
    // name in its command line.
    // Both run from the main folder, as the agent's own programs do (copies of sleep, the
    // service's ignoring the terminate signal it inherits); their files are replaced below.
    // Namesakes of another folder are none of the agent's and stay.
    const QString bin = m_root->filePath("bin");
    // Copies of sleep in both folders give processes of equal name that differ only in the folder
    // they run from.
    for (const QString &folder : {bin, kMainFolder}) {
        QVERIFY(QDir().mkpath(folder));
        for (const char *name : {"tavik-service", "nuvelto"}) {
            QFile::remove(folder + "/" + name);
            QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), folder + "/" + name));
        }
    }
    // The process is listed for cleanup before it is started, so it is collected even if the start
    // fails; the caller then gets a null pointer and the check below stops the test.
    auto start = [this](const QString &program, const QStringList &arguments) {
        auto *process = new QProcess;
        m_standIns << process;
        process->start(program, arguments);
        return process->waitForStarted(5000) ? process : nullptr;
    };
    // With sh -c the word after the script becomes $0, here the path of the service copy. exec
    // replaces the shell and keeps its process id, and an ignored signal stays ignored across
    // exec, so the running copy of sleep does not react to SIGTERM.
    QProcess *service =
        start("/bin/sh", {"-c", "trap '' TERM; exec \"$0\" 300", kMainFolder + "/tavik-service"});
    QProcess *collector = start(kMainFolder + "/nuvelto", {"300"});
    // The second command keeps bash running beside its sleep, so the name tavik-service stays in a
    // live command line. A search through command lines would hit this process by mistake.
    QProcess *editor = start("/bin/bash", {"-c", "sleep 300; echo tavik-service"});
    QProcess *namesake = start(bin + "/tavik-service", {"300"});
    QProcess *otherCollector = start(bin + "/nuvelto", {"300"});
    QVERIFY(service && collector && editor && namesake && otherCollector);
    // A started process is at first still the shell; the service's name appears with the exec, so
    // this is waited for. A count of exactly 1 also shows that the namesake from the other folder
    // is not found.
    QVERIFY(
        waitUntil([]() { return CTavik::findProcIds("tavik-service", kMainFolder).size() == 1; }));
    const qint64 servicePid = service->processId();
    // Linux refuses to write to the file of a running program. Removing the name first lets the
    // loop below create new files there while the old ones run on, so uninstall has to find
    // processes whose program file is already deleted.
    for (const char *name : {"tavik-service", "nuvelto"})
        QVERIFY(QFile::remove(kMainFolder + "/" + name));

    // What stays and what goes, with links that point out of the main folder.
    writeConfigureSettings();
    const QDir main(kMainFolder);
    const QString outside = m_root->filePath("outside");
    QVERIFY(QDir().mkpath(outside + "/folder"));
    QVERIFY(TestUtil::writeFile(outside + "/file", "keep"));
    QVERIFY(TestUtil::writeFile(outside + "/folder/inner", "keep"));
    for (const char *folder : {"bin", "Logs", "OldLogs", "temp/sub", "lixo/sub"})
        QVERIFY(main.mkpath(folder));
    // In the order of the name-sorted listing that is compared at the end, capitals before small
    // letters.
    const QStringList kept{"Logs",          "OldLogs",           "bin",
                           "install-tavik", "install-tavik.old", "tavik.log.1"};
    const QStringList deleted{".hidden",       "coleta.json", "coletaDiff.json", "getConfig.json",
                              "lshwJson.json", "nuvelto",     "tavik-service",   "mapatavik"};
    // Some of the kept names are folders made above, and these are skipped.
    for (const QString &name : kept + deleted) {
        if (!QFileInfo(main.filePath(name)).isDir())
            QVERIFY(makeExecutable(main.filePath(name), name.toUtf8()));
    }
    QVERIFY(TestUtil::writeFile(main.filePath("temp/sub/x"), "x"));
    QVERIFY(QFile::link(outside + "/file", main.filePath("file-link")));
    // Uninstall has to remove the link and not walk through it: the file "inner" behind it is
    // checked at the end. The link inside lixo/sub tests the same at a deeper level.
    QVERIFY(QFile::link(outside + "/folder", main.filePath("folder-link")));
    QVERIFY(QFile::link(outside + "/nothing", main.filePath("dangling-link")));
    QVERIFY(QFile::link(outside + "/folder", main.filePath("lixo/sub/inner-link")));

    const Result result = runInstaller({"-uninstall"});
    QCOMPARE(QString::fromUtf8(result.out), QStringLiteral("Parando serviço...tavik3 stop: done.\n"
                                                           "\nTavik desinstalado com sucesso.\n"));
    QCOMPARE(result.code, 0);
    // The only thing on the error output is the id of the one process ended by SIGKILL, in quotes.
    QCOMPARE(QString::fromUtf8(result.err).trimmed(), QStringLiteral("\"%1\"").arg(servicePid));
    QCOMPARE(initCalls(), QStringList{"stop"});
    QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"),
             QStringList({"[Info] Desinstalando tavik!", "[Info] Tavik-service interrompido."}));

    auto ended = [](QProcess *process) {
        return waitUntil([process]() { return process->state() == QProcess::NotRunning; });
    };
    QVERIFY(ended(service));
    // CrashExit means ended by a signal; as this process ignores SIGTERM, the ordinary request
    // cannot have been what ended it.
    QCOMPARE(service->exitStatus(), QProcess::CrashExit);
    QVERIFY(ended(collector));
    // Gives this process time to learn of an end that came late, so that the three states below
    // are not merely out of date.
    QTest::qWait(200);
    QCOMPARE(editor->state(), QProcess::Running);
    QCOMPARE(namesake->state(), QProcess::Running);
    QCOMPARE(otherCollector->state(), QProcess::Running);

    QCOMPARE(settingsKeys(), QStringList());
    // QDir::System makes the listing include broken links; without it a dangling link left behind
    // would go unnoticed.
    QCOMPARE(main.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDir::Name),
             kept);
    QCOMPARE(TestUtil::readFile(outside + "/file"), QByteArray("keep"));
    QCOMPARE(TestUtil::readFile(outside + "/folder/inner"), QByteArray("keep"));
}

// ----- Update from the drop folder

void TestInstaller::updateFromDropFolder()
{
    const QDir main(kMainFolder);
    QVERIFY(main.mkpath("temp"));
    // Sizes fix the order. A hidden agent service copy without an old copy, an unknown new
    // module, a tampered collector, the installer's own file, the agent service itself and an
    // unlisted watchdog with an old copy.
    struct Entry
    {
        // A file to drop into temp: listed puts it into the module list, tampered lists a hash
        // that does not match, and oldCopy places an earlier version in the main folder.
        QString name;
        int size;
        bool listed;
        bool tampered;
        bool oldCopy;
    };
    // The sizes ascend from 10 to 60, and the files are handled in that order, which the expected
    // log follows line by line.
    const QList<Entry> entries = {
        {"install-tavik", 10, false, false, true},   {"novo-modulo", 20, false, false, false},
        {".tavik-service", 30, false, false, false}, {"nuvelto", 40, true, true, true},
        {"tavik-service", 50, true, false, true},    {"pevrin", 60, false, false, true}};
    QJsonArray modules;
    for (const Entry &entry : entries) {
        // The content is the second letter of the name repeated: tavik-service becomes 50 letters
        // a, pevrin 60 letters e. The final comparison can thus tell a new file from an old one,
        // whose content starts with "old ".
        const QByteArray bytes(entry.size, entry.name.at(1).toLatin1());
        QVERIFY(makeExecutable(main.filePath("temp/" + entry.name), bytes));
        if (entry.oldCopy)
            QVERIFY(makeExecutable(main.filePath(entry.name), "old " + entry.name.toUtf8()));
        if (entry.listed)
            modules.append(QJsonObject{{"nome", entry.name},
                                       {"hash", md5(entry.tampered ? bytes + "x" : bytes)}});
    }
    // Not taken: no execute permission, and a link.
    QVERIFY(TestUtil::writeFile(main.filePath("temp/notes"), "n"));
    QVERIFY(QFile::link(main.filePath("temp/pevrin"), main.filePath("temp/link")));
    QVERIFY(CTavik::setJsonToFile(
        QJsonObject{{"agentcomputer", QJsonObject{{"modulos", QJsonObject{{"tavik", modules}}}}}},
        kMainFolder + "getConfig.json", true));

    const Result result = runInstaller({"-updateService"});
    QCOMPARE(result.out, QByteArray());
    // A tampered file is refused: the update did not do all it says.
    QCOMPARE(result.code, 1);
    // The double slash comes from the main folder's own slash followed by "/temp/", and the log
    // shows the path that way.
    const QString temp = QStringLiteral("/usr/share/tavik//temp/");
    auto found = [&temp](const QString &name) {
        return "[Info] Módulo \"" + temp + name + "\" encontrado para atualização.";
    };
    // Read by size: the installer's own file is not mentioned; novo-modulo and .tavik-service are
    // found but have no old copy to replace, though the latter still stops the service; nuvelto
    // fails its hash and goes to the error log; tavik-service and pevrin replace their old copies.
    // The service is started once, at the end.
    QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"),
             QStringList({"[Info] Atualizando tavik!",
                          "[Info] Verificando a existência de módulos na pasta temporária.",
                          found("novo-modulo"), found(".tavik-service"),
                          "[Info] Parando serviço para atualização.", found("nuvelto"),
                          found("tavik-service"), "[Info] Parando serviço para atualização.",
                          "[Info] Excluindo versão antiga de tavik-service",
                          "[Info] Copiando arquivo para " + kMainFolder, found("pevrin"),
                          "[Info] Excluindo versão antiga de pevrin",
                          "[Info] Copiando arquivo para " + kMainFolder,
                          "[Info] Iniciando o serviço tavik."}));
    QCOMPARE(TestUtil::logEntries(kErrorLog, "Install Tavik").size(), 1);
    QVERIFY(TestUtil::logEntries(kErrorLog, "Install Tavik").first().contains("nuvelto"));
    QCOMPARE(initCalls(), QStringList({"stop", "stop", "start"}));

    // nuvelto is here with its old content and is missing from temp below: a refused file is
    // removed from the drop folder while the installed one stays.
    QCOMPARE(
        main.entryList({"*"}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
        QStringList({"getConfig.json", "install-tavik", "nuvelto", "pevrin", "tavik-service"}));
    QCOMPARE(TestUtil::readFile(main.filePath("tavik-service")), QByteArray(50, 'a'));
    QCOMPARE(TestUtil::readFile(main.filePath("pevrin")), QByteArray(60, 'e'));
    QVERIFY(QFileInfo(main.filePath("pevrin")).isExecutable());
    QCOMPARE(TestUtil::readFile(main.filePath("nuvelto")), QByteArray("old nuvelto"));
    QCOMPARE(TestUtil::readFile(main.filePath("install-tavik")), QByteArray("old install-tavik"));
    // The entry "link" points to temp/pevrin, which has been moved away, so it is broken by now
    // and is listed thanks to QDir::System.
    QCOMPARE(QDir(main.filePath("temp"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDir::Name),
             QStringList({".tavik-service", "install-tavik", "link", "notes", "novo-modulo"}));
}

void TestInstaller::updateWithNothingToDo_data()
{
    QTest::addColumn<bool>("withFolder");
    QTest::newRow("no drop folder") << false;
    QTest::newRow("only the installer") << true;
}

// Without a drop folder, or with nothing but the installer's own file in it, the update succeeds,
// leaves the service alone and does not touch that file.
void TestInstaller::updateWithNothingToDo()
{
    QFETCH(bool, withFolder);
    if (withFolder) {
        QVERIFY(QDir().mkpath(kMainFolder + "temp"));
        QVERIFY(makeExecutable(kMainFolder + "temp/install-tavik", "new"));
    }
    const Result result = runInstaller({"-updateService"});
    QCOMPARE(result.code, 0);
    QCOMPARE(TestUtil::logEntries(kInfoLog, "Install Tavik"),
             QStringList({"[Info] Atualizando tavik!",
                          "[Info] Verificando a existência de módulos na pasta temporária."}));
    QCOMPARE(initCalls(), QStringList());
    QCOMPARE(QFileInfo::exists(kMainFolder + "temp/install-tavik"), withFolder);
}

// ----- The forced-collection listener

void TestInstaller::listenerAnswer_data()
{
    // The request's text makes no difference to the answer: all three rows, even a client that
    // sends nothing, get the same reply and one signal.
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("request") << QByteArray("Coletar");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("anything") << QByteArray("outra coisa");
}

void TestInstaller::listenerAnswer()
{
    QFETCH(QByteArray, request);
    // The listener writes its log below this folder, so each test reads a log of its own, apart
    // from the installer's.
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    SocketListener listener(base.path());
    QVERIFY(listener.isListening());
    // Only its own user (root) may reach the socket.
    QCOMPARE(modeOf(kSocket), mode_t(S_IFSOCK | 0600));
    // Set up before the client connects, as a spy misses signals sent before it exists.
    QSignalSpy spy(&listener, &SocketListener::forcaColeta);

    QLocalSocket client;
    // Client and listener share this thread. The connection succeeds because the kernel queues it;
    // the listener accepts it only when waitUntil runs the event loop.
    client.connectToServer(kSocket);
    QVERIFY(client.waitForConnected(3000));
    if (!request.isEmpty()) {
        client.write(request);
        QVERIFY(client.waitForBytesWritten(3000));
    }
    QByteArray answer;
    // Collects the reply piece by piece until the listener closes the connection, so the end of
    // the answer is the disconnect and not a fixed length.
    QVERIFY(waitUntil([&]() {
        answer += client.readAll();
        return client.state() == QLocalSocket::UnconnectedState;
    }));
    answer += client.readAll();
    QCOMPARE(answer,
             QStringLiteral("Pedido para coleta forçada recebido com sucesso.\n\n").toUtf8());
    // A count in bytes: the text has 50 characters, its two newlines included, and the ç takes two
    // bytes in UTF-8.
    QCOMPARE(answer.size(), 51);
    QCOMPARE(spy.count(), 1);
    const QStringList logged =
        TestUtil::logEntries(base.path() + "/Logs/tavik.log", "Tavik Daemon (Socket Listener)");
    QCOMPARE(logged.size(), 1);
    // Both forms are accepted because the listener may log the request before its bytes have
    // arrived; the text after the colon is then empty.
    QVERIFY2(logged.first() == "[Info] Pedido para coleta forçada recebido: " ||
                 logged.first() ==
                     "[Info] Pedido para coleta forçada recebido: " + QString::fromUtf8(request),
             qPrintable(logged.first()));
}

void TestInstaller::forcedRequestFromInstaller()
{
    // The base folder is declared outside the inner block, so it outlives the listener that logs
    // into it. The block ends the listener, and the socket file has to vanish with it.
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    {
        SocketListener listener(base.path());
        QVERIFY(listener.isListening());
        QSignalSpy spy(&listener, &SocketListener::forcaColeta);
        const Result result = runInstaller({"-forcaColeta"});
        QCOMPARE(result.code, 0);
        QCOMPARE(result.out, QByteArray());
        QVERIFY(waitUntil([&spy]() { return spy.count() >= 1; }));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(
            TestUtil::logEntries(kInfoLog, "Install Tavik"),
            QStringList({"[Info] Forçando coleta!", "[Info] Sinal para forçar coleta enviado."}));
        const QStringList logged =
            TestUtil::logEntries(base.path() + "/Logs/tavik.log", "Tavik Daemon (Socket Listener)");
        QVERIFY2(logged == QStringList{"[Info] Pedido para coleta forçada recebido: Coletar"} ||
                     logged == QStringList{"[Info] Pedido para coleta forçada recebido: "},
                 qPrintable(logged.join('\n')));
    }
    // Gone with its listener.
    QVERIFY(!QFileInfo::exists(kSocket));
}

void TestInstaller::burstOfRequests()
{
    // Every connection of a burst is served and signalled; the main loop merges the signals.
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    SocketListener listener(base.path());
    QSignalSpy spy(&listener, &SocketListener::forcaColeta);
    QList<QProcess *> clients;
    for (int i = 0; i < 4; ++i) {
        // Owned by the test object, so a check that fails before the delete below does not leak
        // the process.
        auto *process = new QProcess(this);
        process->start(kInstaller, {"-forcaColeta"});
        clients << process;
    }
    // All four have to end by themselves, and they can do so only while this wait keeps the
    // listener's event loop running.
    QVERIFY(waitUntil([&clients]() {
        for (QProcess *process : clients) {
            if (process->state() != QProcess::NotRunning)
                return false;
        }
        return true;
    }));
    for (QProcess *process : clients) {
        QCOMPARE(process->exitCode(), 0);
        delete process;
    }
    QCOMPARE(spy.count(), 4);
}

void TestInstaller::noListener()
{
    // init has removed the socket file, so there is nothing to connect to, and the command reports
    // that with code 1 instead of waiting.
    const Result result = runInstaller({"-forcaColeta"});
    QCOMPARE(result.code, 1);
    QCOMPARE(TestUtil::logEntries(kErrorLog, "Install Tavik"),
             QStringList{"[Error] Não foi possível conectar ao server."});
}

void TestInstaller::secondListenerRefused()
{
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    SocketListener first(base.path());
    QVERIFY(first.isListening());
    QTemporaryDir secondBase(m_root->filePath("listener-XXXXXX"));
    {
        // Lives in a block of its own, so its destructor has run before the first listener is
        // tried again. Removing the shared socket file there would cut off the first one.
        SocketListener second(secondBase.path());
        QVERIFY(!second.isListening());
        QCOMPARE(TestUtil::logEntries(secondBase.path() + "/Logs/tavik_error.log",
                                      "Tavik Daemon (Socket Listener)"),
                 QStringList{"[Error] Erro ao iniciar escuta de socket."});
    }
    // The refused one took nothing from the first, not even at its end.
    QSignalSpy spy(&first, &SocketListener::forcaColeta);
    QCOMPARE(runInstaller({"-forcaColeta"}).code, 0);
    QVERIFY(waitUntil([&spy]() { return spy.count() == 1; }));
}

void TestInstaller::nameHeldByAnotherUser_data()
{
    QTest::addColumn<QString>("kind");
    // The three kinds differ in what a connection to the squatted name would meet: a live
    // listener, a bound socket that refuses, or no socket at all.
    QTest::newRow("listening socket") << "listen";
    QTest::newRow("socket nobody listens on") << "socket";
    QTest::newRow("file") << "file";
}

void TestInstaller::nameHeldByAnotherUser()
{
    // Another user takes the name first in the temporary folder, where every user may write,
    // and root's shell names a temporary folder of its own: neither concerns the forced
    // collection, whose socket lies in the runtime folder.
    QFETCH(QString, kind);
    const QString squatted = QStringLiteral("/tmp/TavikDaemon");
    // Takes the name, reports "ready" and then holds it until its input is closed. The listening
    // kind finally tries a non-blocking accept: a waiting connection gives "reached", an empty
    // queue "untouched".
    const QString script = QStringLiteral("import socket, sys\n"
                                          "kind, path = sys.argv[1], sys.argv[2]\n"
                                          "if kind == 'file':\n"
                                          "    open(path, 'x').close()\n"
                                          "else:\n"
                                          "    s = socket.socket(socket.AF_UNIX)\n"
                                          "    s.bind(path)\n"
                                          "    if kind == 'listen':\n"
                                          "        s.listen(5)\n"
                                          "print('ready', flush=True)\n"
                                          "sys.stdin.read()\n"
                                          "if kind == 'listen':\n"
                                          "    s.setblocking(False)\n"
                                          "    try:\n"
                                          "        s.accept(); print('reached', flush=True)\n"
                                          "    except BlockingIOError:\n"
                                          "        print('untouched', flush=True)\n");
    auto *planter = new QProcess;
    m_standIns << planter;
    // Gives up root for user and group 65534 and drops all further groups, so the file really
    // belongs to another user; the owner is checked below.
    planter->start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", script, kind, squatted});
    // The line may come in more than one write (an unbuffered Python writes its end apart).
    QVERIFY(waitUntil([planter]() { return planter->canReadLine(); }));
    QCOMPARE(planter->readLine(), QByteArray("ready\n"));
    struct stat before;
    QCOMPARE(::lstat(QFile::encodeName(squatted).constData(), &before), 0);
    QCOMPARE(before.st_uid, uid_t(65534));

    const QString ownTemp = m_root->filePath("root-tmp");
    QVERIFY(QDir().mkpath(ownTemp));
    const QByteArray savedTemp = qgetenv("TMPDIR");
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    {
        SocketListener listener(base.path());
        QVERIFY(listener.isListening());
        QSignalSpy spy(&listener, &SocketListener::forcaColeta);
        // Set after the listener was created, so the two ends have different temporary folders:
        // the installer inherits this value. They still have to meet, which shows that the
        // socket's path does not depend on it.
        qputenv("TMPDIR", QFile::encodeName(ownTemp));
        const Result result = runInstaller({"-forcaColeta"});
        // Put back before the checks, since a failing one returns at once and later tests would
        // inherit the changed folder.
        qputenv("TMPDIR", savedTemp);
        QCOMPARE(result.code, 0);
        QVERIFY(waitUntil([&spy]() { return spy.count() == 1; }));
        QCOMPARE(TestUtil::logEntries(kErrorLog, "Install Tavik"), QStringList());
    }
    QVERIFY(!QFileInfo::exists(base.path() + "/Logs/tavik_error.log"));
    struct stat after;
    QCOMPARE(::lstat(QFile::encodeName(squatted).constData(), &after), 0);
    // The same inode shows that the other user's file was neither replaced nor made anew.
    QCOMPARE(after.st_ino, before.st_ino);
    QVERIFY(QDir(ownTemp).isEmpty());
    // Ends the script's read of its input, after which it reports whether anyone had connected.
    planter->closeWriteChannel();
    QVERIFY(planter->waitForFinished(10000));
    if (kind == "listen")
        QCOMPARE(planter->readAllStandardOutput(), QByteArray("untouched\n"));
    // init does not clear this name, and the next row's script could not take it while it exists.
    QFile::remove(squatted);
}

void TestInstaller::runtimeFolderOfAnotherUser()
{
    // A runtime folder that someone but root could write to is used by neither end.
    QVERIFY(QDir().mkpath("/run/tavik"));
    QCOMPARE(::chown("/run/tavik", 65534, 65534), 0);
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    {
        SocketListener listener(base.path());
        QVERIFY(!listener.isListening());
        QCOMPARE(TestUtil::logEntries(base.path() + "/Logs/tavik_error.log",
                                      "Tavik Daemon (Socket Listener)"),
                 QStringList{"[Error] Erro ao iniciar escuta de socket."});
        // The installer's side is tried as well, and it fails like a run without a listener.
        QCOMPARE(runInstaller({"-forcaColeta"}).code, 1);
        QCOMPARE(TestUtil::logEntries(kErrorLog, "Install Tavik"),
                 QStringList{"[Error] Não foi possível conectar ao server."});
    }
    // Nothing was created in the folder before it was refused.
    QVERIFY(QDir("/run/tavik").isEmpty());
    // The folder outlasts this test, as init removes just the socket in it, so the listeners of
    // later tests need it back in root's hands.
    QCOMPARE(::chown("/run/tavik", 0, 0), 0);
}

void TestInstaller::staleSocketTakenOver()
{
    // A socket of root's own that nobody listens on any more (a listener that did not end
    // cleanly) is taken over.
    QVERIFY(QDir().mkpath("/run/tavik"));
    // Closing a Unix socket does not remove its file, so once this short script has ended the name
    // is there without anyone behind it.
    QProcess stale;
    stale.start("/usr/bin/python3",
                {"-c",
                 "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n",
                 kSocket});
    QVERIFY(stale.waitForFinished(10000));
    QCOMPARE(modeOf(kSocket) & S_IFMT, mode_t(S_IFSOCK));
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    SocketListener listener(base.path());
    QVERIFY(listener.isListening());
    // The mode proves that the listener put its own socket there, with its own permissions, rather
    // than keeping what the script left.
    QCOMPARE(modeOf(kSocket), mode_t(S_IFSOCK | 0600));
    QSignalSpy spy(&listener, &SocketListener::forcaColeta);
    QCOMPARE(runInstaller({"-forcaColeta"}).code, 0);
    QVERIFY(waitUntil([&spy]() { return spy.count() == 1; }));
}

void TestInstaller::otherUsersCannotReach()
{
    QTemporaryDir base(m_root->filePath("listener-XXXXXX"));
    SocketListener listener(base.path());
    QVERIFY(listener.isListening());
    QSignalSpy spy(&listener, &SocketListener::forcaColeta);
    QProcess client;
    // The client runs as user 65534 and prints the error number, so the reason for the refusal can
    // be checked, not just the failure.
    client.start("setpriv",
                 {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                  "import socket, sys\n"
                  "s = socket.socket(socket.AF_UNIX)\n"
                  "try:\n"
                  "    s.connect(sys.argv[1]); s.sendall(b'Coletar'); print('connected')\n"
                  "except OSError as e:\n"
                  "    print('refused', e.errno)\n",
                  kSocket});
    QVERIFY(waitUntil([&client]() { return client.state() == QProcess::NotRunning; }));
    // 13 is EACCES: the permissions stopped the client. A missing socket would give 2 and one that
    // nobody listens on 111, and either would show a different fault in the setup.
    QCOMPARE(client.readAllStandardOutput(), QByteArray("refused 13\n"));
    // Lets the event loop deliver a connection that did get through, so that the count of 0 means
    // something.
    QTest::qWait(100);
    QCOMPARE(spy.count(), 0);
}

int main(int argc, char **argv)
{
    // Squatters plant their names in the temporary folder every user may write to: the
    // namespace's /tmp.
    ::unsetenv("TMPDIR");
    // Private propagation keeps the mounts from spreading to the machine. A new process namespace
    // applies to children only, hence the fork, and /proc has to be mounted anew to show that
    // namespace's processes. If the namespaces cannot be entered the program ends with 1 and runs
    // no test.
    if (!TestNamespaces::reexecInside(
            argc, argv, kNamespaceMark,
            {"--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc", "--net"}))
        return 1;
    // Created after the re-execution, and needed by the event loop that processes, sockets and
    // timers in the tests rely on.
    QCoreApplication app(argc, argv);
    TestInstaller test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_installer.moc"
