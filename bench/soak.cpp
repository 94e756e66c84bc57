// The agent service under a long run and at rest, on the private machine of the tests
// (tests/support/agentmachine.h): enrolment by the real installer, then forced-collection
// requests one after the other with a fast collector stand-in, sampling the service's resident
// size and open descriptors after each tick; then a minute at rest with the watchdog running,
// counting both daemons' context switches. Prints the figures; run it through bench/soak.sh.
#include "agentmachine.h"

#include <cstdio>

using namespace TestModules;

namespace {

struct Sample
{
    qint64 residentKb = -1;
    // Of which: the process's own memory, and pages of mapped files (the shared libraries).
    qint64 anonymousKb = -1;
    qint64 fileKb = -1;
    int descriptors = -1;
    qint64 switches = -1;
};

Sample sample(qint64 pid)
{
    Sample s;
    const QString proc = QString("/proc/%1").arg(pid);
    s.residentKb = TestUtil::statusField(proc + "/status", "VmRSS");
    s.anonymousKb = TestUtil::statusField(proc + "/status", "RssAnon");
    s.fileKb = TestUtil::statusField(proc + "/status", "RssFile");
    s.descriptors = QDir(proc + "/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    // Every thread's voluntary and forced switches.
    s.switches = 0;
    for (const QString &task : QDir(proc + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString status = proc + "/task/" + task + "/status";
        s.switches += TestUtil::statusField(status, "voluntary_ctxt_switches") +
                      TestUtil::statusField(status, "nonvoluntary_ctxt_switches");
    }
    return s;
}

int fail(const char *what)
{
    std::fprintf(stderr, "soak: %s\n%s\n", what, qPrintable(AgentMachine::diagnostics()));
    return 1;
}

int run(int ticks, int idleSeconds)
{
    AgentMachine machine;
    if (!machine.setUp())
        return fail("the machine could not be set up");
    machine.setModules({"tavik-service", "nuvelto", "pevrin"});
    machine.setInterval("240");
    const QByteArray collector = "#!/bin/sh\ncat > coleta.json <<'EOF'\n"
                                 "{\"computador\": {}, \"hardware\": {}, \"software\": {}}\nEOF\n";
    if (!machine.publish("tavik-service", machine.serviceProgram()) ||
        !machine.publish("nuvelto", collector) ||
        !machine.publish("pevrin", TestUtil::readFile(TAVIK_BINARY_DIR "/watchdog/pevrin")))
        return fail("the programs could not be published");
    const AgentMachine::Run enrolment = machine.installer(
        {"-host=https://" + machine.manager().address() + "/", "-user=agente", "-pass=soak"});
    const qint64 service = AgentMachine::onlyProcess("tavik-service");
    if (enrolment.code != 0 || !service)
        return fail("enrolment failed");

    QElapsedTimer clock;
    clock.start();
    QVector<Sample> samples;
    for (int tick = 1; tick <= ticks; ++tick) {
        // Sampled once the tick has ended (its log upload is done).
        if (!machine.forceCollection())
            return fail("a forced tick did not end");
        QTest::qWait(50);
        if (AgentMachine::onlyProcess("tavik-service") != service)
            return fail("the service process changed");
        samples << sample(service);
        if (tick == 1 || tick == 20 || tick % 50 == 0)
            std::printf("tick %3d: resident %6lld kB, %3d open descriptors\n", tick,
                        samples.last().residentKb, samples.last().descriptors);
    }
    const double perTick = double(clock.elapsed()) / ticks;
    qint64 lowKb = LLONG_MAX, highKb = 0;
    int lowFd = INT_MAX, highFd = 0;
    for (int i = qMin(19, samples.size() - 1); i < samples.size(); ++i) {
        lowKb = qMin(lowKb, samples.at(i).residentKb);
        highKb = qMax(highKb, samples.at(i).residentKb);
        lowFd = qMin(lowFd, samples.at(i).descriptors);
        highFd = qMax(highFd, samples.at(i).descriptors);
    }
    std::printf("soak: %d ticks, %.0f ms a tick; from tick 20 to %d: resident %lld..%lld kB "
                "(spread %lld kB), open descriptors %d..%d\n",
                ticks, perTick, ticks, lowKb, highKb, highKb - lowKb, lowFd, highFd);

    // At rest: no tick of the service is due for hours; the watchdog passes once a minute.
    const qint64 watchdog = AgentMachine::onlyProcess("pevrin");
    if (!watchdog)
        return fail("the watchdog does not run");
    QTest::qWait(2000);
    const Sample serviceBefore = sample(service), watchdogBefore = sample(watchdog);
    QTest::qWait(idleSeconds * 1000);
    const Sample serviceAfter = sample(service), watchdogAfter = sample(watchdog);
    std::printf("idle %d s: tavik-service resident %lld kB (own %lld, files %lld), %lld context "
                "switches; pevrin resident %lld kB (own %lld, files %lld), %lld context switches\n",
                idleSeconds, serviceAfter.residentKb, serviceAfter.anonymousKb, serviceAfter.fileKb,
                serviceAfter.switches - serviceBefore.switches, watchdogAfter.residentKb,
                watchdogAfter.anonymousKb, watchdogAfter.fileKb,
                watchdogAfter.switches - watchdogBefore.switches);
    std::fflush(stdout);
    machine.tearDown();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList options = TestNamespaces::mountAndPidOptions();
    options << QStringLiteral("--net") << QStringLiteral("--uts");
    if (!TestNamespaces::reexecInside(argc, argv, "TAVIK_SOAK_NAMESPACE", options, TAVIK_NSINIT))
        return 1;
    QCoreApplication app(argc, argv);
    const int ticks = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const int idle = argc > 2 ? QByteArray(argv[2]).toInt() : 60;
    return run(ticks > 0 ? ticks : 200, idle > 0 ? idle : 60);
}
