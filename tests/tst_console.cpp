#include "consoleobject.h"
#include "ctavik.h"
#include "testmodules.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

// Processes (not zombies) whose process group is pgid, read from /proc.
QStringList liveMembersOfGroup(qint64 pgid)
{
    QStringList members;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        // After the name: state, parent, process group.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 2 && fields.at(0) != "Z" && fields.at(2).toLongLong() == pgid)
            members << entry;
    }
    return members;
}

bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        return false;
    file.close();
    return file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

} // namespace

class TstConsole : public QObject
{
    Q_OBJECT

private:
    QByteArray m_savedPath;

private slots:
    void initTestCase() { m_savedPath = qgetenv("PATH"); }
    void cleanup()
    {
        qputenv("PATH", m_savedPath);
        qunsetenv("TAVIK_FAKE_SERVICE");
    }

    void outputThenError_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("result");
        QTest::newRow("output only") << "echo a"
                                     << "a\n";
        QTest::newRow("error written first") << "printf b >&2; printf a"
                                             << "ab";
        QTest::newRow("nothing") << "true"
                                 << "";
        QTest::newRow("stops at NUL") << "printf 'ab\\000cd'; printf 'e\\000f' >&2"
                                      << "abe";
        QTest::newRow("UTF-8") << "printf '\\303\\247\\303\\243o'" << QStringLiteral("ção");
        QTest::newRow("failing command keeps its text") << "echo parcial; exit 3"
                                                        << "parcial\n";
    }
    void outputThenError()
    {
        QFETCH(QString, command);
        QFETCH(QString, result);
        QCOMPARE(ConsoleObject()(command), result);
    }

    // Far more than a pipe holds, alternating between the two channels: nothing is lost and the
    // channels never mix.
    void longInterleavedOutput()
    {
        QString expectedOut, expectedErr;
        for (int i = 0; i < 3000; ++i) {
            expectedOut += QStringLiteral("saida %1\n").arg(i);
            expectedErr += QStringLiteral("erro %1\n").arg(i);
        }
        const QString result = ConsoleObject()("i=0; while [ $i -lt 3000 ]; do echo \"saida $i\"; "
                                               "echo \"erro $i\" >&2; i=$((i+1)); done");
        QCOMPARE(result, expectedOut + expectedErr);
    }

    // A caller that must know the outcome gets the shell's exit code, -1 past the limit.
    void exitCode_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("code");
        QTest::newRow("success") << "true" << 0;
        QTest::newRow("failure") << "echo x; exit 3" << 3;
        QTest::newRow("missing program") << "tavik_programa_que_nao_existe" << 127;
        QTest::newRow("killed") << "kill -9 $$" << -1;
        QTest::newRow("past the limit") << "sleep 5" << -1;
    }
    void exitCode()
    {
        QFETCH(QString, command);
        QFETCH(int, code);
        int found = -2;
        ConsoleObject()(command, 300, &found);
        QCOMPARE(found, code);
    }

    void missingProgram()
    {
        const QString result = ConsoleObject()("tavik_programa_que_nao_existe --versao");
        QVERIFY2(result.contains("/bin/sh:"), qPrintable(result));
    }

    // Tool labels are parsed in English, whatever language the machine speaks.
    void commandsRunInCLocale()
    {
        qputenv("LANG", "pt_BR.UTF-8");
        qputenv("LC_MESSAGES", "pt_BR.UTF-8");
        qputenv("LANGUAGE", "pt_BR:pt");
        const QString env = ConsoleObject()("echo \"$LC_ALL|${LANGUAGE-sem}\"; "
                                            "date -u -d @0 '+%B %A'");
        qunsetenv("LANG");
        qunsetenv("LC_MESSAGES");
        qunsetenv("LANGUAGE");
        QCOMPARE(env, ConsoleObject::commandLocale() + "|sem\nJanuary Thursday\n");
        QCOMPARE(ConsoleObject::commandLocale(), QString("C.UTF-8"));
        const QString label = ConsoleObject()("ls /tavik/nao/existe");
        QVERIFY2(label.contains("No such file or directory"), qPrintable(label));
    }

    // The limit ends the shell and everything it started; what was written before stays.
    void timeLimitKillsTheWholeGroup()
    {
        QElapsedTimer clock;
        clock.start();
        const QString result = ConsoleObject()("echo $$; sleep 30 & sleep 30; echo depois", 1500);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 1400 && elapsed < 10000, qPrintable(QString::number(elapsed)));

        bool isPid = false;
        const qint64 shell = result.trimmed().toLongLong(&isPid);
        QVERIFY2(isPid && shell > 0, qPrintable(result));
        // The killed grandchild is reaped by whoever adopts it; give that a moment.
        QTRY_VERIFY_WITH_TIMEOUT(liveMembersOfGroup(shell).isEmpty(), 5000);
    }

    void standardInputGivesNoData()
    {
        QElapsedTimer clock;
        clock.start();
        const QString result = ConsoleObject()("head -c 10; echo \"[fim]\"", 1500);
        const qint64 elapsed = clock.elapsed();
        // The input channel stays open and empty: the read waits for data that never comes
        // (it neither ends at once nor reads this process's own input) until the limit stops it.
        QVERIFY2(elapsed >= 1400 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        QVERIFY2(result.isEmpty(), qPrintable(result));
    }

    // Many commands at once: each by the rules of a single one, its output in the place of its
    // command, whatever order they end in.
    void runAllKeepsEachOutputInPlace()
    {
        const QStringList commands = {"sleep 0.4; echo primeiro", "printf b >&2; printf a",
                                      "echo parcial; exit 3", "tavik_programa_que_nao_existe",
                                      "true"};
        QVector<bool> completed;
        const QStringList outputs = ConsoleObject().runAll(commands, 3, &completed);
        QCOMPARE(outputs.size(), commands.size());
        for (int i = 0; i < commands.size(); ++i)
            QCOMPARE(outputs.at(i), ConsoleObject()(commands.at(i)));
        QCOMPARE(completed, QVector<bool>(commands.size(), true));
        QCOMPARE(ConsoleObject().runAll({}, 2), QStringList());
    }

    void runAllBoundsHowManyRunAtOnce_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::newRow("one after another") << 1;
        QTest::newRow("three at a time") << 3;
    }
    void runAllBoundsHowManyRunAtOnce()
    {
        QFETCH(int, parallel);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString trace = CTavik::shellQuote(dir.filePath("trace"));
        QStringList commands;
        for (int i = 0; i < 7; ++i)
            commands << QStringLiteral("echo + >>%1; sleep 0.3; echo - >>%1").arg(trace);
        ConsoleObject().runAll(commands, parallel);
        int running = 0;
        int most = 0;
        const QByteArray marks = TestUtil::readFile(dir.filePath("trace"));
        for (char mark : marks) {
            running += mark == '+' ? 1 : mark == '-' ? -1 : 0;
            most = qMax(most, running);
        }
        QCOMPARE(marks.count('+'), 7);
        QCOMPARE(most, parallel);
    }

    // Each command has its own limit from its own start; one that overruns is ended with all it
    // started and reported, the others are not held up.
    void runAllLimitIsPerCommand()
    {
        QElapsedTimer clock;
        clock.start();
        QVector<bool> completed;
        const QStringList outputs = ConsoleObject().runAll(
            {"sleep 0.6; echo um", "echo $$; sleep 30 & sleep 30", "sleep 0.6; echo dois"}, 1,
            &completed, 1000);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 2000 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        QCOMPARE(outputs.at(0), QString("um\n"));
        QCOMPARE(outputs.at(2), QString("dois\n"));
        QCOMPARE(completed, QVector<bool>({true, false, true}));
        bool isPid = false;
        const qint64 shell = outputs.at(1).trimmed().toLongLong(&isPid);
        QVERIFY2(isPid && shell > 0, qPrintable(outputs.at(1)));
        QTRY_VERIFY_WITH_TIMEOUT(liveMembersOfGroup(shell).isEmpty(), 5000);
    }

    void shellQuote_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "nuvelto"
                               << "'nuvelto'";
        QTest::newRow("empty") << ""
                               << "''";
        QTest::newRow("spaces") << "Meu Pacote  2"
                                << "'Meu Pacote  2'";
        QTest::newRow("single quote") << "it's"
                                      << "'it'\\''s'";
        QTest::newRow("only quotes") << "''"
                                     << "''\\'''\\'''";
        QTest::newRow("command substitution") << "$(touch @MARK@)"
                                              << "'$(touch @MARK@)'";
        QTest::newRow("backticks") << "`touch @MARK@`"
                                   << "'`touch @MARK@`'";
        QTest::newRow("separators") << "a; touch @MARK@ && b | c > d"
                                    << "'a; touch @MARK@ && b | c > d'";
        QTest::newRow("double quotes and dollar") << "\"$HOME\" \\ *"
                                                  << "'\"$HOME\" \\ *'";
        QTest::newRow("line feed") << "linha1\nlinha2"
                                   << "'linha1\nlinha2'";
        QTest::newRow("leading dash") << "-n"
                                      << "'-n'";
        QTest::newRow("non-ASCII") << QStringLiteral("ação ü") << QStringLiteral("'ação ü'");
    }
    void shellQuote()
    {
        QFETCH(QString, value);
        QFETCH(QString, quoted);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString mark = dir.filePath("marca");
        value.replace("@MARK@", mark);
        quoted.replace("@MARK@", mark);

        QCOMPARE(CTavik::shellQuote(value), quoted);
        // Through a real shell the value comes back byte for byte and nothing in it runs.
        QCOMPARE(ConsoleObject()("printf %s " + CTavik::shellQuote(value)), value);
        QVERIFY(!QFile::exists(mark));
    }

    void verificarTavikInstalado_data()
    {
        QTest::addColumn<QString>("fixture"); // empty: no "service" program at all
        QTest::addColumn<bool>("installed");
        QTest::newRow("running") << "running.txt" << true;
        QTest::newRow("not running") << "not-running.txt" << false;
        QTest::newRow("unrecognized") << "unrecognized.txt" << false;
        QTest::newRow("one word") << "one-word.txt" << false;
        QTest::newRow("empty") << "empty.txt" << false;
        QTest::newRow("no service program") << "" << false;
    }
    void verificarTavikInstalado()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, installed);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        if (!fixture.isEmpty()) {
            // Stand-in for "service": prints its fixture for "tavik3 status" only.
            QVERIFY(writeScript(bin.filePath("service"),
                                "#!/bin/sh\n[ \"$*\" = \"tavik3 status\" ] || exit 2\n"
                                "exec /bin/cat \"$TAVIK_FAKE_SERVICE\"\n"));
            qputenv("TAVIK_FAKE_SERVICE",
                    QFile::encodeName(QStringLiteral(TAVIK_FIXTURES_DIR "/service/") + fixture));
        }
        qputenv("PATH",
                QFile::encodeName(bin.path()) + (fixture.isEmpty() ? "" : ":/usr/bin:/bin"));
        QCOMPARE(CTavik::verificarTavikInstalado(), installed);
    }

    void startProcess()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString out = dir.filePath("saida");
        bool ok = false;
        CTavik::startProcess("/bin/sh", true, &ok,
                             {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a b", out});
        QVERIFY(ok);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("a b"));

        // The program is a path, never a command line split into words.
        const QString error = CTavik::startProcess("/bin/echo ola", true, &ok, {});
        QVERIFY(!ok);
        QVERIFY(!error.isEmpty());

        CTavik::startProcess("/bin/true", true, nullptr, {}); // no out-flag wanted
    }

    // Only a process of the agent's own counts: run by root, in this PID namespace, from the
    // program of that name in the main folder. Each namesake differs from it in one of these.
    void findProc_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("started"); // "own", "replaced", or where the namesake runs
        QTest::addColumn<bool>("found");
        QTest::newRow("own program") << "tvkprobe"
                                     << "own" << true;
        QTest::newRow("own program, file replaced since") << "tvkprobe"
                                                          << "replaced" << true;
        QTest::newRow("same name, another folder") << "tvkprobe"
                                                   << "elsewhere" << false;
        QTest::newRow("main folder's program run by nobody") << "tvkprobe"
                                                             << "nobody" << false;
        QTest::newRow("nobody's copy in /tmp") << "tvkprobe"
                                               << "nobody elsewhere" << false;
        QTest::newRow("another PID namespace") << "tvkprobe"
                                               << "pid namespace" << false;
        // The kernel keeps 15 characters of a command name.
        QTest::newRow("name of 16 characters") << "tvkprobe_16chars"
                                               << "own" << false;
    }
    void findProc()
    {
        QFETCH(QString, name);
        QFETCH(QString, started);
        QFETCH(bool, found);
        QTemporaryDir main, elsewhere;
        QVERIFY(main.isValid() && elsewhere.isValid());
        // Open to nobody, as a main folder is.
        QVERIFY(QFile::setPermissions(main.path(), TestModules::kProgram));
        QVERIFY(QFile::setPermissions(elsewhere.path(), TestModules::kProgram));
        QVERIFY(!CTavik::findProc(name.toLatin1(), main.path()));

        qint64 pid = 0;
        if (started == "own")
            pid = TestModules::startProgram(main.filePath(name));
        else if (started == "replaced")
            pid = TestModules::writeProgram(main.filePath(name), "new build\n")
                      ? TestModules::startOwn(main.path(), name)
                      : 0;
        else if (started == "elsewhere")
            pid = TestModules::startProgram(elsewhere.filePath(name));
        else if (started == "nobody")
            pid = TestModules::startProgram(main.filePath(name), TestModules::asNobody());
        else if (started == "nobody elsewhere")
            pid = TestModules::startProgram(elsewhere.filePath(name), TestModules::asNobody());
        else
            pid =
                TestModules::startProgram(main.filePath(name), TestModules::inOtherPidNamespace());
        QVERIFY(pid > 0);

        QCOMPARE(CTavik::findProc(name.toLatin1(), main.path()), found);
        // The main folder named with a final "/", as the settings keep it.
        QCOMPARE(CTavik::findProc(name.toLatin1(), main.path() + "/"), found);
        const qint64 own = TestModules::processRunning(main.filePath(name));
        QCOMPARE(CTavik::findProcIds(name.toLatin1(), main.path()),
                 found ? QList<qint64>{own} : QList<qint64>());
        // Exactly the name.
        QVERIFY(!CTavik::findProc(name.left(name.size() - 1).toLatin1(), main.path()));
        QVERIFY(!CTavik::findProc(name.toUpper().toLatin1(), main.path()));

        QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
        QTRY_VERIFY(!CTavik::findProc(name.toLatin1(), main.path()));
    }

    // Every live process of exactly that command name, and no process that merely carries the
    // name in its command line.
    void findProcIds()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A name of this run alone: the suite of another checkout may run at the same time.
        const QString name = QStringLiteral("tvkids%1").arg(QCoreApplication::applicationPid());
        QVERIFY(QFile::copy("/bin/sleep", dir.filePath(name)));
        QProcess first, second, mention;
        first.start(dir.filePath(name), {"30"});
        second.start(dir.filePath(name), {"30"});
        mention.start("/bin/sh", {"-c", "sleep 30; echo " + name});
        QVERIFY(first.waitForStarted() && second.waitForStarted() && mention.waitForStarted());
        QList<qint64> ids = CTavik::findProcIds(name.toLatin1(), dir.path());
        std::sort(ids.begin(), ids.end());
        QList<qint64> expected{first.processId(), second.processId()};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(ids, expected);
        QVERIFY(CTavik::findProcIds(name.chopped(1).toLatin1(), dir.path()).isEmpty());
        for (QProcess *process : {&first, &second, &mention}) {
            process->kill();
            QVERIFY(process->waitForFinished());
        }
        QVERIFY(CTavik::findProcIds(name.toLatin1(), dir.path()).isEmpty());
    }

    // Any user may blank the name of a process of theirs; that must not hide the processes
    // listed after it.
    void findProcPassesOverUnreadableNames()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess blank;
        blank.start("/usr/bin/python3", {"-c", "import ctypes, sys, time\n"
                                               "ctypes.CDLL(None).prctl(15, b'', 0, 0, 0)\n"
                                               "print('pronto', flush=True)\ntime.sleep(30)\n"});
        // The line may come in more than one write (an unbuffered Python writes its end apart).
        QTRY_VERIFY_WITH_TIMEOUT(blank.canReadLine(), 10000);
        QCOMPARE(blank.readAll(), QByteArray("pronto\n"));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(blank.processId()));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        QVERIFY(stat.readAll().contains(" () "));

        QVERIFY(QFile::copy("/bin/sleep", dir.filePath("tvkprobe2")));
        QProcess probe; // started after, so listed after in /proc
        probe.start(dir.filePath("tvkprobe2"), {"30"});
        QVERIFY(probe.waitForStarted());
        QVERIFY(CTavik::findProc("tvkprobe2", dir.path()));

        probe.kill();
        blank.kill();
        QVERIFY(probe.waitForFinished() && blank.waitForFinished());
    }
};

QTEST_GUILESS_MAIN(TstConsole)
#include "tst_console.moc"
