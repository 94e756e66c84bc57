// The module checker against real HTTP and FTP download servers on 127.0.0.1: which modules it
// downloads, where to, what it verifies, and what it logs.
#include "checkmodules.h"
#include "ctavik.h"
#include "testmodules.h"
#include "testservers.h"
#include "testutil.h"

#include "tavik_comm.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace TestModules;

namespace {

const QString kFtpUser = QStringLiteral("modulos");
const QString kFtpPass = QStringLiteral("S3nh@:ftp");
// Markers of the table: the file the server has for the module, and a folder in a file's place.
const QByteArray kServed = "<served>";
const QByteArray kFolder = "<folder>";
const QByteArray kOld = "#!/bin/sh\necho old\n";

QByteArray fixture(const QString &name)
{
    return TestUtil::readFile(QStringLiteral(TAVIK_FIXTURES_DIR "/modules/") + name);
}

} // namespace

class TestCheckModules : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void oneModule_data();
    void oneModule();
    void refusedNames_data();
    void refusedNames();
    void namesInOrderAndFailuresDoNotStop();
    void duplicateNamesTakeTheLaterHash();
    void withoutModules_data();
    void withoutModules();
    void downloadMethodFaults_data();
    void downloadMethodFaults();
    void downloadAddressPasswordNotLogged_data();
    void downloadAddressPasswordNotLogged();
    void boundedDownloads_data();
    void boundedDownloads();
    void leftoversRemoved_data();
    void leftoversRemoved();
    void killedDownloadLeavesNothing();

private:
    QString main() const { return m_main->path(); }
    QStringList infoLines() const { return logTexts(main() + "/Logs/tavik.log", "CheckModules"); }
    QStringList errorLines() const
    {
        return logTexts(main() + "/Logs/tavik_error.log", "CheckModules");
    }
    QJsonObject method(const QString &scheme) const
    {
        return scheme == "ftp" ? downloadMethod("ftp", "ftp://" + m_ftp.address(), "modulos",
                                                kFtpUser, kFtpPass)
                               : downloadMethod("http", m_http.address(), "modulos/");
    }
    bool writeConfig(const QJsonArray &modules, const QJsonObject &downloads)
    {
        return CTavik::setJsonToFile(config(modules, downloads), main() + "/getConfig.json", true);
    }
    bool place(const QString &path, const QByteArray &what, const QByteArray &served)
    {
        if (what.isNull())
            return true;
        if (what == kFolder)
            return QDir().mkpath(path + "/inside");
        return writeProgram(path, what == kServed ? served : what);
    }
    int downloads() const { return m_http.requests().size(); }
    // Hidden entries of the main folder and the drop folder: what a transfer may leave.
    QStringList hiddenLeft() const
    {
        QStringList left;
        for (const QString &folder : {main(), main() + "/temp"}) {
            const QStringList names = entryNames(folder);
            for (const QString &name : names) {
                if (name.startsWith('.'))
                    left << folder + "/" + name;
            }
        }
        return left;
    }

    QTemporaryDir m_root;
    TestDownloadServer m_http;
    TestDownloadServer m_ftp;
    QScopedPointer<QTemporaryDir> m_main;
};

void TestCheckModules::initTestCase()
{
    ::umask(022);
    QVERIFY(m_root.isValid());
    QVERIFY(QDir(m_root.path()).mkpath("modulos"));
    for (const char *name : {"nuvelto", "mapatavik", "pevrin", "um-byte"})
        QVERIFY(TestUtil::writeFile(m_root.filePath("modulos/") + name, fixture(name)));
    QVERIFY2(m_http.startHttp(m_root.path()), qPrintable(m_http.errorString()));
    QVERIFY2(m_ftp.startFtp(m_root.path(), kFtpUser, kFtpPass), qPrintable(m_ftp.errorString()));
}

void TestCheckModules::init()
{
    m_main.reset(new QTemporaryDir);
    QVERIFY(m_main->isValid());
}

