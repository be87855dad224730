// A created console dialog on the fake engine, with its workers' reports and
// its message boxes recorded.
#pragma once

#include "dialog/quarndemodlg.h"
#include "dialog/samplerequest.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "res/resource.h"
#include "tests/fakeengine/fakeengine.h"
#include "tests/support/console_window.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

#include <quarn/quarn.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quarn::test {

using namespace std::chrono_literals;

// Waits on a condition that needs the UI thread's events delivered; a
// failure says what the window showed last.
template <class Pred>
::testing::AssertionResult pump(const CQuarnDemoDlg& window, Pred pred,
                                std::chrono::milliseconds deadline = 60s) {
    // The window is passed so a failure can report what it last showed; the 60-second default
    // suits slow machines.
    return pumpWindow(window, pred, deadline);
}

// An engine status text: the state, then further members as written
// (",\"speed\":5").
inline std::u16string StatusJson(std::int32_t state, const std::string& members = "") {
    // members must begin with a comma. StatusJson(3, ",\"speed\":5") yields {"state":3,"speed":5}
    // as UTF-16.
    return u16("{\"state\":" + std::to_string(state) + members + "}");
}

// One posted message as the filter saw it: wParam narrowed to 32 bits, plus a copy of the
// TransferInfo when lParam is nonzero.
struct Report {
    UINT message;
    std::int32_t wParam;
    LPARAM lParam;
    std::uint32_t sender;
    std::optional<TransferInfo> record;
};

// Sees each posted report before the dialog does, and lets it through.
class ReportRecorder : public QObject {
public:
    std::vector<Report> reports;

    // Keeps reports in arrival order, so back() is a sender's latest report.
    std::vector<Report> From(std::uint32_t sender) const {
        std::vector<Report> out;
        for (const Report& r : reports)
            if (r.sender == sender) out.push_back(r);
        return out;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only transfer error and progress messages are recorded; all other events pass by
        // unrecorded.
        if (event->type() == QEvent::Type(WM_TRANSFER_ERROR) ||
            event->type() == QEvent::Type(WM_TRANSFER_PROGRESS)) {
            const auto* m = static_cast<const platform::CPostedMessage*>(event);
            platform::AcceptMessage(m);
            Report r{m->Message(),
                     static_cast<std::int32_t>(static_cast<std::intptr_t>(m->WParam())),
                     m->LParam(), m->Sender(), std::nullopt};
            // The record is copied while the event is still being delivered, so tests read it
            // later without touching the posted pointer.
            if (m->LParam()) r.record = *reinterpret_cast<const TransferInfo*>(m->LParam());
            reports.push_back(std::move(r));
        }
        // The base QObject::eventFilter returns false, so the dialog still receives every event.
        return QObject::eventFilter(watched, event);
    }
};

struct Box {
    QString caption;
    QString text;
    UINT type;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake engine is reset before the dialog exists, so no script or call log carries over
        // from an earlier test.
        fakeengine::Reset();
        platform::SetMessageBoxHandler(
            [this](const QString& caption, const QString& text, UINT type) {
                boxes.push_back({caption, text, type});
                // Every box is recorded and answered with 1 at once, so no test blocks on a dialog
                // box.
                return 1;
            });
        dlg = std::make_unique<CQuarnDemoDlg>();
        ASSERT_TRUE(dlg->Create());
        dlg->Pacer().SetInterval(20ms);
        dlg->installEventFilter(&recorder);
    }

    void TearDown() override {
        // The dialog is destroyed before pending events are delivered and before the box handler
        // is cleared. Any box raised while closing is still recorded rather than shown.
        dlg.reset();
        QCoreApplication::processEvents();
        platform::SetMessageBoxHandler({});
        fakeengine::Reset();
    }

    QWidget* Item(int id) const { return dlg->GetDlgItem(id); }
    QString Text(int id) const { return qobject_cast<QLabel*>(Item(id))->text(); }
    void Click(int id) const { qobject_cast<QPushButton*>(Item(id))->click(); }
    bool Enabled(int id) const { return Item(id)->isEnabled(); }
    bool StartEnabled() const {
        // Both start buttons must agree; the result reports the first one's state.
        EXPECT_EQ(Enabled(IDC_START_DOWNLOAD), Enabled(IDC_START_DOWNLOAD_JSON));
        return Enabled(IDC_START_DOWNLOAD);
    }
    ::testing::AssertionResult WorkersEnded() const {
        // Waits, with events delivered, until the dialog reports no running workers.
        return pump(*dlg, [&] { return dlg->RunningWorkers() == 0; });
    }

    ReportRecorder recorder;
    std::vector<Box> boxes;
    std::unique_ptr<CQuarnDemoDlg> dlg;
};

} // namespace quarn::test
