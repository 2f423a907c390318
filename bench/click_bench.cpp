// glix-click-bench: times the repair pass a click on "Kill GLIXs" starts against
// the headless driver (glix-pass, a separate process) on the same large level.
// The click-started pass should stay within 1.1x of the driver. A third run, the
// engine alone in this process with an observer that does nothing, tells the
// window's own share apart from the difference between two processes.
//
//   glix-click-bench [MIB [ROUNDS]]      (default: 256 MiB, 3 rounds)
//
// Each round of each side gets a fresh copy of the level, flushed to disk before the
// clock starts. Runs under the offscreen platform unless QT_QPA_PLATFORM says otherwise.
// Exit status as glix-bench: 0 the target holds, 1 failure, 2 usage, 3 target missed.

#include "figures.hpp"
#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "main_window.hpp"
#include "synthetic_level.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString kLevelName = QStringLiteral("bench.jed");

[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "glix-click-bench: %s\n", qPrintable(what));
    std::exit(1);
}

// A third of the surfaces are GLIXs, so the counter changes hundreds of
// thousands of times on a level of a few hundred MiB.
constexpr std::uint32_t kGlixPerMille = 333;

void freshCopy(const QString& master, const QString& level)
{
    QFile::remove(level);
    if (!QFile::copy(master, level))
        fail(QStringLiteral("cannot copy the level to ") + level);
    // The pass makes its result durable; the copy's own dirty pages must not be on its bill.
    ::sync();
}

struct Timing {
    double seconds = 0; // wall clock
    double cpu = 0;     // user + system time of the process doing the pass
    QString count;
};

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Timing timeDriver(const QString& folder)
{
    QProcess driver;
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer clock;
    clock.start();
    driver.start(QStringLiteral(GLIX_PASS_PROGRAM), {folder, kLevelName});
    if (!driver.waitForFinished(-1) || driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 0)
        fail(QStringLiteral("the driver failed"));
    const double seconds = clock.nsecsElapsed() / 1e9;
    return {seconds, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore,
            QString::fromLatin1(driver.readAllStandardOutput().trimmed())};
}

Timing timeClick()
{
    glix::ui::MainWindow form(
        [](QMessageBox& box) { fail(QStringLiteral("the pass failed: ") + box.text()); });
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        fail(QStringLiteral("the window did not show"));
    auto* file1 = form.findChild<QListWidget*>(QStringLiteral("File1"));
    const QList<QListWidgetItem*> items = file1->findItems(kLevelName, Qt::MatchExactly);
    if (items.isEmpty())
        fail(QStringLiteral("the level is not in File1"));
    QTest::mouseClick(file1->viewport(), Qt::LeftButton, {}, file1->visualItemRect(items.first()).center());

    auto* kill = form.findChild<QAbstractButton*>(QStringLiteral("Picture6"));
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(kill, Qt::LeftButton);
    const double seconds = clock.nsecsElapsed() / 1e9;
    return {seconds, cpuSeconds(RUSAGE_SELF) - cpuBefore,
            form.findChild<QLabel*>(QStringLiteral("Label1"))->text()};
}

Timing timeInProcess(const QString& folder)
{
    glix::QuietObserver quiet;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    const glix::PassResult result
        = glix::run_repair_pass(QFile::encodeName(folder).toStdString(), kLevelName.toStdString(), quiet);
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (!result.ok())
        fail(QString::fromStdString(glix::describe(*result.failure)));
    return {seconds, cpuSeconds(RUSAGE_SELF) - cpuBefore, QString::number(result.repaired)};
}

} // namespace

int main(int argc, char* argv[])
{
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: glix-click-bench [MIB [ROUNDS]]\n");
        return 2;
    }

    QTemporaryDir work;
    if (!work.isValid())
        fail(QStringLiteral("cannot make a temporary folder"));
    const QString folder = work.path() + QStringLiteral("/levels");
    const QString master = work.path() + QStringLiteral("/master.level");
    // Dir1 starts at HOME, so the window opens on the bench's folder; both sides keep
    // their temporary file there too.
    qputenv("HOME", folder.toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (work.path() + QStringLiteral("/cache")).toLocal8Bit());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::printf("making a %lld MiB level in %s ...\n", mib, qPrintable(work.path()));
    std::fflush(stdout);
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("cannot make the level's folder"));
    glix_bench::LevelFacts facts;
    try {
        facts = glix_bench::write_level(QFile::encodeName(master).toStdString(),
                                        static_cast<std::uint64_t>(mib) * glix_bench::kMiB, kGlixPerMille);
    } catch (const std::exception& error) {
        fail(QStringLiteral("cannot write the level: ") + QString::fromLocal8Bit(error.what()));
    }
    const QString level = folder + QLatin1Char('/') + kLevelName;

    // Each side gets a fresh, flushed copy; the order alternates so neither always
    // runs on the heels of the other's write-back.
    std::vector<Timing> driverRuns, clickRuns, quietRuns;
    const auto run = [&](std::vector<Timing>& runs, const std::function<Timing()>& pass) {
        freshCopy(master, level);
        runs.push_back(pass());
    };
    for (int round = 1; round <= rounds; ++round) {
        const auto driver = [&] { run(driverRuns, [&] { return timeDriver(folder); }); };
        const auto click = [&] { run(clickRuns, timeClick); };
        if (round % 2 == 1) {
            driver();
            click();
        } else {
            click();
            driver();
        }
        run(quietRuns, [&] { return timeInProcess(folder); });
        const Timing& d = driverRuns.back();
        const Timing& c = clickRuns.back();
        const Timing& q = quietRuns.back();
        const QString expected = QString::number(facts.glixes);
        if (d.count != expected || c.count != expected || q.count != expected)
            fail(QStringLiteral("counts differ from the level's %1 GLIXs: driver %2, window %3, engine %4")
                     .arg(expected, d.count, c.count, q.count));
        std::printf("round %d: driver %.3f s (cpu %.3f), click %.3f s (cpu %.3f), engine alone in "
                    "this process %.3f s (cpu %.3f); %s repaired\n",
                    round, d.seconds, d.cpu, c.seconds, c.cpu, q.seconds, q.cpu, qPrintable(c.count));
        std::fflush(stdout);
    }

    const auto median = [](const std::vector<Timing>& runs, double Timing::*field) {
        std::vector<double> values;
        for (const Timing& t : runs)
            values.push_back(t.*field);
        return glix_bench::median(values);
    };
    const double driver = median(driverRuns, &Timing::seconds);
    const double click = median(clickRuns, &Timing::seconds);
    const double alone = median(quietRuns, &Timing::seconds);
    const double ratio = click / driver;
    const double cpuRatio = median(clickRuns, &Timing::cpu) / median(driverRuns, &Timing::cpu);
    std::printf("median of %d: driver %.3f s, click %.3f s: ratio %.3f (cpu %.3f)\n", rounds, driver, click,
                ratio, cpuRatio);
    // The window's own share: the same pass in the same process, with and without it.
    std::printf("the window's share: click / engine alone in this process = %.3f\n", click / alone);

    glix_bench::Targets targets("glix-click-bench");
    targets.check("click/driver <= 1.10", ratio <= 1.10, QByteArray::number(ratio, 'f', 3).toStdString());
    return targets.exit_status();
}