void TestCheckModules::oneModule_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("name");
    // "served": the MD5 of the server's file; "other": another MD5; null: no "hash".
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QByteArray>("drop");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("info");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QByteArray>("currentAfter");
    QTest::addColumn<QByteArray>("dropAfter");
    QTest::addColumn<bool>("downloaded");

    const QString update = "Atualização de nuvelto necessária.";
    const QString intoMain = "Baixando em: %M/";
    const QString intoTemp = "Baixando em: %M/temp/";
    const QString done = "nuvelto baixado com sucesso!";
    const QByteArray none;

    QTest::newRow("in order") << "http"
                              << "nuvelto"
                              << "served" << kServed << none << true << QStringList()
                              << QStringList() << kServed << none << false;
    QTest::newRow("new module into the main folder")
        << "http"
        << "nuvelto"
        << "served" << none << none << true << QStringList({update, intoMain, done})
        << QStringList() << kServed << none << true;
    QTest::newRow("changed module into temp")
        << "http"
        << "nuvelto"
        << "served" << kOld << none << true << QStringList({update, intoTemp, done})
        << QStringList() << kOld << kServed << true;
    QTest::newRow("new module over ftp")
        << "ftp"
        << "nuvelto"
        << "served" << none << none << true << QStringList({update, intoMain, done})
        << QStringList() << kServed << none << false;
    QTest::newRow("changed module over ftp")
        << "ftp"
        << "nuvelto"
        << "served" << kOld << none << true << QStringList({update, intoTemp, done})
        << QStringList() << kOld << kServed << false;
    QTest::newRow("verified drop copy waits")
        << "http"
        << "nuvelto"
        << "served" << kOld << kServed << true << QStringList({update, intoTemp}) << QStringList()
        << kOld << kServed << false;
    QTest::newRow("verified drop copy waits, no current copy")
        << "http"
        << "nuvelto"
        << "served" << none << kServed << true << QStringList({update, intoMain}) << QStringList()
        << none << kServed << false;
    QTest::newRow("stale drop copy downloaded again")
        << "http"
        << "nuvelto"
        << "served" << kOld << QByteArray("stale") << true << QStringList({update, intoTemp, done})
        << QStringList() << kOld << kServed << true;
    // The "#4" line joins the server and the path as they stand, with no "/" between them.
    QTest::newRow("one byte") << "http"
                              << "um-byte"
                              << "served" << none << none << false
                              << QStringList({"Atualização de um-byte necessária.", intoMain})
                              << QStringList(
                                     {"#4 Falha ao baixar um-byte(http://%Smodulos/um-byte)"})
                              << none << none << true;
    QTest::newRow("wrong md5, new module")
        << "http"
        << "nuvelto"
        << "other" << none << none << false << QStringList({update, intoMain})
        << QStringList({"#4 Falha ao baixar nuvelto(http://%Smodulos/nuvelto)"}) << none << none
        << true;
    QTest::newRow("wrong md5, changed module")
        << "ftp"
        << "nuvelto"
        << "other" << kOld << none << false << QStringList({update, intoTemp})
        << QStringList({"#4 Falha ao baixar nuvelto(ftp://ftp://%Smodulos/nuvelto)"}) << kOld
        << none << false;
    // The same file as on the server, but the list gives no hash: it can never be in order.
    QTest::newRow("no hash") << "http"
                             << "nuvelto" << QString() << kServed << none << false
                             << QStringList({update, intoTemp})
                             << QStringList(
                                    {"#4 Falha ao baixar nuvelto(http://%Smodulos/nuvelto)"})
                             << kServed << none << true;
    QTest::newRow("missing on the server")
        << "http"
        << "ausente"
        << "other" << none << none << false
        << QStringList({"Atualização de ausente necessária.", intoMain})
        << QStringList({"Ocorreu um erro ao tentar comunicação com : *",
                        "#5 Problemas durante o download de ausente"})
        << none << none << true;
    QTest::newRow("current copy unreadable")
        << "http"
        << "nuvelto"
        << "served" << kFolder << none << false << QStringList()
        << QStringList({"#2 Falha ao tentar recuperar hash do módulo atual"}) << kFolder << none
        << false;
    QTest::newRow("drop copy unreadable")
        << "http"
        << "nuvelto"
        << "served" << kOld << kFolder << false << QStringList({update, intoTemp})
        << QStringList({"#3 Falha ao tentar recuperar hash do módulo da pasta temporária."}) << kOld
        << kFolder << false;
}

