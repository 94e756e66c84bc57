// The agent service's objects in-process: the service object's main folder and operations, and
// the main loop's timer. The settings store is redirected into a temporary folder; in a private
// mount namespace an empty /run holds the runtime folder where the forced-collection listener
// makes its socket.
#include "identificadores.h"
#include "namespaces.h"
#include "socketlistener.h"
#include "tavikd.h"
#include "taviktimer.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class TestTavikService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void timerStartsAtOneMinute();
    void mainFolderFromSettings_data();
    void mainFolderFromSettings();
    void startLogsVersionAndRunsTimer();
    void serviceOperations_data();
    void serviceOperations();
    void finalizarQuitsTheApplication();
    void listenerRetriesAtTheNextTick();

private:
    QTemporaryDir m_settingsDir;
    QScopedPointer<QTemporaryDir> m_folder;
    char m_program[16] = "tavik-service";
    char *m_argv[2] = {m_program, nullptr};
};

void TestTavikService::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // Both formats name the same INI file on Linux; keep either from reaching /etc/xdg.
    QVERIFY(
        TestUtil::redirectSystemSettings(m_settingsDir.path()).startsWith(m_settingsDir.path()));
    QVERIFY(TestNamespaces::mountOrWarn("tmpfs", "/run", "tmpfs", 0, "mode=0755"));
    // Not the temporary folder, whatever it is.
    qputenv("TMPDIR", QFile::encodeName(m_settingsDir.path()));
    QCOMPARE(SocketListener::caminhoSocket(), QString("/run/tavik/TavikDaemon"));
}

void TestTavikService::init()
{
    QFile::remove(m_settingsDir.filePath("Kestralon/Tavik.conf"));
    m_folder.reset(new QTemporaryDir);
    QVERIFY(m_folder->isValid());
}

void TestTavikService::timerStartsAtOneMinute()
{
    const QString folder = m_folder->path();
    TavikTimer timer(folder);
    QCOMPARE(timer.getApplicationDirPath(), folder);
    QCOMPARE(timer.m_mainFolder, folder);
    QCOMPARE(timer.getPeriodicidadeExecucao(), 0);
    QCOMPARE(timer.getPeriodicidadeExecucaoAnterior(), 0);
    QVERIFY(!timer.m_timer->isActive());
    QCOMPARE(timer.m_timer->parent(), &timer);

    timer.iniciarTimer();
    QVERIFY(timer.m_timer->isActive());
    QVERIFY(!timer.m_timer->isSingleShot());
    QCOMPARE(timer.m_timer->interval(), 60000);
    QCOMPARE(timer.getPeriodicidadeExecucao(), 60000);
    QCOMPARE(timer.getPeriodicidadeExecucaoAnterior(), 0);

    const QSettings settings(QSettings::SystemScope, "Kestralon", "Tavik");
    QCOMPARE(settings.value("versao_tavik-service").toString(), QString("3.1.18"));

    // Nothing has been logged yet: the tick itself is tested against a manager.
    QVERIFY(!QFile::exists(folder + "/Logs"));
}

void TestTavikService::mainFolderFromSettings_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("mainFolder");

    QTest::newRow("missing key") << QVariant() << QString("/usr/share/tavik/");
    QTest::newRow("empty text") << QVariant(QString()) << QString("/usr/share/tavik/");
    QTest::newRow("used unchanged") << QVariant("/srv/tavik") << QString("/srv/tavik");
}

void TestTavikService::mainFolderFromSettings()
{
    QFETCH(QVariant, setting);
    QFETCH(QString, mainFolder);
    QVERIFY(TestUtil::setAgentSetting("mainFolder", setting));

    QCoreApplication *const application = QCoreApplication::instance();
    tavikD service(1, m_argv);
    QCOMPARE(service.serviceName(), QString("TavikDaemon"));
    QCOMPARE(service.m_mainFolder, mainFolder);
    QCOMPARE(service.m_log->resolverEnderecoArquivo(LogTavik::InfoLevel),
             mainFolder + "/Logs/tavik.log");
    // Construction makes no application object of its own and starts nothing.
    QCOMPARE(QCoreApplication::instance(), application);
    QVERIFY(!service.m_timer);
}

