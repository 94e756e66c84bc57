#ifndef AGENTMACHINE_H
#define AGENTMACHINE_H

// One machine for the whole programs of the agent, inside the private mount, process, network and
// host-name namespaces of a test program (run under tavik_nsinit): memory folders over /tmp, /run,
// /usr/share (with the default main folder /usr/share/tavik), /etc/xdg (the settings store),
// /etc/init.d (the real init script) and /etc/ssl/certs (the test authority alone); /usr/bin and
// /usr/sbin get a memory layer holding fake system tools that print fixtures, since the init
// script gives the daemons a PATH of its own. A veth pair gives the computer description a
// running interface. The scripted test manager speaks HTTPS; the programs and modules come from
// a real HTTP download server.

#include "ctavik.h"
#include "namespaces.h"
#include "testmodules.h"
#include "testservers.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopedPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class AgentMachine
{
public:
    struct Run
    {
        int code = -1;
        QString out;
    };

    static QString mainFolder() { return QStringLiteral("/usr/share/tavik/"); }
    static QString settingsFile() { return QStringLiteral("/etc/xdg/Kestralon/Tavik.conf"); }
    static QString hostName() { return QStringLiteral("tavik-lab-01"); }
    // Secrets that no log line and no upload but the login may carry.
    static QString cipherKey() { return QStringLiteral("Ck-90b4aa"); }
    static QString downloadPassword() { return QStringLiteral("Dl-2c8e11"); }

    AgentMachine() = default;
    AgentMachine(const AgentMachine &) = delete;
    AgentMachine &operator=(const AgentMachine &) = delete;
    ~AgentMachine() { tearDown(); }

    // The whole machine; false, with a warning, when a step failed.
    bool setUp()
    {
        ::umask(022);
        const QByteArray host = hostName().toLatin1();
        if (::sethostname(host.constData(), size_t(host.size())) != 0 ||
            !shell("ip link set lo up && ip link add v0 address 02:00:00:00:00:01 type veth peer "
                   "name v1 address 02:00:00:00:00:02 && ip addr add 192.0.2.10/24 dev v0 && "
                   "ip link set v0 up && ip link set v1 up"))
            return false;
        // The temporary folder, open to all; the test's own folders live there too, in memory.
        // /run holds the runtime folder of the daemons' sockets.
        if (!memoryFolder(QStringLiteral("/tmp"), QStringLiteral("mode=1777")) ||
            !memoryFolder(QStringLiteral("/run"), QStringLiteral("mode=0755")))
            return false;
        m_root.reset(new QTemporaryDir(QStringLiteral("/tmp/agent-XXXXXX")));
        if (!m_root->isValid() || !QFile::setPermissions(m_root->path(), TestModules::kProgram))
            return false;
        for (const char *folder : {"xdg", "initd", "certs", "www/modulos"}) {
            if (!QDir(m_root->path()).mkpath(QString::fromLatin1(folder)))
                return false;
        }
        if (!inMemory(QStringLiteral("/usr/share")) || !bind(path("xdg"), "/etc/xdg") ||
            !bind(path("initd"), "/etc/init.d") || !bind(path("certs"), "/etc/ssl/certs") ||
            !QFile::copy(QStringLiteral(TAVIK_TESTS_DIR "/../packaging/tavik3"),
                         QStringLiteral("/etc/init.d/tavik3")) ||
            !QFile::setPermissions(QStringLiteral("/etc/init.d/tavik3"), TestModules::kProgram))
            return false;
        if (QProcess::execute(QStringLiteral("cp"),
                              {QStringLiteral("-R"),
                               QStringLiteral(TAVIK_FIXTURES_DIR "/software/debian"),
                               softwareFolder()}) != 0 ||
            !installFakeTools())
            return false;

        m_certificates.reset(new TestCertificates);
        m_manager.reset(new TestManager);
        m_http.reset(new TestDownloadServer);
        if (!m_certificates->create() || !m_certificates->writeTrustFolder("/etc/ssl/certs") ||
            !m_manager->startTls(*m_certificates) || !m_http->startHttp(path("www"))) {
            qWarning("test servers: %s %s", qPrintable(m_manager->errorString()),
                     qPrintable(m_http->errorString()));
            return false;
        }
        m_service = TestUtil::readFile(QStringLiteral(TAVIK_BINARY_DIR "/service/tavik-service"));
        return !m_service.isEmpty() && setRoutes();
    }

    // Ends every agent process of the namespace, stops the servers, unmounts.
    void tearDown()
    {
        killAgent();
        m_http.reset();
        m_manager.reset();
        m_certificates.reset();
        // /tmp, the first, holds the test's folder: it goes last.
        while (m_mounts.size() > 1)
            ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
        m_root.reset();
        while (!m_mounts.isEmpty())
            ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
    }

    static void killAgent()
    {
        for (const char *name : {"pevrin", "tavik-service", "nuvelto"}) {
            for (qint64 pid : TestModules::processesNamed(QString::fromLatin1(name)))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        for (const char *name : {"pevrin", "tavik-service", "nuvelto"}) {
            for (qint64 pid : TestModules::processesNamed(QString::fromLatin1(name)))
                TestModules::ends(pid);
        }
    }

    // The one process named name, waiting up to timeoutMs for there to be exactly one (a daemon
    // that starts, or a child between its fork and its exec, shows under the name for a moment);
    // 0 when there never is.
    static qint64 onlyProcess(const QString &name, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const QList<qint64> pids = TestModules::processesNamed(name);
            if (pids.size() == 1)
                return pids.first();
            if (clock.elapsed() > timeoutMs)
                return 0;
            QTest::qWait(50);
        }
    }

    QString path(const QString &name) const { return m_root->filePath(name); }
    QString softwareFolder() const { return path(QStringLiteral("software")); }
    TestManager &manager() { return *m_manager; }
    // The authority the machine trusts and the server certificate its manager speaks with, for
    // another manager that the agent's programs trust as well.
    const TestCertificates &certificates() const { return *m_certificates; }
    TestDownloadServer &http() { return *m_http; }
    QByteArray serviceProgram() const { return m_service; }
    QMap<QString, QString> hashes() const { return m_hashes; }

    // The package git appears on the machine that the fake package tools show, or goes again.
    bool addPackage() const
    {
        QFile selections(softwareFolder() + "/selections");
        QFile installed(softwareFolder() + "/installed");
        return selections.open(QIODevice::Append) &&
               selections.write("git\t\t\t\t\t\tinstall\n") > 0 &&
               installed.open(QIODevice::Append) &&
               installed.write("git\tinstall ok installed\t1:2.39.2-1.1\n") > 0 &&
               TestUtil::writeFile(softwareFolder() + "/apt-cache/git",
                                   "Package: git\nVersion: 1:2.39.2-1.1\n"
                                   "Homepage: https://git-scm.com/\n\n");
    }
    bool removePackage() const
    {
        const QString path = softwareFolder() + "/selections";
        QString text = TestUtil::readText(path);
        text.remove(QStringLiteral("git\t\t\t\t\t\tinstall\n"));
        const QString installedPath = softwareFolder() + "/installed";
        QString installed = TestUtil::readText(installedPath);
        installed.remove(QStringLiteral("git\tinstall ok installed\t1:2.39.2-1.1\n"));
        return TestUtil::writeFile(path, text.toUtf8()) &&
               TestUtil::writeFile(installedPath, installed.toUtf8()) &&
               QFile::remove(softwareFolder() + "/apt-cache/git");
    }

    // The modules the manager lists, in run order.
    void setModules(const QStringList &names) { m_modules = names; }
    void setInterval(const QString &minutes) { m_interval = minutes; }
    // Serves bytes under the module's name and lists hash (default: their MD5) for it.
    bool publish(const QString &name, const QByteArray &bytes, const QString &hash = QString())
    {
        m_hashes.insert(name, hash.isNull() ? TestModules::md5Of(bytes) : hash);
        return TestUtil::writeFile(path(QStringLiteral("www/modulos/")) + name, bytes) &&
               setRoutes();
    }

    QJsonObject configuration() const
    {
        QJsonArray modules;
        for (const QString &name : m_modules)
            modules.append(TestModules::module(name, m_hashes.value(name)));
        QJsonObject document = TestModules::config(
            modules, TestModules::downloadMethod("http", m_http->address(), "modulos", "baixar",
                                                 downloadPassword()));
        QJsonObject agent = document.value("agentcomputer").toObject();
        agent.insert("applicationUrl", "https://" + m_manager->address() + "/");
        agent.insert("configuracoes",
                     QJsonObject{{"nu_intervalo_exec", m_interval}, {"nu_forca_coleta", "false"}});
        agent.insert("actions", QJsonObject{{"col_hard", true}, {"col_soft", true}});
        document.insert("agentcomputer", agent);
        return document;
    }

    // Every route answered as a working manager does, but those replaced.
    bool setRoutes(const QJsonObject &replaced = QJsonObject())
    {
        if (!m_manager)
            return true;
        const QJsonObject ok{{"ok", true}};
        QJsonObject routes{
            {"/ws/neo/getLogin",
             TestManager::jsonAnswer(QJsonObject{{"session", "s-1"}, {"chavecript", cipherKey()}})},
            {"/ws/neo/getTest", TestManager::jsonAnswer(QJsonObject{{"teste", "ok"}})},
            {"/ws/neo/config", TestManager::jsonAnswer(configuration())},
            {"/ws/neo/mapa/config", TestManager::jsonAnswer(QJsonObject{{"col_patr", false}})},
            {"/ws/neo/coleta", TestManager::jsonAnswer(ok)},
            {"/ws/neo/modifications", TestManager::jsonAnswer(ok)},
            {"/ws/neo/log", TestManager::jsonAnswer(ok)}};
        for (auto it = replaced.constBegin(); it != replaced.constEnd(); ++it)
            routes.insert(it.key(), it.value());
        return m_manager->setScript(routes);
    }

    QList<QJsonObject> requestsSince(int mark, const QString &route = QString()) const
    {
        QList<QJsonObject> found;
        const QList<QJsonObject> all = m_manager->requests();
        for (int i = mark; i < all.size(); ++i) {
            if (route.isEmpty() || all.at(i).value("path").toString() == route)
                found << all.at(i);
        }
        return found;
    }

    static QJsonObject bodyOf(const QJsonObject &request)
    {
        return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
    }

    // The texts of one logger's lines in one log file of the main folder.
    static QStringList logLines(const QString &file, const QString &logger)
    {
        return TestModules::logTexts(mainFolder() + "Logs/" + file, logger);
    }
    static QStringList timerLines(const QString &file = QStringLiteral("tavik.log"))
    {
        return logLines(file, QStringLiteral("Tavik Daemon (Timer)"));
    }
    // The end of both log files, for a failure message.
    static QString diagnostics()
    {
        QString text;
        for (const char *file : {"tavik.log", "tavik_error.log"})
            text += TestUtil::readText(mainFolder() + "Logs/" + file);
        return text.right(6000);
    }

    Run installer(const QStringList &arguments) const
    {
        Run run;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(m_root->path());
        process.start(QStringLiteral(TAVIK_BINARY_DIR "/install-tavik/install-tavik"), arguments);
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(5000);
            return run;
        }
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAll());
        return run;
    }

    // Waits until the Timer's lines in file hold one more line equal to text than before.
    static bool waitForLine(const QString &text, int before, int timeoutMs,
                            const QString &file = QStringLiteral("tavik.log"))
    {
        QElapsedTimer clock;
        clock.start();
        while (timerLines(file).count(text) <= before) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(200);
        }
        return true;
    }

    // Asks the running service for a collection and waits for that tick's forced upload and for
    // its log upload, which comes after it.
    bool forceCollection(int timeoutMs = 60000) const
    {
        return requestTick(QStringLiteral("Coleta forçada enviada com sucesso."), timeoutMs);
    }

    // Asks the running service for a tick and waits for the Timer's line text in file and, unless
    // that line ends the tick at its exchange, for the tick's log upload.
    bool requestTick(const QString &text, int timeoutMs = 60000,
                     const QString &file = QStringLiteral("tavik.log")) const
    {
        const QString logSent = QStringLiteral("Log enviado com sucesso.");
        const int before = timerLines(file).count(text);
        const int sent = timerLines().count(logSent);
        if (installer({QStringLiteral("-forcaColeta")}).code != 0 ||
            !waitForLine(text, before, timeoutMs, file))
            return false;
        return text == QLatin1String("Problemas ao comunicar com gerente.") || text == logSent ||
               waitForLine(logSent, sent, timeoutMs);
    }

    static bool shell(const QString &command)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        const bool ok = process.waitForFinished(60000) &&
                        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok)
            qWarning("%s: %s", qPrintable(command), process.readAll().constData());
        return ok;
    }

    // A mount that tearDown() undoes.
    bool mount(const QString &source, const QString &target, const char *type, unsigned long flags,
               const QString &options = QString())
    {
        if (!TestNamespaces::mountOrWarn(source, target, type, flags, options))
            return false;
        m_mounts << target;
        return true;
    }
    bool bind(const QString &source, const QString &target)
    {
        return mount(source, target, nullptr, MS_BIND);
    }
    // An empty memory folder over target, the build folders lying below it still in sight.
    bool memoryFolder(const QString &target, const QString &options)
    {
        if (!TestNamespaces::memoryFolderOver(target, options))
            return false;
        m_mounts << target;
        return true;
    }
    void unmount(const QString &target)
    {
        if (m_mounts.removeOne(target))
            ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
    }

