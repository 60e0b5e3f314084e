// Every window and dialog, as a screen reader and a keyboard user meet it: each control has
// a name that is more than its current value, Tab goes round every control once and leaves
// tables and lists, and a session's lines tell assistive technology when they change.

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <vector>

#include "app/benchview.h"
#include "app/childfrm.h"
#include "app/historywindow.h"
#include "app/standarddisplay.h"
#include "profile/connectionprofile.h"
#include "session/sessionsnapshot.h"
#include "setup/benchdlg.h"
#include "setup/compropdlg.h"
#include "support/pty.h"
#include "terminal/scterminal.h"

namespace {

// The widget that takes the focus for `widget` (an editable combo box's line edit hands it
// to the box).
QWidget* Taker(QWidget* widget) {
    while (widget && widget->focusProxy())
        widget = widget->focusProxy();
    return widget;
}

// The controls of `window` that Tab can reach.
std::set<QWidget*> Focusable(QWidget* window) {
    std::set<QWidget*> controls;
    for (QWidget* child : window->findChildren<QWidget*>())
        if (child->isVisibleTo(window) && child->isEnabled() &&
            (child->focusPolicy() & Qt::TabFocus) && !child->focusProxy())
            controls.insert(child);
    return controls;
}

// "" when the control has a name a screen reader can say, else what is wrong. Qt on Linux
// names a combo box by its current text and gives its label through the labelled-by
// relation; that relation counts as its name.
std::string NameProblem(QWidget* control) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    if (!accessible)
        return "no accessible interface";
    const QString name = accessible->text(QAccessible::Name).trimmed();
    const QString value = accessible->text(QAccessible::Value).trimmed();
    // A table or list may report its given name as its value as well.
    if (!name.isEmpty() && (name != value || name == control->accessibleName()))
        return {};
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label)) {
        (void)relation;
        if (!label->text(QAccessible::Name).trimmed().isEmpty())
            return {};
    }
    return "named only by its value \"" + value.toStdString() + "\"";
}

std::string Describe(const QWidget* widget) {
    return std::string(widget->metaObject()->className()) + " '" +
           widget->objectName().toStdString() + "'";
}

struct WindowCase {
    const char* name;
    // Builds the window (shown by the test); the second is the control Tab starts from.
    std::function<std::pair<std::unique_ptr<QWidget>, QWidget*>(TempDir&)> make;
    bool tabCycle; // the session window's terminal sends Tab to the device, as a terminal must
};

std::unique_ptr<ConnectionProfile> SessionProfile(int port) {
    auto profile = std::make_unique<ConnectionProfile>();
    profile->SetText("TYPE=COM\nCOMPORT=" + std::to_string(port) +
                     "\nFWV=R7.47.0\nBAUDRATE=19200\nDATABITS=8\nSTOPBITS=1\nPARITY=0\n"
                     "FLOWCONTROL=2\nDEVICETYPE=1");
    return profile;
}

const WindowCase kWindows[] = {
    {"ConnectDialog",
     [](TempDir&) -> std::pair<std::unique_ptr<QWidget>, QWidget*> {
         static ConnectionProfile profile;
         auto dialog = std::make_unique<TCOMPropDlg>(
             nullptr, profile, std::vector<PortListEntry>{{"COM7", "/dev/ttyUSB0"}});
         QWidget* first = dialog->findChild<QWidget*>("OKBtn");
         return {std::move(dialog), first};
     },
     true},
    {"BenchDialog",
     [](TempDir& dir) -> std::pair<std::unique_ptr<QWidget>, QWidget*> {
         BenchSettings settings;
         settings.folder = dir.Path();
         auto dialog = std::make_unique<BenchDlg>(nullptr, settings);
         QWidget* first = dialog->findChild<QWidget*>("devTypeBox");
         return {std::move(dialog), first};
     },
     true},
    {"BenchView",
     [](TempDir&) -> std::pair<std::unique_ptr<QWidget>, QWidget*> {
         auto view = std::make_unique<BenchView>();
         SessionSnapshot snapshot;
         snapshot.port = "ttyUSB0";
         snapshot.stateText = "Updating firmware, Please wait...";
         view->AddSession(1, snapshot);
         QWidget* first = view->findChild<QWidget*>("benchTable");
         return {std::move(view), first};
     },
     true},
    {"HistoryWindow",
     [](TempDir& dir) -> std::pair<std::unique_ptr<QWidget>, QWidget*> {
         auto window = std::make_unique<HistoryWindow>(dir.File("history.jsonl"));
         QWidget* first = window->findChild<QComboBox*>();
         return {std::move(window), first};
     },
     true},
    {"ProgressWindow",
     [](TempDir&) -> std::pair<std::unique_ptr<QWidget>, QWidget*> {
         auto window = std::make_unique<TStandardDisplay>();
         QWidget* first = window->findChild<QWidget*>("CancelBtn");
         return {std::move(window), first};
     },
     true},
    {"SessionWindow",
     [](TempDir& dir) -> std::pair<std::unique_ptr<QWidget>, QWidget*> {
         static PtyPair device;
         dir.WriteFile("settings.ini", "COM7=" + device.SlavePath() + "\r\n");
         TChildFrm::Environment environment;
         environment.settingsFile = dir.File("settings.ini");
         environment.appDir = dir.Path();
         auto session = std::make_unique<TChildFrm>(SessionProfile(7), environment);
         TChildFrm* window = session.get();
         EXPECT_TRUE(QTest::qWaitFor([window] { return window->Connected(); }, 10000));
         return {std::move(session), window->ScTerminal()};
     },
     false},
};

class EveryWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(EveryWindow, NamesEveryControlAndTabGoesRoundOnce) {
    TempDir dir;
    auto [window, first] = GetParam().make(dir);
    ASSERT_TRUE(first);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    const std::set<QWidget*> controls = Focusable(window.get());
    ASSERT_FALSE(controls.empty());
    for (QWidget* control : controls)
        EXPECT_EQ(NameProblem(control), "") << Describe(control);

    if (!GetParam().tabCycle)
        return;
    first->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(Taker(QApplication::focusWidget()), Taker(first));
    std::vector<QWidget*> visited{Taker(first)};
    for (std::size_t step = 0; step <= controls.size(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = Taker(QApplication::focusWidget());
        ASSERT_TRUE(now) << "the focus left the window";
        if (now == Taker(first))
            break;
        visited.push_back(now);
    }
    EXPECT_EQ(Taker(QApplication::focusWidget()), Taker(first)) << "Tab never came back";
    const std::set<QWidget*> once(visited.begin(), visited.end());
    EXPECT_EQ(once.size(), visited.size()) << "a control was visited twice";
    for (QWidget* control : controls)
        EXPECT_TRUE(once.count(Taker(control))) << Describe(control) << " never got the focus";
}

// The text fields a screen reader finds walking the window's accessible tree, as AT-SPI hands
// it on: an editable combo box's line edit is a child of its own there, which Tab never
// lands on (it hands the focus to the box) and which the label's buddy does not name.
void TextFields(QAccessibleInterface* node, std::vector<QAccessibleInterface*>& fields) {
    if (!node || node->state().invisible)
        return;
    if (node->role() == QAccessible::EditableText)
        fields.push_back(node);
    // A table's or list's cells hold values, not fields.
    if (node->role() == QAccessible::Table || node->role() == QAccessible::List ||
        node->role() == QAccessible::Tree)
        return;
    for (int i = 0; i < node->childCount(); ++i)
        TextFields(node->child(i), fields);
}

TEST_P(EveryWindow, EveryTextFieldAScreenReaderFindsHasAName) {
    TempDir dir;
    auto [window, first] = GetParam().make(dir);
    ASSERT_TRUE(first);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    std::vector<QAccessibleInterface*> fields;
    TextFields(QAccessible::queryAccessibleInterface(window.get()), fields);
    for (QAccessibleInterface* field : fields) {
        QWidget* widget = qobject_cast<QWidget*>(field->object());
        EXPECT_FALSE(field->text(QAccessible::Name).trimmed().isEmpty())
            << (widget ? Describe(widget) : std::string("a text field")) << " in "
            << (widget && widget->parentWidget() ? Describe(widget->parentWidget()) : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, EveryWindow, ::testing::ValuesIn(kWindows),
                         [](const auto& row) { return std::string(row.param.name); });

// A session whose port cannot be opened: its status line changes to "[NOT CONNECTED]" and its
// error line to the reason, and both changes are told, the error as an alert.
TEST(SessionLines, ChangesAreToldToAssistiveTechnology) {
    TempDir dir;
    dir.WriteFile("settings.ini", "COM9=" + dir.File("no-such-device") + "\r\n");
    TChildFrm::Environment environment;
    environment.settingsFile = dir.File("settings.ini");
    environment.appDir = dir.Path();
    std::vector<std::pair<QLabel*, int>> told;
    // The window is built and its port's open started by the constructor; the lines change
    // once the open's result is back.
    TChildFrm session(SessionProfile(9), environment);
    QObject::connect(&session, &TChildFrm::announced,
                     [&](QLabel* line, int event) { told.emplace_back(line, event); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return session.StatusLab()->text().endsWith("[NOT CONNECTED]"); }, 10000));
    const auto was = [&](QLabel* line, QAccessible::Event event) {
        return std::find(told.begin(), told.end(), std::pair<QLabel*, int>(line, event)) !=
               told.end();
    };
    EXPECT_TRUE(was(session.StatusLab(), QAccessible::NameChanged));
    EXPECT_TRUE(was(session.ErrorLab(), QAccessible::NameChanged));
    EXPECT_TRUE(was(session.ErrorLab(), QAccessible::Alert));
}

// Enter on a row of the bench view brings its session up, as a double-click does.
TEST(BenchViewKeys, EnterOnARowRaisesItsSession) {
    BenchView view;
    SessionSnapshot snapshot;
    snapshot.port = "ttyUSB0";
    view.AddSession(7, snapshot);
    view.show();
    auto* table = view.findChild<QTableWidget*>("benchTable");
    ASSERT_TRUE(table);
    table->setCurrentCell(0, 0);
    std::vector<BenchKey> raised;
    QObject::connect(&view, &BenchView::raiseSessionRequested,
                     [&](BenchKey key) { raised.push_back(key); });
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(raised, std::vector<BenchKey>{7});
}

} // namespace
