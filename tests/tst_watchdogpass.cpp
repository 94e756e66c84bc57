// The watchdog's check pass with real processes, inside private mount and PID namespaces: the
// drop folder, the agent service's presence, its download from real HTTP and FTP servers and its
// start through the init script (a fake that records its command line, like killall, which then
// reaches only the namespace's own processes: the watchdog signals the agent's own processes by
// id, so no killall line may show). The agent's own service runs as a child of the test, which
// tells the signal that ended it.
#include "ctavik.h"
#include "namespaces.h"
#include "ownprogram.h"
#include "pevrintimer.h"
#include "taviktimer.h"
#include "testmodules.h"
#include "testservers.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

using namespace TestModules;

namespace {

const char kLogger[] = "Check Tavik";
const QString kFtpUser = QStringLiteral("servico");
const QString kFtpPass = QStringLiteral("S3nh@:ftp");
const QByteArray kServed = "#!/bin/sh\necho tavik-service novo\n";

} // namespace

class TestWatchdogPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void pass_data();
    void pass();
    void serviceAndWatchdogAtOnce();
    void endlessDownloadLeavesFreeSpace();

private:
    // The watchdog's main folder always ends with "/".
    QString main() const { return m_main->path() + "/"; }
    QStringList lines(const char *file) const
    {
        return logTexts(main() + "/Logs/" + file, kLogger);
    }

    QTemporaryDir m_root;
    CommandRecorder m_commands;
    TestDownloadServer m_http;
    TestDownloadServer m_ftp;
    QScopedPointer<QTemporaryDir> m_main;
};

void TestWatchdogPass::initTestCase()
{
    QVERIFY(::getenv("TAVIK_WATCHDOGPASS_NAMESPACE"));
    ::umask(022);
    QVERIFY(m_root.isValid());
    QVERIFY(m_commands.setUp(m_root.path()));
    QVERIFY(QDir(m_root.path()).mkpath("servidor/modulos"));
    QVERIFY(TestUtil::writeFile(m_root.filePath("servidor/modulos/tavik-service"), kServed));
    QVERIFY2(m_http.startHttp(m_root.filePath("servidor")), qPrintable(m_http.errorString()));
    QVERIFY2(m_ftp.startFtp(m_root.filePath("servidor"), kFtpUser, kFtpPass),
             qPrintable(m_ftp.errorString()));
}

void TestWatchdogPass::init()
{
    m_main.reset(new QTemporaryDir);
    QVERIFY(m_main->isValid());
    QVERIFY(QDir(main()).mkpath("temp"));
    m_commands.clear();
}