void TestTavikService::startLogsVersionAndRunsTimer()
{
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_folder->path()));
    tavikD service(1, m_argv);
    service.start();

    QVERIFY(service.m_timer);
    QVERIFY(service.m_timer->m_timer->isActive());
    QCOMPARE(service.m_timer->m_timer->interval(), 60000);
    QCOMPARE(service.m_timer->getApplicationDirPath(), m_folder->path());

    const QString info = TestUtil::readText(m_folder->filePath("Logs/tavik.log"));
    QVERIFY2(
        QRegularExpression("^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[Info\\] "
                           "\\{Tavik Daemon\\} Tavik 3\\.1\\.18\\.\\n$")
            .match(info)
            .hasMatch(),
        qPrintable(info));
    QVERIFY(!QFile::exists(m_folder->filePath("Logs/tavik_error.log")));

    // The forced-collection listener serves from the start, on the main thread, and logs in the
    // main folder.
    QVERIFY(service.m_listener);
    QCOMPARE(service.m_listener->thread(), QThread::currentThread());
    QLocalSocket client;
    client.connectToServer(SocketListener::caminhoSocket());
    QVERIFY(client.waitForConnected(3000));
    client.write("Coletar");
    QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
    QTRY_VERIFY(
        TestUtil::readText(m_folder->filePath("Logs/tavik.log"))
            .contains("{Tavik Daemon (Socket Listener)} Pedido para coleta forçada recebido: "));
}

void TestTavikService::serviceOperations_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("quits");

    QTest::newRow("stop") << "stop"
                          << "Serviço parado." << true;
    QTest::newRow("pause") << "pause"
                           << "Serviço pausado." << false;
    QTest::newRow("resume") << "resume"
                            << "Serviço resumido." << false;
}

void TestTavikService::serviceOperations()
{
    QFETCH(QString, operation);
    QFETCH(QString, line);
    QFETCH(bool, quits);
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_folder->path()));
    tavikD service(1, m_argv);
    service.start();
    const QString before = TestUtil::readText(m_folder->filePath("Logs/tavik.log"));

    const bool quit = TestUtil::quitsEventLoop([&]() {
        if (operation == "stop")
            service.stop();
        else if (operation == "pause")
            service.pause();
        else
            service.resume();
    });
    QCOMPARE(quit, quits);

    const QString added =
        TestUtil::readText(m_folder->filePath("Logs/tavik.log")).mid(before.size());
    QVERIFY2(added.endsWith("[Info] {Tavik Daemon} " + line + "\n"), qPrintable(added));
    QCOMPARE(added.count('\n'), 1);
    // Pause and resume leave the main loop running.
    QVERIFY(service.m_timer->m_timer->isActive());
    QVERIFY(!QFile::exists(m_folder->filePath("Logs/tavik_error.log")));
}

void TestTavikService::finalizarQuitsTheApplication()
{
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_folder->path()));
    tavikD service(1, m_argv);
    service.start();
    QVERIFY(TestUtil::quitsEventLoop([&]() { emit service.m_timer->finalizar(); }));
    // A quit for a self-update is not a stop: no stop line.
    QVERIFY(!TestUtil::readText(m_folder->filePath("Logs/tavik.log")).contains("Serviço parado."));
}

void TestTavikService::listenerRetriesAtTheNextTick()
{
    // An instance that has not ended yet still listens under the name when the service starts.
    QTemporaryDir other;
    QVERIFY(other.isValid());
    QScopedPointer<SocketListener> holder(new SocketListener(other.path()));
    QVERIFY(holder->isListening());
    QVERIFY(TestUtil::setAgentSetting("mainFolder", m_folder->path()));
    tavikD service(1, m_argv);
    service.start();
    QVERIFY(!service.m_listener->isListening());
    const QString errors = m_folder->filePath("Logs/tavik_error.log");
    const QStringList failed{"[Error] Erro ao iniciar escuta de socket."};
    QCOMPARE(TestUtil::logEntries(errors, "Tavik Daemon (Socket Listener)"), failed);
    // Still held at the next tick: tried again, logged once.
    emit service.m_timer->tickIniciado();
    QVERIFY(!service.m_listener->isListening());
    QCOMPARE(TestUtil::logEntries(errors, "Tavik Daemon (Socket Listener)"), failed);

    // Gone: the next tick listens, and the forced collection arrives.
    holder.reset();
    emit service.m_timer->tickIniciado();
    QVERIFY(service.m_listener->isListening());
    QSignalSpy requests(service.m_listener, &SocketListener::forcaColeta);
    QLocalSocket client;
    client.connectToServer(SocketListener::caminhoSocket());
    QVERIFY(client.waitForConnected(3000));
    client.write("Coletar");
    QTRY_COMPARE(requests.count(), 1);
    QCOMPARE(TestUtil::logEntries(errors, "Tavik Daemon (Socket Listener)"), failed);
}

int main(int argc, char **argv)
{
    if (!TestNamespaces::reexecInside(argc, argv, "TAVIK_TAVIKSERVICE_NAMESPACE",
                                      {"--mount", "--propagation", "private"}))
        return 1;
    QCoreApplication app(argc, argv);
    TestTavikService test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_tavikservice.moc"
