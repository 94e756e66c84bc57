// The agent service's housekeeping on real files, inside private mount and PID namespaces: the
// installation from the module drop folder with its self-update stop, and the clean-up after an
// older agent. The init script and killall are fakes that record their command lines (killall
// then reaches only the namespace's own processes): the agent signals its own processes by id,
// so no killall line may show. The agent's own programs run as children of the test, which
// tells the signal that ended them; namesakes of other users and containers run beside them.
#include "ctavik.h"
#include "namespaces.h"
#include "ownprogram.h"
#include "tavikthread.h"
#include "taviktimer.h"
#include "testmodules.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <map>
#include <memory>
#include <sys/stat.h>

using namespace TestModules;

namespace {

const char kLogger[] = "Tavik Daemon (Timer)";

} // namespace

class TestServiceDrop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dropFolder_data();
    void dropFolder();
    void waitsForARunningModule();
    void cleanUp();
    void cleanUpStopsDeletingAfterAFailure();

private:
    QString main() const { return m_main->path(); }
    QStringList lines(const char *file) const
    {
        return logTexts(main() + "/Logs/" + file, kLogger);
    }

    QTemporaryDir m_root;
    CommandRecorder m_commands;
    QScopedPointer<QTemporaryDir> m_main;
    QList<QString> m_mounts;
};

void TestServiceDrop::initTestCase()
{
    QVERIFY(::getenv("TAVIK_SERVICEDROP_NAMESPACE"));
    ::umask(022);
    QVERIFY(m_root.isValid());
    QVERIFY(m_commands.setUp(m_root.path()));
}

void TestServiceDrop::init()
{
    m_main.reset(new QTemporaryDir);
    QVERIFY(m_main->isValid());
    QVERIFY(QDir(main()).mkpath("temp"));
    m_commands.clear();
}

void TestServiceDrop::cleanup()
{
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
}