void TestWatchdogPass::pass_data()
{
    // config: no document ("none"), or the download method: "http", "http/" (a path ending with
    // "/"), "ftp", "404" (a file the server lacks), "no method". drop, before, listed and running
    // as in the service's drop-folder test; listed "tavik-service=<served>" takes the MD5 of the
    // server's program. after: the main folder at the end (<served> for the server's bytes).
    // signalled: the signal ("KILL") that ends the own program running, none when it keeps
    // running.
    QTest::addColumn<QString>("config");
    QTest::addColumn<QStringList>("drop");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("dropAfter");
    QTest::addColumn<QStringList>("info");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("signalled");

    const QString updated = "Módulo \"%M/temp/%1\" atualizado.";
    const QString missing = "Não foi possível logalizar o módulo do tavikdaemon.";
    const QStringList start = {"/etc/init.d/tavik3 start"};
    const QStringList served = {"tavik-service=<served>"};
    const QStringList none;

    QTest::newRow("no document") << "none" << QStringList{"nuvelto=novo"} << none << none
                                 << QString() << none << QStringList{"nuvelto"} << none
                                 << QStringList{"Falha ao localizar arquivo de configuração."}
                                 << none << QString();
    QTest::newRow("service running: drop folder installed, nothing started")
        << "http" << QStringList{"nuvelto=novo"} << QStringList{"tavik-service=velho"}
        << QStringList{"nuvelto=novo"} << "tavik-service"
        << QStringList{"nuvelto=novo", "tavik-service=velho"} << none
        << QStringList{updated.arg("nuvelto")} << none << none << QString();
    QTest::newRow("service gone, program present: started")
        << "http" << none << QStringList{"tavik-service=velho"} << none << QString()
        << QStringList{"tavik-service=velho"} << none << none << none << start << QString();
    // Namesakes of another user and of another container are not the agent service.
    QTest::newRow("only namesakes of the service run: started")
        << "http" << none << QStringList{"tavik-service=velho"} << none
        << "nobody:tavik-service pidns:tavik-service" << QStringList{"tavik-service=velho"} << none
        << none << none << start << QString();
    QTest::newRow("program missing: downloaded over http, started")
        << "http" << none << none << served << QString() << served << none << none
        << QStringList{missing} << start << QString();
    QTest::newRow("program missing, path ending with a slash")
        << "http/" << none << none << served << QString() << served << none << none
        << QStringList{missing} << start << QString();
    QTest::newRow("program missing: downloaded over ftp, started")
        << "ftp" << none << none << served << QString() << served << none << none
        << QStringList{missing} << start << QString();
    // The program runs as root: without its hash in the list it is not even fetched.
    const QString noHash = "Sem hash de tavik-service na lista de módulos: programa não baixado.";
    QTest::newRow("program missing, unlisted: not downloaded, start still tried")
        << "http" << none << none << none << QString() << none << none << none
        << QStringList{missing, noHash} << start << QString();
    QTest::newRow("program missing, listed without hash: not downloaded")
        << "http" << none << none << QStringList{"tavik-service=<no hash>"} << QString() << none
        << none << none << QStringList{missing, noHash} << start << QString();
    QTest::newRow("downloaded program with another MD5: removed, start still tried")
        << "http" << none << none << QStringList{"tavik-service=outro"} << QString() << none << none
        << none
        << QStringList{missing, "Falha ao baixar tavik-service(http://%Smodulos/tavik-service)"}
        << start << QString();
    QTest::newRow("program missing on the server")
        << "404" << none << none << served << QString() << none << none << none
        << QStringList{missing, "Ocorreu um erro ao tentar comunicação com : *",
                       "Problemas durante o download de tavik-service"}
        << start << QString();
    QTest::newRow("no download method")
        << "no method" << none << none << served << QString() << none << none << none
        << QStringList{missing, "Não foi possível recuperar json de %M/getConfig.json ao tentar "
                                "baixar tavik-service"}
        << start << QString();
    QTest::newRow("new tavik-service in the drop folder while it runs")
        << "http" << QStringList{"tavik-service=novo"} << QStringList{"tavik-service=velho"}
        << QStringList{"tavik-service=novo"} << "tavik-service nobody:tavik-service"
        << QStringList{"tavik-service=novo"} << none << QStringList{updated.arg("tavik-service")}
        << none << start << "KILL";
    QTest::newRow("drop file with another MD5: deleted, not installed")
        << "http" << QStringList{"nuvelto=alterado"} << QStringList{"nuvelto=velho"}
        << QStringList{"nuvelto=novo"} << "tavik-service" << QStringList{"nuvelto=velho"} << none
        << none
        << QStringList{"Módulo \"%M/temp/nuvelto\" excluído: MD5 diferente do hash da lista de "
                       "módulos."}
        << none << QString();
    QTest::newRow("target that cannot be deleted")
        << "http" << QStringList{"nuvelto=novo"} << QStringList{"nuvelto/"} << none
        << "tavik-service" << QStringList{"nuvelto/"} << QStringList{"nuvelto"} << none
        << QStringList{"Falha ao excluir módulo antigonuvelto da pasta temporária."} << none
        << QString();
}

void TestWatchdogPass::pass()
{
    QFETCH(QString, config);
    QFETCH(QStringList, drop);
    QFETCH(QStringList, before);
    QFETCH(QStringList, listed);
    QFETCH(QString, running);
    QFETCH(QStringList, after);
    QFETCH(QStringList, dropAfter);
    QFETCH(QStringList, info);
    QFETCH(QStringList, errors);
    QFETCH(QStringList, commands);
    QFETCH(QString, signalled);

    for (const QString &entry : drop)
        QVERIFY(writeProgram(main() + "/temp/" + entry.section('=', 0, 0),
                             entry.section('=', 1).toUtf8()));
    QVERIFY(writeMainFolder(main(), before));
    QString server = m_http.address();
    if (config != "none") {
        QJsonArray modules;
        for (const QString &entry : listed) {
            const QString content = entry.section('=', 1);
            modules << module(entry.section('=', 0, 0),
                              content == "<no hash>"
                                  ? QString()
                                  : md5Of(content == "<served>" ? kServed : content.toUtf8()));
        }
        QJsonObject method;
        if (config == "ftp") {
            server = "ftp://" + m_ftp.address();
            method = downloadMethod("ftp", server, "modulos", kFtpUser, kFtpPass);
        } else if (config != "no method") {
            method = downloadMethod("http", server,
                                    config == "http/" ? "modulos/"
                                    : config == "404" ? "ausente"
                                                      : "modulos");
        }
        QJsonObject document = TestModules::config(modules, method);
        QVERIFY(CTavik::setJsonToFile(document, main() + "/getConfig.json", true));
    }
    OwnProgram own;
    QStringList others;
    for (const QString &word : running.split(' ', Qt::SkipEmptyParts)) {
        if (word.contains(':'))
            others << word;
        else
            QVERIFY2(own.start(main(), word), qPrintable(word));
    }
    QList<qint64> namesakes;
    qint64 unused = 0;
    const bool started = startRunning(others.join(' '), main(), m_root.path(), &unused, &namesakes);
    // Ended with the row whatever its outcome.
    const auto endNamesakes = qScopeGuard([&namesakes]() { endAll(namesakes); });
    QVERIFY(started);
    const int requests = m_http.requests().size();

    pevrinTimer loop(main());
    QVERIFY(loop.start(60000));
    loop.onTimerCheckService();
    // The next pass is a whole interval away again.
    QVERIFY(loop.m_timer->isActive());
    QCOMPARE(loop.m_timer->remainingTime() > 59000, true);

    for (QString &entry : after)
        entry.replace("<served>", QString::fromUtf8(kServed));
    QCOMPARE(folderContents(main(), {"Logs", "temp", "getConfig.json"}), after);
    QCOMPARE(entryNames(main() + "/temp"), dropAfter);
    // No staging folder or partial file stays behind, whatever the download's outcome.
    QCOMPARE(entryNames(main()).filter(QRegularExpression("^\\.")), QStringList());
    // A downloaded program is executable by its owner and by others.
    if (after.contains("tavik-service=" + QString::fromUtf8(kServed)))
        QVERIFY(QFileInfo(main() + "tavik-service").permissions().testFlag(QFileDevice::ExeOther));
    QCOMPARE(lines("tavik.log"), info.replaceInStrings("%M", main()));
    errors.replaceInStrings("%M", main()).replaceInStrings("%S", server);
    QVERIFY2(sameLines(lines("tavik_error.log"), errors),
             qPrintable(lines("tavik_error.log").join('\n')));
    QCOMPARE(m_commands.commands(), commands);
    // The program is fetched exactly when it is missing and the service does not run.
    const bool fetches =
        (config.startsWith("http") || config == "404") && running.isEmpty() &&
        !before.contains("tavik-service=velho") &&
        !listed.filter(QRegularExpression("^tavik-service=(?!<no hash>)")).isEmpty();
    QCOMPARE(m_http.requests().size() - requests, fetches ? 1 : 0);
    if (fetches && config != "404")
        QCOMPARE(m_http.requests().last().value("path").toString(),
                 QString("/modulos/tavik-service"));
    // Only a new agent service program ends the running one, and by the row's signal.
    if (own.pid()) {
        if (signalled.isEmpty())
            QVERIFY(runs(own.pid()));
        else
            QCOMPARE(own.endSignal(), signalNamed(signalled));
    }
    QVERIFY2(own.pid() || signalled.isEmpty(), "no own program runs for the signal");
    // A namesake is not the agent's: never taken for it, never signalled.
    for (const qint64 namesake : namesakes)
        QVERIFY(runs(namesake));
}