void TestCheckModules::oneModule()
{
    QFETCH(QString, scheme);
    QFETCH(QString, name);
    QFETCH(QString, hash);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, drop);
    QFETCH(bool, result);
    QFETCH(QStringList, info);
    QFETCH(QStringList, errors);
    QFETCH(QByteArray, currentAfter);
    QFETCH(QByteArray, dropAfter);
    QFETCH(bool, downloaded);

    const QByteArray served = fixture(name);
    const QString expected = hash == "served"  ? md5Of(served)
                             : hash == "other" ? md5Of("something else")
                                               : hash;
    QVERIFY(writeConfig({module(name, expected)}, method(scheme)));
    QVERIFY(QDir().mkpath(main() + "/temp"));
    QVERIFY(place(main() + "/" + name, current, served));
    QVERIFY(place(main() + "/temp/" + name, drop, served));
    const int before = downloads();

    CheckModules checker(main(), "Tavik Daemon (Timer)");
    QCOMPARE(checker.start(), result);

    const QString server = scheme == "ftp" ? m_ftp.address() : m_http.address();
    info.replaceInStrings("%M", main());
    errors.replaceInStrings("%M", main()).replaceInStrings("%S", server);
    QVERIFY2(sameLines(infoLines(), info), qPrintable(infoLines().join('\n')));
    QVERIFY2(sameLines(errorLines(), errors), qPrintable(errorLines().join('\n')));
    if (info.isEmpty() && errors.isEmpty())
        QVERIFY(!QFileInfo::exists(main() + "/Logs"));
    if (scheme == "http")
        QCOMPARE(downloads() - before, downloaded ? 1 : 0);

    const struct
    {
        QString path;
        QByteArray content;
    } after[] = {{main() + "/" + name, currentAfter}, {main() + "/temp/" + name, dropAfter}};
    for (const auto &file : after) {
        if (file.content.isNull()) {
            QVERIFY2(!QFileInfo::exists(file.path), qPrintable(file.path));
        } else if (file.content == kFolder) {
            QVERIFY(QFileInfo(file.path + "/inside").isDir());
        } else {
            QCOMPARE(TestUtil::readFile(file.path),
                     file.content == kServed ? served : file.content);
            // A download is executable for its owner and for others.
            QVERIFY(QFileInfo(file.path).permissions().testFlag(QFileDevice::ExeOther));
        }
    }
    QCOMPARE(
        QDir(main() + "/temp").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        dropAfter.isNull() ? QStringList() : QStringList({name}));
    // Nothing of a transfer stays behind but a verified program.
    QCOMPARE(QDir(main())
                 .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                 .filter(".download"),
             QStringList());
}

void TestCheckModules::refusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent path") << "../nuvelto";
    QTest::newRow("subfolder") << "modulos/nuvelto";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("absolute") << "/tmp/nuvelto";
}

void TestCheckModules::refusedNames()
{
    QFETCH(QString, name);
    // The parent of the main folder stands for any place outside it.
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString folder = parent.path() + "/main";
    QVERIFY(QDir().mkpath(folder + "/modulos"));
    QVERIFY(CTavik::setJsonToFile(config({module(name, md5Of(fixture("nuvelto")))}, method("http")),
                                  folder + "/getConfig.json"));
    const int before = downloads();

    CheckModules checker(folder, QString());
    QVERIFY(!checker.start());
    QCOMPARE(logTexts(folder + "/Logs/tavik_error.log", "CheckModules"),
             QStringList({"Nome de módulo recusado: \"" + name + "\""}));
    QVERIFY(!QFileInfo::exists(folder + "/Logs/tavik.log"));
    QCOMPARE(downloads(), before);
    QVERIFY(!QFileInfo::exists(parent.path() + "/nuvelto"));
    QVERIFY(QDir(folder + "/modulos").isEmpty());
}

