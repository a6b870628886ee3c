/*
 * Runs a diagnosis on a worker thread and shows its lines under a summary. Start launches the
 * worker, which posts the finished text to Finished on the GUI thread. When the diagnosis needs to
 * observe traffic, WireLook posts the request to the GUI thread, where helperLook is called, and
 * the worker waits for the answer or falls back to LookAtWire. `running` keeps a second diagnosis
 * from starting, and `closing` makes a waiting worker give up.
 */
#include "FormDiagnosis.h"

#include <chrono>
#include <future>
#include <memory>
#include <sstream>

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "DiagnosisConclusion.h"

TfrmDiagnosis::TfrmDiagnosis(QWidget *parent)
    : QDialog(parent)
    , lblSummary(new QLabel(this))
    , memoDiagnosis(new QPlainTextEdit(this))
    , btnClose(new QPushButton("&Close", this))
{
    setObjectName("frmDiagnosis");
    setWindowTitle("Velmora");
    lblSummary->setObjectName("lblSummary");
    memoDiagnosis->setObjectName("memoDiagnosis");
    btnClose->setObjectName("btnClose");
    // Start copies this function into the worker, so it runs off the GUI thread and must not touch
    // the widgets.
    run = [this](const Settings &settings, const std::string &wanted, std::ostream &out) {
        DiagnosisEnvironment environment = DiagnosisEnvironment::System();
        environment.observe = [this](const GroupLine &line, const std::string &interface, int seconds) {
            return WireLook(line, interface, seconds);
        };
        return RunDiagnosis(settings, wanted, environment, out);
    };

    lblSummary->setWordWrap(true);
    QFont bold = lblSummary->font();
    bold.setBold(true);
    lblSummary->setFont(bold);
    lblSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    memoDiagnosis->setReadOnly(true);
    // Wrapped to the box's width: a long check line is read without scrolling sideways.
    memoDiagnosis->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memoDiagnosis->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setStyleHint(QFont::TypeWriter);
    memoDiagnosis->setFont(fixed);
    memoDiagnosis->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(btnClose, QDialogButtonBox::RejectRole);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(lblSummary);
    layout->addWidget(memoDiagnosis, 1);
    layout->addWidget(buttons);
    resize(760, 320);
}

TfrmDiagnosis::~TfrmDiagnosis()
{
    // The checks end by themselves within their few seconds of watching; a
    // wait for the helper's answer, which this thread would deliver, ends now.
    closing = true;
    // The worker still uses this object, and destroying a std::thread that is joinable would end
    // the program.
    if (worker.joinable())
        worker.join();
}

// For the worker thread only: on the GUI thread the wait would block the event loop that has to
// deliver the request.
Observation TfrmDiagnosis::WireLook(const GroupLine &line, const std::string &interface, int seconds)
{
    using namespace std::chrono_literals;
    // Shared, because a late answer may arrive after this call has given up. As this call holds
    // the promise too, a helper that drops `done` unused leads to the deadline, not to a broken
    // promise.
    auto answer = std::make_shared<std::promise<std::optional<Observation>>>();
    std::future<std::optional<Observation>> answered = answer->get_future();
    QMetaObject::invokeMethod(
        this,
        [this, answer, line, interface, seconds] {
            const auto done = [answer](std::optional<Observation> seen) { answer->set_value(std::move(seen)); };
            // A promise takes one value, so helperLook may call `done` once at most, and not at
            // all if it returns false; a second set_value throws. An empty answer sends the worker
            // to LookAtWire.
            if (!helperLook || !helperLook(line, interface, seconds, done))
                answer->set_value(std::nullopt);
        },
        Qt::QueuedConnection);
    // The helper answers after its look; one that hangs is not waited for much longer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + 15s;
    // Waits in steps of 50 ms so that `closing` is noticed soon. A look of 5 seconds gets 20 in
    // all before the worker looks for itself.
    while (answered.wait_for(50ms) != std::future_status::ready) {
        if (closing) {
            Observation none;
            none.error = ECANCELED;
            return none;
        }
        if (std::chrono::steady_clock::now() > end)
            return LookAtWire(line, interface, seconds);
    }
    std::optional<Observation> seen = answered.get();
    return seen ? std::move(*seen) : LookAtWire(line, interface, seconds);
}

QString TfrmDiagnosis::Summary(const std::string &wanted, int verdict, const QString &lines)
{
    return QString::fromLocal8Bit(DiagnosisConclusion(wanted, verdict, lines.toLocal8Bit().toStdString()).c_str());
}

bool TfrmDiagnosis::Start(const Settings &settings, const std::string &wanted)
{
    if (running)
        return false;
    // A finished thread stays joinable until it is joined, and assigning a new one over it would
    // end the program.
    if (worker.joinable())
        worker.join();
    running = true;
    group = wanted;
    lblSummary->setText(QString("Diagnosing %1 ...").arg(QString::fromStdString(wanted)));
    memoDiagnosis->clear();
    // The settings, the group and the runner are captured as copies, so the caller's own may
    // change or go while the worker runs.
    worker = std::thread([this, settings, wanted, runner = run] {
        std::ostringstream out;
        // Stands if the runner throws; the [FAIL] line then follows whatever it had already
        // written.
        int verdict = 1;
        try {
            verdict = runner(settings, wanted, out);
        } catch (const std::exception &error) {
            out << "[FAIL] " << error.what() << '\n';
        }
        const QString lines = QString::fromLocal8Bit(out.str().c_str());
        // Back on the GUI thread. The box waits for this thread before it
        // goes, and a queued call to a box that went is dropped.
        QMetaObject::invokeMethod(this, [this, lines, verdict] { Finished(lines, verdict); }, Qt::QueuedConnection);
    });
    show();
    raise();
    return true;
}

void TfrmDiagnosis::Finished(const QString &lines, int verdict)
{
    // From here on Start accepts another run. Until now it refused, so `group` still names the
    // group these lines are about.
    running = false;
    lblSummary->setText(Summary(group, verdict, lines));
    memoDiagnosis->setPlainText(lines);
}
