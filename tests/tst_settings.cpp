#include "ctavik.h"
#include "identificadores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// The system-scope store is redirected into a temporary folder, so the machine's own settings
// file is never touched.
class TstSettings : public QObject
{
    Q_OBJECT

private:
    const QString org = QStringLiteral("Kestralon");
    const QString app = QStringLiteral("Tavik");
    QTemporaryDir m_dir;
    QString m_file;

    static QFileDevice::Permissions ownerOnly()
    {
        return QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    }
    QFileDevice::Permissions mode() const
    {
        // Only the plain Unix bits: Qt adds the "user" bits of the current process.
        return QFileInfo(m_file).permissions() &
               (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // NativeFormat: a path set for IniFormat would not move the native ".conf" file.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_dir.path());
        m_file = m_dir.path() + QStringLiteral("/Kestralon/Tavik.conf");
        QCOMPARE(QSettings(QSettings::SystemScope, org, app).fileName(), m_file);
    }

    void init() { QFile::remove(m_file); }

    void writeAndRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");

        QTest::newRow("text") << "applicationUrl" << QVariant("gerente.example.org:8443")
                              << "gerente.example.org:8443";
        QTest::newRow("boolean") << "enviaColeta" << QVariant(true) << "true";
        QTest::newRow("date") << "dataColetaEnviada" << QVariant("26/12/2026") << "26/12/2026";
        QTest::newRow("accents and quotes")
            << "password" << QVariant(QStringLiteral("senha ção \"x\"; =1"))
            << "senha ção \"x\"; =1";
    }
    void writeAndRead()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, text);

        QVERIFY(CTavik::setValueToRegistry(org, app, {{key, value}, {"usuario", "admin"}}));
        QCOMPARE(CTavik::getValueFromRegistry(org, app, key).toString(), text);
        QCOMPARE(CTavik::getValueFromRegistry(org, app, key).toBool(), value.toBool());
        QCOMPARE(CTavik::getValueFromRegistry(org, app, "usuario").toString(), QString("admin"));
        QCOMPARE(mode(), ownerOnly());
    }

    void laterWriteKeepsOtherKeysAndSeesOutsideChanges()
    {
        CTavik::setValueToRegistry(org, app, {{"mainFolder", "/opt/tavik/"}});
        CTavik::setValueToRegistry(org, app, {{"usuario", "u1"}});
        {
            // Another program writes in between: the next read must see it (nothing cached).
            QSettings other(m_file, QSettings::IniFormat);
            other.setValue("usuario", "u2");
        }
        QCOMPARE(CTavik::getValueFromRegistry(org, app, "usuario").toString(), QString("u2"));
        QCOMPARE(CTavik::getValueFromRegistry(org, app, "mainFolder").toString(),
                 QString("/opt/tavik/"));
    }

    void missingKeyIsInvalid()
    {
        CTavik::setValueToRegistry(org, app, {{"usuario", "admin"}});
        const QVariant value = CTavik::getValueFromRegistry(org, app, "nunca_escrita");
        QVERIFY(!value.isValid());
        QVERIFY(value.toString().isEmpty());
        QVERIFY(!value.toBool());
    }

    void readDoesNotCreateTheFile()
    {
        QVERIFY(!CTavik::getValueFromRegistry(org, app, "usuario").isValid());
        QVERIFY(!QFile::exists(m_file));
    }

    void removeRegistryClearsEverything()
    {
        CTavik::setValueToRegistry(org, app, {{"usuario", "admin"}, {"password", "segredo"}});
        QFile::setPermissions(m_file,
                              ownerOnly() | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        QVERIFY(CTavik::removeRegistry(org, app));
        QVERIFY(!CTavik::getValueFromRegistry(org, app, "usuario").isValid());
        QVERIFY(!CTavik::getValueFromRegistry(org, app, "password").isValid());
        QCOMPARE(mode(), ownerOnly());
    }

    // A store that cannot take the change says so; the caller decides how to report it.
    void refusedWriteIsReported()
    {
        // A folder in the settings file's place: the library can neither read nor replace it.
        QVERIFY(QDir().mkpath(m_file + QStringLiteral("/in-the-way")));
        const bool written = CTavik::setValueToRegistry(org, app, {{"usuario", "admin"}});
        const bool removed = CTavik::removeRegistry(org, app);
        const bool version = CTavik::salvarVersao("nuvelto");
        QVERIFY(QDir(m_file).removeRecursively());
        QVERIFY(!written);
        QVERIFY(!removed);
        QVERIFY(!version);
    }

    void salvarVersao()
    {
        QVERIFY(CTavik::salvarVersao("nuvelto"));
        QCOMPARE(CTavik::getValueFromRegistry(org, app, "versao_nuvelto").toString(),
                 QString("3.1.18"));
        QCOMPARE(Identificadores::AGENTE_VERSAO, QString("3.1.18"));
    }

    // The password lives in this file: it must end up owner-only whatever mode it had, and a
    // first write must not depend on the umask.
    void ownerOnlyMode_data()
    {
        QTest::addColumn<int>("before"); // -1: no file yet
        QTest::addColumn<int>("umaskValue");
        QTest::newRow("new file, umask 022") << -1 << 022;
        QTest::newRow("new file, umask 0") << -1 << 0;
        QTest::newRow("existing 0644") << 0644 << 022;
        QTest::newRow("existing 0666") << 0666 << 0;
    }
    void ownerOnlyMode()
    {
        QFETCH(int, before);
        QFETCH(int, umaskValue);

        if (before >= 0) {
            QSettings(m_file, QSettings::IniFormat).setValue("usuario", "antigo");
            QVERIFY(QFile::exists(m_file));
            QCOMPARE(::chmod(QFile::encodeName(m_file).constData(), before), 0);
        }
        const mode_t old = ::umask(umaskValue);
        CTavik::setValueToRegistry(org, app, {{"password", "segredo"}});
        ::umask(old);
        QCOMPARE(mode(), ownerOnly());
        QCOMPARE(CTavik::getValueFromRegistry(org, app, "password").toString(), QString("segredo"));
        if (before >= 0)
            QCOMPARE(CTavik::getValueFromRegistry(org, app, "usuario").toString(),
                     QString("antigo"));
    }
};

QTEST_GUILESS_MAIN(TstSettings)
#include "tst_settings.moc"