void TestCheckModules::namesInOrderAndFailuresDoNotStop()
{
    // List order is pevrin, ausente (not on the server), mapatavik, nuvelto; the check goes by
    // name and the failing module does not keep the later ones from being downloaded.
    QVERIFY(writeConfig({module("pevrin", md5Of(fixture("pevrin"))), module("ausente", "0"),
                         module("mapatavik", md5Of(fixture("mapatavik"))),
                         module("nuvelto", md5Of(fixture("nuvelto")))},
                        method("http")));
    CheckModules checker(main(), QString());
    QVERIFY(!checker.start());
    QStringList modules;
    for (const QString &line : infoLines()) {
        if (line.startsWith("Atualização de "))
            modules << line.section(' ', 2, 2);
    }
    QCOMPARE(modules, QStringList({"ausente", "mapatavik", "nuvelto", "pevrin"}));
    for (const char *name : {"mapatavik", "nuvelto", "pevrin"})
        QCOMPARE(TestUtil::readFile(main() + "/" + name), fixture(name));
    QVERIFY(errorLines().last().startsWith("#5 Problemas durante o download de ausente"));
    QCOMPARE(checker.getModules().keys(),
             QStringList({"ausente", "mapatavik", "nuvelto", "pevrin"}));
}

void TestCheckModules::duplicateNamesTakeTheLaterHash()
{
    QVERIFY(
        writeConfig({module("nuvelto", md5Of("old")), module("nuvelto", md5Of(fixture("nuvelto")))},
                    method("http")));
    const int before = downloads();
    CheckModules checker(main(), QString());
    QVERIFY(checker.start());
    QCOMPARE(infoLines(),
             QStringList({"Atualização de nuvelto necessária.", "Baixando em: " + main() + "/",
                          "nuvelto baixado com sucesso!"}));
    QCOMPARE(downloads() - before, 1);
    QCOMPARE(checker.getModules().value("nuvelto").toString(), md5Of(fixture("nuvelto")));
}

void TestCheckModules::withoutModules_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("no document") << QByteArray()
                                 << QStringList(
                                        {"Erro ao pegar informações do arquivo %M/getConfig.json"});
    QTest::newRow("not JSON") << QByteArray("{broken")
                              << QStringList(
                                     {"Erro ao pegar informações do arquivo %M/getConfig.json"});
    QTest::newRow("empty module list")
        << QByteArray(R"({"agentcomputer": {"modulos": {"tavik": []}}})") << QStringList();
}

void TestCheckModules::withoutModules()
{
    QFETCH(QByteArray, document);
    QFETCH(QStringList, errors);
    if (!document.isNull())
        QVERIFY(TestUtil::writeFile(main() + "/getConfig.json", document));
    CheckModules checker(main(), QString());
    // The drop folder is made by the checker itself.
    QVERIFY(QFileInfo(main() + "/temp").isDir());
    QVERIFY(checker.start());
    QCOMPARE(infoLines(), QStringList({"Não há modulo a ser verificado."}));
    QCOMPARE(errorLines(), errors.replaceInStrings("%M", main()));
    QVERIFY(checker.getModules().isEmpty());
}

void TestCheckModules::downloadMethodFaults_data()
{
    QTest::addColumn<bool>("withMethod");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("no download method")
        << false
        << QStringList({"#6 Não foi possível recuperar json de %M/getConfig.json ao tentar baixar "
                        "nuvelto"});
    // The server is empty: the transfer fails in the network layer.
    QTest::newRow("no url") << true
                            << QStringList({"Ocorreu um erro ao tentar comunicação com : *",
                                            "#5 Problemas durante o download de nuvelto"});
}

void TestCheckModules::downloadMethodFaults()
{
    QFETCH(bool, withMethod);
    QFETCH(QStringList, errors);
    QJsonObject downloads;
    if (withMethod) {
        downloads = method("http");
        downloads.remove("url");
    }
    QVERIFY(writeConfig({module("nuvelto", md5Of(fixture("nuvelto")))}, downloads));
    CheckModules checker(main(), QString());
    QVERIFY(!checker.start());
    QCOMPARE(infoLines(),
             QStringList({"Atualização de nuvelto necessária.", "Baixando em: " + main() + "/"}));
    QVERIFY2(sameLines(errorLines(), errors.replaceInStrings("%M", main())),
             qPrintable(errorLines().join('\n')));
    QVERIFY(!QFileInfo::exists(main() + "/nuvelto"));
}