void TestServiceDrop::dropFolder_data()
{
    // drop: "name=content" executable, "-name=content" not executable, ">name" a link to an
    // executable file elsewhere. before: the main folder ("name=content", "name/" a folder that
    // holds a file). listed: the module list, "name=content" with the MD5 of content, a bare name
    // without "hash". running: processes during the pass, "name" the agent's own program of the
    // main folder, "nobody:name" and "pidns:name" namesakes as TestModules::startRunning names
    // them. signalled: "name=TERM" or "name=KILL", the own program of that name ended by that
    // signal; every other process still runs.
    QTest::addColumn<QStringList>("drop");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("running");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("dropAfter");
    QTest::addColumn<QStringList>("info");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("signalled");
    QTest::addColumn<bool>("stops");

    const QString updated = "Módulo \"%M/temp/%1\" atualizado.";
    const QString stopLine = "Atualização do serviço necessária.";
    const QStringList stopCommands = {"/etc/init.d/tavik3 stop"};
    const QStringList terminated = {"tavik-service=TERM"};
    const QStringList none;
    const QStringList service{"tavik-service", "pevrin", "nobody:tavik-service", "nobody:pevrin"};

    QTest::newRow("nuvelto replaced")
        << QStringList{"nuvelto=novo"} << QStringList{"nuvelto=velho"}
        << QStringList{"nuvelto=novo"} << none << QStringList{"nuvelto=novo"} << none
        << QStringList{updated.arg("nuvelto")} << none << none << none << false;
    QTest::newRow("listing: executable only, hidden included, links left out, smallest first")
        << QStringList{"grande=123456", ".oculto=12", "-texto=1", ">elo", "pequeno=1"} << none
        << none << none << QStringList{".oculto=12", "grande=123456", "pequeno=1"}
        << QStringList{"elo", "texto"}
        << QStringList{updated.arg("pequeno"), updated.arg(".oculto"), updated.arg("grande")}
        << none << none << none << false;
    QTest::newRow("pevrin while pevrin runs")
        << QStringList{"pevrin=novo"} << QStringList{"pevrin=velho"} << QStringList{"pevrin=novo"}
        << QStringList{"pevrin", "nobody:pevrin"} << QStringList{"pevrin=novo"} << none
        << QStringList{updated.arg("pevrin")} << none << none << QStringList{"pevrin=KILL"}
        << false;
    QTest::newRow("pevrin while only namesakes run (another user's, another container's)")
        << QStringList{"pevrin=novo"} << QStringList{"pevrin=velho"} << QStringList{"pevrin=novo"}
        << QStringList{"nobody:pevrin", "pidns:pevrin"} << QStringList{"pevrin=novo"} << none
        << QStringList{updated.arg("pevrin")} << none << none << none << false;
    QTest::newRow("pevrin, not running")
        << QStringList{"pevrin=novo"} << QStringList{"pevrin=velho"} << QStringList{"pevrin=novo"}
        << none << QStringList{"pevrin=novo"} << none << QStringList{updated.arg("pevrin")} << none
        << none << none << false;
    QTest::newRow("tavik-service stops the service, a larger file waits")
        << QStringList{"tavik-service=novo", "nuvelto=novo-maior"}
        << QStringList{"nuvelto=velho", "tavik-service=velho"}
        << QStringList{"tavik-service=novo", "nuvelto=novo-maior"} << service
        << QStringList{"nuvelto=velho", "tavik-service=velho"}
        << QStringList{"nuvelto", "tavik-service"} << QStringList{stopLine} << none << stopCommands
        << terminated << true;
    // Nobody would install the new program and start the service again: it stays up, the new
    // program waits, and the other files are installed. Another user's pevrin is no watchdog.
    QTest::newRow("tavik-service with no watchdog running")
        << QStringList{"tavik-service=novo", "nuvelto=novo-maior"}
        << QStringList{"nuvelto=velho", "tavik-service=velho"}
        << QStringList{"tavik-service=novo", "nuvelto=novo-maior"}
        << QStringList{"tavik-service", "nobody:pevrin"}
        << QStringList{"nuvelto=novo-maior", "tavik-service=velho"} << QStringList{"tavik-service"}
        << QStringList{stopLine, updated.arg("nuvelto")}
        << QStringList{"Atualização do serviço aguardando: pevrin não está em execução para "
                       "instalá-la."}
        << none << none << false;
    QTest::newRow("a smaller file first, then the stop")
        << QStringList{"tavik-service=novo", "a=1"} << QStringList{"tavik-service=velho"}
        << QStringList{"tavik-service=novo"}
        << QStringList{"tavik-service", "pevrin", "nobody:tavik-service", "pidns:tavik-service"}
        << QStringList{"a=1", "tavik-service=velho"} << QStringList{"tavik-service"}
        << QStringList{updated.arg("a"), stopLine} << none << stopCommands << terminated << true;
    QTest::newRow("bad MD5 deleted")
        << QStringList{"nuvelto=alterado"} << QStringList{"nuvelto=velho"}
        << QStringList{"nuvelto=novo"} << none << QStringList{"nuvelto=velho"} << none << none
        << QStringList{"Módulo \"%M/temp/nuvelto\" excluído: MD5 diferente do hash da lista de "
                       "módulos."}
        << none << none << false;
    QTest::newRow("listed without hash never verifies")
        << QStringList{"nuvelto=novo"} << none << QStringList{"nuvelto"} << none << none << none
        << none
        << QStringList{"Módulo \"%M/temp/nuvelto\" excluído: MD5 diferente do hash da lista de "
                       "módulos."}
        << none << none << false;
    QTest::newRow("unlisted name installed untested")
        << QStringList{"mapatavik=novo"} << none << QStringList{"nuvelto=novo"} << none
        << QStringList{"mapatavik=novo"} << none << QStringList{updated.arg("mapatavik")} << none
        << none << none << false;
    QTest::newRow("target that cannot be deleted")
        << QStringList{"nuvelto=novo", "pevrin=novo-maior"} << QStringList{"nuvelto/"}
        << QStringList{"nuvelto=novo"} << none << QStringList{"nuvelto/", "pevrin=novo-maior"}
        << QStringList{"nuvelto"} << QStringList{updated.arg("pevrin")}
        << QStringList{"Falha ao excluir módulo antigo nuvelto da pasta temporária."} << none
        << none << false;
}