private:
    bool inMemory(const QString &folder)
    {
        const QString layers = path(QStringLiteral("layers") + folder);
        if (!QDir().mkpath(layers) || !TestNamespaces::overlayInMemory(folder, layers))
            return false;
        m_mounts << layers << folder;
        return true;
    }

    bool installFakeTools()
    {
        // The hardware tools print the notebook fixture; the package tools print a changeable
        // copy of the Debian fixture; apt-get installs nothing; who names two users.
        const QString hardware = QStringLiteral(TAVIK_TESTS_DIR "/hardware/fakebin/tool");
        const QMap<QString, QString> tools{
            {"lshw", hardware},
            {"dmidecode", hardware},
            {"lscpu", hardware},
            {"df", hardware},
            {"lpstat", hardware},
            {"tune2fs", hardware},
            {"dpkg", TAVIK_TESTS_DIR "/fakebin/dpkg"},
            {"dpkg-query", TAVIK_TESTS_DIR "/fakebin/dpkg-query"},
            {"apt-cache", TAVIK_TESTS_DIR "/fakebin/apt-cache"},
            {"whereis", TAVIK_TESTS_DIR "/fakebin/whereis"},
            {"who", TAVIK_TESTS_DIR "/fakebin/who"},
            {"apt-get", TAVIK_TESTS_DIR "/collector/fakebin/apt-get"}};
        if (!inMemory(QStringLiteral("/usr/bin")) || !inMemory(QStringLiteral("/usr/sbin")))
            return false;
        // In both folders: whichever of them holds the real tool, the fake one is found first.
        for (const char *folder : {"/usr/sbin/", "/usr/bin/"}) {
            for (auto it = tools.constBegin(); it != tools.constEnd(); ++it) {
                const QString name = QString::fromLatin1(folder) + it.key();
                QFile::remove(name);
                if (!QFile::link(it.value(), name))
                    return false;
            }
        }
        qputenv("TAVIK_HW_BASE", TAVIK_FIXTURES_DIR "/hardware/notebook");
        qputenv("TAVIK_FAKE_SOFTWARE", QFile::encodeName(softwareFolder()));
        qputenv("TAVIK_FAKE_WHO", TAVIK_FIXTURES_DIR "/who/two-users");
        qputenv("TAVIK_FAKE_APT_LOG", QFile::encodeName(path(QStringLiteral("apt-get.log"))));
        return true;
    }

    QScopedPointer<QTemporaryDir> m_root;
    QScopedPointer<TestCertificates> m_certificates;
    QScopedPointer<TestManager> m_manager;
    QScopedPointer<TestDownloadServer> m_http;
    QStringList m_mounts;
    QStringList m_modules;
    QMap<QString, QString> m_hashes;
    QString m_interval = QStringLiteral("1");
    QByteArray m_service;
};

// The main of a test program that runs inside its own mount, process, network and host-name
// namespaces under TAVIK_NSINIT.
#define TAVIK_AGENT_MACHINE_TEST_MAIN(TestObject, mark)                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QStringList options = TestNamespaces::mountAndPidOptions();                                \
        options << QStringLiteral("--net") << QStringLiteral("--uts");                             \
        if (!TestNamespaces::reexecInside(argc, argv, mark, options, TAVIK_NSINIT))                \
            return 1;                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#endif // AGENTMACHINE_H