void TestCheckModules::downloadAddressPasswordNotLogged_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("hash"); // "served" or another
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("wrong md5")
        << "modulos"
        << "other"
        << QStringList{"#4 Falha ao baixar nuvelto(http://http://baixar@%Smodulos/nuvelto)"};
    QTest::newRow("missing on the server")
        << "ausente"
        << "served"
        << QStringList{"Ocorreu um erro ao tentar comunicação com : *",
                       "#5 Problemas durante o download de nuvelto"};
}

// A password written into the download server's address reaches no log line.
void TestCheckModules::downloadAddressPasswordNotLogged()
{
    QFETCH(QString, path);
    QFETCH(QString, hash);
    QFETCH(QStringList, errors);
    const QString secret = "Segr3do-dl";
    QVERIFY(writeConfig(
        {module("nuvelto", hash == "served" ? md5Of(fixture("nuvelto")) : md5Of("something else"))},
        downloadMethod("http", "http://baixar:" + secret + "@" + m_http.address(), path)));
    CheckModules checker(main(), QString());
    QVERIFY(!checker.start());
    QVERIFY2(sameLines(errorLines(), errors.replaceInStrings("%S", m_http.address())),
             qPrintable(errorLines().join('\n')));
    QVERIFY(!TestUtil::readText(main() + "/Logs/tavik_error.log").contains(secret));
    QVERIFY(!TestUtil::readText(main() + "/Logs/tavik.log").contains(secret));
}

void TestCheckModules::boundedDownloads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::newRow("endless answer")
        << "endless"
        << "arquivo maior que o limite de 1048576 bytes; transferência abandonada.";
    QTest::newRow("one byte every 0.2 s")
        << "trickle/0.2/modulos"
        << "transferência não terminou em 1.5 segundos; abandonada.";
}

// A download past its bounds fails within them: the check ends on time with the download's
// failure lines, leaves nothing behind, and the next check goes on as usual.
void TestCheckModules::boundedDownloads()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    TavikComm::setDownloadBounds(1 << 20, 1500);
    QVERIFY(writeConfig({module("nuvelto", md5Of(fixture("nuvelto")))},
                        downloadMethod("http", m_http.address(), path)));
    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = CheckModules(main(), QString()).start();
    const qint64 took = elapsed.elapsed();
    TavikComm::setDownloadBounds(TavikComm::DEFAULT_MAX_DOWNLOAD_BYTES,
                                 TavikComm::DEFAULT_DOWNLOAD_DEADLINE_MS);
    QVERIFY(!result);
    QVERIFY2(took < 6500, qPrintable(QString::number(took)));
    QCOMPARE(errorLines(), QStringList({"Ocorreu um erro ao tentar comunicação com : " + reason,
                                        "#5 Problemas durante o download de nuvelto"}));
    QVERIFY(!QFileInfo::exists(main() + "/nuvelto"));
    QCOMPARE(hiddenLeft(), QStringList());

    QVERIFY(writeConfig({module("nuvelto", md5Of(fixture("nuvelto")))}, method("http")));
    QVERIFY(CheckModules(main(), QString()).start());
    QCOMPARE(TestUtil::readFile(main() + "/nuvelto"), fixture("nuvelto"));
}

void TestCheckModules::leftoversRemoved_data()
{
    // name: %E the id of a process that ended, %R of one that runs, %T of this one. age in
    // minutes; no download lasts longer than a quarter of an hour.
    QTest::addColumn<QString>("folder"); // "" the main folder, "temp" the drop folder
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("removed");
    QTest::newRow("staging folder of a process that ended")
        << ""
        << ".download-%E-Ab12Cd" << true << 0 << true;
    QTest::newRow("in the drop folder") << "temp"
                                        << ".download-%E-Ab12Cd" << true << 0 << true;
    QTest::newRow("staging folder of this process") << ""
                                                    << ".download-%T-Ab12Cd" << true << 0 << true;
    QTest::newRow("staging folder of a running process")
        << "temp"
        << ".download-%R-Ab12Cd" << true << 0 << false;
    QTest::newRow("older than any download, its process running")
        << "temp"
        << ".download-%R-Ab12Cd" << true << 20 << true;
    QTest::newRow("no process id, recent") << ""
                                           << ".download-Ab12Cd" << true << 1 << false;
    QTest::newRow("no process id, old") << ""
                                        << ".download-Ab12Cd" << true << 16 << true;
    QTest::newRow("partial file, old") << "temp"
                                       << ".nuvelto.k3j2a.part" << false << 16 << true;
    QTest::newRow("partial file, recent") << ""
                                          << ".nuvelto.k3j2a.part" << false << 1 << false;
    QTest::newRow("a file named like a staging folder")
        << ""
        << ".download-Ab12Cd" << false << 60 << false;
    QTest::newRow("hidden module in the drop folder") << "temp"
                                                      << ".nuvelto" << false << 60 << false;
}