void TestServiceDrop::dropFolder()
{
    QFETCH(QStringList, drop);
    QFETCH(QStringList, before);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, running);
    QFETCH(QStringList, after);
    QFETCH(QStringList, dropAfter);
    QFETCH(QStringList, info);
    QFETCH(QStringList, errors);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, signalled);
    QFETCH(bool, stops);

    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    for (const QString &entry : drop) {
        const QString name = entry.section('=', 0, 0);
        const QByteArray content = entry.section('=', 1).toUtf8();
        if (name.startsWith('>')) {
            QVERIFY(writeProgram(elsewhere.filePath("alvo"), "#!/bin/sh\n"));
            QVERIFY(QFile::link(elsewhere.filePath("alvo"), main() + "/temp/" + name.mid(1)));
        } else if (name.startsWith('-')) {
            QVERIFY(writeProgram(main() + "/temp/" + name.mid(1), content,
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        } else {
            QVERIFY(writeProgram(main() + "/temp/" + name, content));
        }
    }
    QVERIFY(writeMainFolder(main(), before));
    QJsonArray modules;
    for (const QString &entry : listed)
        modules << module(entry.section('=', 0, 0),
                          entry.contains('=') ? md5Of(entry.section('=', 1).toUtf8()) : QString());
    QVERIFY(CTavik::setJsonToFile(config(modules), main() + "/getConfig.json", true));
    std::map<QString, std::unique_ptr<OwnProgram>> own;
    QStringList others;
    for (const QString &word : running) {
        if (word.contains(':')) {
            others << word;
            continue;
        }
        own[word].reset(new OwnProgram);
        QVERIFY2(own[word]->start(main(), word), qPrintable(word));
    }
    QList<qint64> namesakes;
    QMap<QString, qint64> unused;
    const bool started = startRunning(others.join(' '), main(), m_root.path(), &unused, &namesakes);
    // Ended with the row whatever its outcome.
    const auto endNamesakes = qScopeGuard([&namesakes]() { endAll(namesakes); });
    QVERIFY(started);

    TavikTimer timer(main());
    QSignalSpy finalizar(&timer, &TavikTimer::finalizar);
    QVERIFY(timer.verificarModulos());

    QCOMPARE(finalizar.count(), stops ? 1 : 0);
    QCOMPARE(folderContents(main(), {"Logs", "temp", "getConfig.json"}), after);
    QCOMPARE(entryNames(main() + "/temp"), dropAfter);
    QCOMPARE(lines("tavik.log"), info.replaceInStrings("%M", main()));
    QCOMPARE(lines("tavik_error.log"), errors.replaceInStrings("%M", main()));
    // The stop's init script command runs on its own, without the pass waiting for it.
    QTRY_COMPARE_WITH_TIMEOUT(m_commands.commands(), commands, 10000);
    // The own program the row names got its signal and is gone; the other own programs still
    // run.
    for (const QString &entry : signalled)
        QVERIFY2(own.count(entry.section('=', 0, 0)), qPrintable(entry));
    for (const auto &program : own) {
        const QString expected =
            signalled.filter(QRegularExpression("^" + program.first + "=")).value(0);
        const int signal = signalNamed(expected.section('=', 1));
        if (signal) {
            const int got = program.second->endSignal();
            QVERIFY2(got == signal,
                     qPrintable(program.first + " ended by signal " + QString::number(got)));
        } else {
            QVERIFY2(runs(program.second->pid()), qPrintable(program.first));
        }
    }
    // A namesake is not the agent's: never taken for it, never signalled.
    for (const qint64 namesake : namesakes)
        QVERIFY(runs(namesake));
}

void TestServiceDrop::waitsForARunningModule()
{
    // The tick installs only after the module pass; a run still going on is waited for first.
    const QString ended = main() + "/acabou";
    QVERIFY(writeProgram(main() + "/lento",
                         "#!/bin/sh\nsleep 1\ntouch " + CTavik::shellQuote(ended).toUtf8() + "\n"));
    QVERIFY(writeProgram(main() + "/temp/nuvelto", "novo"));
    QVERIFY(CTavik::setJsonToFile(config(QJsonArray()), main() + "/getConfig.json", true));

    TavikTimer timer(main());
    timer.m_thread->setCMutex(timer.m_mutex);
    timer.m_thread->setNomeModulo("lento");
    timer.m_thread->setModuloDirPath(main() + "/lento");
    timer.m_thread->start();
    QVERIFY(timer.verificarModulos());

    QVERIFY(timer.m_thread->isFinished());
    QVERIFY(QFileInfo::exists(ended));
    QCOMPARE(TestUtil::readFile(main() + "/nuvelto"), QByteArray("novo"));
    QCOMPARE(lines("tavik.log"),
             QStringList({"Há uma thread sendo executada, aguardando o término.",
                          "Módulo \"" + main() + "/temp/nuvelto\" atualizado."}));
}

void TestServiceDrop::cleanUp()
{
    // Outside the main folder: what a link points to is never touched.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(TestUtil::writeFile(outside.filePath("precioso"), "fica"));

    const QDir folder(main());
    for (const char *path : {"bin", "Logs/velho", "temp", "estranho/fundo"})
        QVERIFY(folder.mkpath(path));
    const QStringList files = {"tavik280.exe",
                               "coleta.json",
                               ".oculto",
                               "tavik-service",
                               "nuvelto",
                               "install-tavik",
                               "getConfig.json",
                               "getTest.json",
                               "bin/qualquer",
                               "Logs/tavik.log",
                               "Logs/tavik_error.log",
                               "Logs/velho/antigo.log",
                               "temp/pevrin",
                               "temp/nuvelto",
                               "estranho/fundo/arquivo"};
    // The log file gets this test's own lines too: it starts empty.
    for (const QString &file : files)
        QVERIFY(TestUtil::writeFile(folder.filePath(file), file == "Logs/tavik.log" ? "" : "x"));
    QVERIFY(QFile::link(outside.path(), folder.filePath("fora")));
    QVERIFY(QFile::link(outside.path(), folder.filePath("estranho/fora")));
    QVERIFY(QFile::link(main(), folder.filePath("Logs/eu")));

    TavikTimer timer(main());
    QVERIFY(timer.removeArquivosEstrangeiros(QDir(main())));

    QCOMPARE(folderContents(main(), {"Logs"}),
             QStringList({"bin/", "getConfig.json=x", "getTest.json=x", "install-tavik=x",
                          "nuvelto=x", "tavik-service=x", "temp/"}));
    QCOMPARE(folderContents(main() + "/bin"), QStringList({"qualquer=x"}));
    // The log folder's entries get the same rules: only names holding a kept word stay.
    const QStringList logs = folderContents(main() + "/Logs", {"tavik.log"});
    QCOMPARE(logs, QStringList());
    QCOMPARE(folderContents(main() + "/temp"), QStringList({"nuvelto=x"}));
    QCOMPARE(folderContents(outside.path()), QStringList({"precioso=fica"}));
    QVERIFY(QFileInfo(main()).isDir());

    // Every foreign entry is logged; the order is by size, so compare them sorted.
    QStringList lines = this->lines("tavik.log");
    lines.sort();
    QCOMPARE(lines, QStringList({"Excluindo arquivo: .oculto", "Excluindo arquivo: coleta.json",
                                 "Excluindo arquivo: eu", "Excluindo arquivo: fora",
                                 "Excluindo arquivo: pevrin", "Excluindo arquivo: tavik280.exe",
                                 "Excluindo arquivo: tavik_error.log",
                                 "Excluindo diretorio: estranho", "Excluindo diretorio: velho"}));
}

void TestServiceDrop::cleanUpStopsDeletingAfterAFailure()
{
    // A file that is a mount point cannot be deleted; it is the smallest entry, so it comes first.
    const QDir folder(main());
    QVERIFY(TestUtil::writeFile(folder.filePath("preso"), QByteArray()));
    QVERIFY(TestNamespaces::mountOrWarn("/dev/null", folder.filePath("preso"), nullptr, MS_BIND));
    m_mounts << folder.filePath("preso");
    QVERIFY(TestUtil::writeFile(folder.filePath("depois.txt"), "12345"));
    QVERIFY(folder.mkpath("Logs/sub"));
    QVERIFY(folder.mkpath("outra"));
    QVERIFY(TestUtil::writeFile(folder.filePath("Logs/sub/x"), "1"));

    TavikTimer timer(main());
    QVERIFY(!timer.removeArquivosEstrangeiros(QDir(main())));

    // Later entries are still logged but no longer deleted; "Logs" and "temp" are still cleaned.
    QVERIFY(QFileInfo::exists(folder.filePath("depois.txt")));
    QVERIFY(QFileInfo(folder.filePath("outra")).isDir());
    QVERIFY(!QFileInfo::exists(folder.filePath("Logs/sub")));
    QStringList lines = this->lines("tavik.log");
    lines.sort();
    QCOMPARE(lines, QStringList({"Excluindo arquivo: depois.txt", "Excluindo arquivo: preso",
                                 "Excluindo diretorio: outra", "Excluindo diretorio: sub"}));
}

TAVIK_PID_NAMESPACE_TEST_MAIN(TestServiceDrop, "TAVIK_SERVICEDROP_NAMESPACE")
#include "tst_servicedrop.moc"