void TestWatchdogPass::serviceAndWatchdogAtOnce()
{
    // Both daemons empty the same drop folder at the same moment: the program in place is
    // always the whole new one, and neither leaves anything behind or reports a failure.
    const QByteArray next(2 << 20, 'n');
    QVERIFY(CTavik::setJsonToFile(config({module("nuvelto", md5Of(next))}),
                                  main() + "/getConfig.json", true));
    for (int round = 0; round < 3; ++round) {
        QVERIFY(writeProgram(main() + "nuvelto", "velho"));
        QVERIFY(writeProgram(main() + "temp/nuvelto", next));
        TavikTimer service(m_main->path());
        pevrinTimer watchdog(main());
        std::thread other([&service]() { service.verificarModulos(); });
        QVERIFY(watchdog.verificarModulos());
        other.join();
        QCOMPARE(TestUtil::readFile(main() + "nuvelto"), next);
        QCOMPARE(folderContents(main(), {"Logs", "getConfig.json", "nuvelto"}),
                 QStringList{"temp/"});
        QVERIFY(QDir(main() + "temp").isEmpty());
    }
    QCOMPARE(TestUtil::readText(main() + "Logs/tavik_error.log"), QString());
}

// An endless answer on a small main folder: the download stops while a margin of the file
// system is still free, and the partial file goes with it.
void TestWatchdogPass::endlessDownloadLeavesFreeSpace()
{
    QVERIFY(TestNamespaces::mountOrWarn("tmpfs", m_main->path(), "tmpfs", 0, "size=16m"));
    struct Unmount
    {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{m_main->path()};
    QVERIFY(QDir(main()).mkpath("temp"));
    QVERIFY(CTavik::setJsonToFile(config({module("tavik-service", md5Of(kServed))},
                                         downloadMethod("http", m_http.address(), "endless")),
                                  main() + "/getConfig.json", true));

    pevrinTimer loop(main());
    QVERIFY(loop.start(60000));
    loop.onTimerCheckService();

    QVERIFY2(
        sameLines(lines("tavik_error.log"),
                  {"Não foi possível logalizar o módulo do tavikdaemon.",
                   "Ocorreu um erro ao tentar comunicação com : espaço livre insuficiente em " +
                       main() + ".download-*",
                   "Problemas durante o download de tavik-service"}),
        qPrintable(lines("tavik_error.log").join('\n')));
    QCOMPARE(entryNames(main()), QStringList({"Logs", "getConfig.json", "temp"}));
    struct statvfs fs;
    QCOMPARE(::statvfs(QFile::encodeName(main()).constData(), &fs), 0);
    QVERIFY(fs.f_bavail * fs.f_frsize > 15 * 1024 * 1024);
    QCOMPARE(m_commands.commands(), QStringList{"/etc/init.d/tavik3 start"});
}

TAVIK_PID_NAMESPACE_TEST_MAIN(TestWatchdogPass, "TAVIK_WATCHDOGPASS_NAMESPACE")
#include "tst_watchdogpass.moc"