void TestCheckModules::leftoversRemoved()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(bool, isFolder);
    QFETCH(int, age);
    QFETCH(bool, removed);
    QProcess ended;
    ended.start("true", QStringList());
    QVERIFY(ended.waitForFinished(10000));
    QProcess running;
    running.start("sleep", {"60"});
    QVERIFY(running.waitForStarted(10000));
    name.replace("%E", QString::number(ended.processId()))
        .replace("%R", QString::number(running.processId()))
        .replace("%T", QString::number(::getpid()));
    QVERIFY(QDir().mkpath(main() + "/temp"));
    const QString path = (folder.isEmpty() ? main() : main() + "/" + folder) + "/" + name;
    if (isFolder) {
        QVERIFY(QDir().mkdir(path));
        QVERIFY(writeProgram(path + "/.nuvelto.x1y2z.part", "partial"));
    } else {
        QVERIFY(writeProgram(path, "partial"));
    }
    const struct timeval then = {::time(nullptr) - age * 60, 0};
    const struct timeval times[2] = {then, then};
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), times), 0);
    QVERIFY(TestUtil::writeFile(main() + "/getConfig.json",
                                R"({"agentcomputer": {"modulos": {"tavik": []}}})"));

    QVERIFY(CheckModules(main(), QString()).start());
    running.kill();
    running.waitForFinished(5000);
    QCOMPARE(QFileInfo::exists(path), !removed);
    QStringList info{"Não há modulo a ser verificado."};
    if (removed)
        info.prepend("Removido resto de download interrompido: " + path);
    QCOMPARE(infoLines(), info);
}

// A module check killed in the middle of its download: the next check removes what it left.
void TestCheckModules::killedDownloadLeavesNothing()
{
    QVERIFY(writeConfig({module("nuvelto", md5Of(fixture("nuvelto")))},
                        downloadMethod("http", m_http.address(), "stall")));
    QProcess probe;
    probe.start(TAVIK_CHECKPROBE, {main()});
    QVERIFY(probe.waitForStarted(10000));
    const QString staging = QStringLiteral("%1/.download-%2-").arg(main()).arg(probe.processId());
    // The staging folder with the partial file of the stalled transfer.
    const auto underWay = [&] {
        const QStringList left = hiddenLeft();
        return left.size() == 1 && left.first().startsWith(staging) &&
               entryNames(left.first()).size() == 1;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(underWay(), qPrintable(hiddenLeft().join(' ')), 10000);
    const QString leftover = hiddenLeft().first();
    ::kill(pid_t(probe.processId()), SIGKILL);
    QVERIFY(probe.waitForFinished(10000));
    QVERIFY(QFileInfo(leftover).isDir());

    QVERIFY(writeConfig({module("nuvelto", md5Of(fixture("nuvelto")))}, method("http")));
    QVERIFY(CheckModules(main(), QString()).start());
    QCOMPARE(hiddenLeft(), QStringList());
    QCOMPARE(TestUtil::readFile(main() + "/nuvelto"), fixture("nuvelto"));
    const QStringList download{"Atualização de nuvelto necessária.",
                               "Baixando em: " + main() + "/"};
    QCOMPARE(infoLines(), download +
                              QStringList{"Removido resto de download interrompido: " + leftover} +
                              download + QStringList{"nuvelto baixado com sucesso!"});
}

QTEST_GUILESS_MAIN(TestCheckModules)
#include "tst_checkmodules.moc"
