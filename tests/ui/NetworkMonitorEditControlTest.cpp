#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <utility>

#include "SettingsTestSupport.h"
#include "config/AppSettings.h"
#include "netmon/NetworkMonitor.h"
#include "ui/NetworkMonitorEditControl.h"
#include "ui/SpinEdit.h"

namespace
{
// The defaults: relays 1..4 and four monitors; the editor works on the first monitor.
class MonitorEditorTest : public ::testing::Test
{
protected:
    void Open(CNetworkMonitor* monitor)
    {
        editor = std::make_unique<CNetworkMonitorEditControl>();
        editor->SetSettings(&settings);
        editor->SetMonitor(monitor);
        monitor->Attach(&changes);
        editor->Create();
        editor->resize(CNetworkMonitorEditControl::kHeight * 4, CNetworkMonitorEditControl::kHeight);
        editor->show();
    }

    CNetworkMonitor* First() { return settings.GetNetworkMonitors().front().get(); }
    CSpinEdit* Spin(const char* name) { return Child<CSpinEdit>(*editor, name); }
    QComboBox* Combo(const char* name) { return Child<QComboBox>(*editor, name); }
    QLineEdit* Edit(const char* name) { return Child<QLineEdit>(*editor, name); }
    bool Shown(const char* name) { return !Child<QWidget>(*editor, name)->isHidden(); }

    void TearDown() override
    {
        if (editor && editor->GetMonitor() != nullptr)
            editor->GetMonitor()->Detach(&changes);
    }

    CAppSettings settings;
    CountingObserver<CNetworkMonitorChangeEventArgs> changes;
    std::unique_ptr<CNetworkMonitorEditControl> editor;
};

struct VisibilityCase
{
    MonitorAction action;
    bool relayEnabled;
    bool resetLimitShown;
    bool cycleEveryShown;
};

class MonitorEditorVisibility : public MonitorEditorTest, public ::testing::WithParamInterface<VisibilityCase>
{
};
}

TEST_F(MonitorEditorTest, FillsTheSentenceFromTheMonitor)
{
    CNetworkMonitor* monitor = First();
    Open(monitor);
    EXPECT_EQ(Edit("eventName")->text().toStdString(), monitor->GetEventName());
    EXPECT_EQ(Edit("target")->text().toStdString(), monitor->GetTarget());
    EXPECT_EQ(Spin("intervalSpin")->value(), 15);
    EXPECT_EQ(Spin("thresholdSpin")->value(), 4);
    EXPECT_EQ(Spin("resetLimitSpin")->value(), 8);
    ASSERT_EQ(Combo("actionList")->count(), 3);
    EXPECT_EQ(Combo("actionList")->itemText(0), QStringLiteral("Do nothing"));
    EXPECT_EQ(Combo("actionList")->itemText(1), QStringLiteral("Cycle power"));
    EXPECT_EQ(Combo("actionList")->itemText(2), QStringLiteral("Cycle power every"));
    EXPECT_EQ(Combo("actionList")->currentIndex(), 1);
    ASSERT_EQ(Combo("relayList")->count(), 4);
    EXPECT_EQ(Combo("relayList")->itemText(1), QStringLiteral("Player"));
    EXPECT_EQ(Combo("relayList")->currentText(), QStringLiteral("ISP Equipment"));
    // The spins' ranges: 1..60 for the interval, 1..20 for the counts.
    EXPECT_EQ(Spin("intervalSpin")->maximum(), 60);
    EXPECT_EQ(Spin("thresholdSpin")->maximum(), 20);
    EXPECT_EQ(Spin("cycleEverySpin")->minimum(), 1);
    EXPECT_FALSE(Child<QToolButton>(*editor, "removeButton")->icon().isNull());
}

TEST_P(MonitorEditorVisibility, ShowsOnlyTheControlsTheActionNeeds)
{
    const VisibilityCase& c = GetParam();
    First()->SetAction(c.action);
    Open(First());
    EXPECT_EQ(Combo("relayList")->isEnabled(), c.relayEnabled);
    EXPECT_EQ(Shown("resetLimitSpin"), c.resetLimitShown);
    EXPECT_EQ(Shown("stopAfterLabel"), c.resetLimitShown);
    EXPECT_EQ(Shown("occurrencesLabel"), c.resetLimitShown);
    EXPECT_EQ(Shown("cycleEverySpin"), c.cycleEveryShown);
    EXPECT_EQ(Shown("failEventsLabel"), c.cycleEveryShown);
    EXPECT_TRUE(Shown("thresholdSpin"));
    EXPECT_TRUE(Shown("target"));
}

INSTANTIATE_TEST_SUITE_P(Actions, MonitorEditorVisibility,
                         ::testing::Values(VisibilityCase{MonitorActionDoNothing, false, false, false},
                                           VisibilityCase{MonitorActionCyclePower, true, true, false},
                                           VisibilityCase{MonitorActionCyclePowerEvery, true, true, true}));

TEST_F(MonitorEditorTest, ChoosingCyclePowerEveryFromDoNothingShowsBothGroupsAtOnce)
{
    First()->SetAction(MonitorActionDoNothing);
    Open(First());
    Combo("actionList")->setCurrentIndex(2);
    EXPECT_EQ(First()->GetAction(), MonitorActionCyclePowerEvery);
    EXPECT_TRUE(Combo("relayList")->isEnabled());
    EXPECT_TRUE(Shown("resetLimitSpin"));
    EXPECT_TRUE(Shown("cycleEverySpin"));
    EXPECT_EQ(changes.matching, 1u);
}

TEST_F(MonitorEditorTest, StoredValuesOutsideTheRangeAreShownAndStoredAtTheBound)
{
    First()->SetThreshold(25);
    First()->SetPollIntervalInMinutes(0);
    Open(First());
    EXPECT_EQ(Spin("thresholdSpin")->text(), QStringLiteral("20"));
    EXPECT_EQ(First()->GetThreshold(), 20);
    EXPECT_EQ(Spin("intervalSpin")->text(), QStringLiteral("1"));
    EXPECT_EQ(First()->GetPollIntervalInMinutes(), 1);
}

TEST_F(MonitorEditorTest, OpeningChangesAndRaisesNothingNotEvenTheResetCount)
{
    // The reset count is what stops a flapping host from cycling its relay for ever; an
    // editor that merely shows the monitor must not re-arm it.
    CNetworkMonitor* monitor = First();
    monitor->SetCurrentResetCount(3);
    Open(monitor);
    EXPECT_EQ(changes.total, 0u);
    EXPECT_EQ(monitor->GetCurrentResetCount(), 3);
    EXPECT_EQ(monitor->GetEventName(), "ISP Equipment");
    EXPECT_EQ(monitor->GetPollIntervalInMinutes(), 15);
    EXPECT_EQ(monitor->GetRelayIndex(), 1);
    EXPECT_EQ(monitor->GetThreshold(), 4);
    EXPECT_EQ(monitor->GetAction(), MonitorActionCyclePower);
    EXPECT_EQ(monitor->GetCycleEveryErrorCount(), 1);
    EXPECT_EQ(monitor->GetAutoResetLimit(), 8);
    EXPECT_FALSE(monitor->IsSuppressingNotifications());
}

TEST_F(MonitorEditorTest, EachKeystrokeAppliesThePositionAndOutOfRangeTextKeepsTheLastValue)
{
    Open(First());
    CSpinEdit* interval = Spin("intervalSpin");
    interval->selectAll();
    QTest::keyClick(interval, Qt::Key_Backspace);   // the field is empty: the value stays
    EXPECT_EQ(First()->GetPollIntervalInMinutes(), 15);
    EXPECT_EQ(changes.matching, 1u);
    QTest::keyClick(interval, Qt::Key_7);
    EXPECT_EQ(First()->GetPollIntervalInMinutes(), 7);
    EXPECT_EQ(changes.matching, 2u);
    QTest::keyClick(interval, Qt::Key_5);           // 75: beyond 60
    EXPECT_EQ(interval->GetText(), QStringLiteral("75"));
    EXPECT_EQ(First()->GetPollIntervalInMinutes(), 7);
    EXPECT_EQ(changes.matching, 3u);
    QTest::keyClick(interval, Qt::Key_A);           // not a digit: refused, nothing applied
    EXPECT_EQ(interval->GetText(), QStringLiteral("75"));
    EXPECT_EQ(changes.matching, 3u);
}

TEST_F(MonitorEditorTest, SpinButtonsStayWithinTheirRange)
{
    First()->SetThreshold(20);
    Open(First());
    CSpinEdit* threshold = Spin("thresholdSpin");
    threshold->stepUp();
    EXPECT_EQ(First()->GetThreshold(), 20);
    threshold->stepDown();
    EXPECT_EQ(First()->GetThreshold(), 19);
}

TEST_F(MonitorEditorTest, NameAndTargetApplyWhenTheFieldIsLeftAndOnlyWhenChanged)
{
    Open(First());
    QLineEdit* name = Edit("eventName");
    LeaveField(name);
    EXPECT_EQ(changes.matching, 0u);
    QTest::keyClicks(name, QStringLiteral(" 2"));
    EXPECT_EQ(changes.matching, 0u);   // not at each keystroke
    LeaveField(name);
    EXPECT_EQ(changes.matching, 1u);
    EXPECT_EQ(First()->GetEventName(), "ISP Equipment 2");

    QLineEdit* target = Edit("target");
    target->setText(QStringLiteral("tcp://10.0.0.1:22"));
    LeaveField(target);
    EXPECT_EQ(changes.matching, 2u);
    EXPECT_EQ(First()->GetTarget(), "tcp://10.0.0.1:22");
}

TEST_F(MonitorEditorTest, ATargetThatIsNoCheckIsFramedRedAndNeverStored)
{
    Open(First());
    const std::string before = First()->GetTarget();
    QLineEdit* target = Edit("target");
    EXPECT_FALSE(target->property("refused").toBool());
    // Each refusal says why in the engine's words; a password typed never shows in the tip.
    const std::pair<const char*, const char*> refusals[] = {
        {"", "empty"}, {"ftp://host/", "ftp:// is no check"}, {"tcp://host:70000", "1 to 65535"},
        {"http://host:0/", "1 to 65535"}, {"http://[fd00::5]/", "IPv6"}, {"http://admin:s3cret@host/#x", "unknown option"}};
    for (const auto& [refused, why] : refusals)
    {
        target->setText(QString::fromUtf8(refused));
        EXPECT_TRUE(target->property("refused").toBool()) << refused;
        EXPECT_TRUE(target->toolTip().contains(QStringLiteral("tcp://host:port"))) << refused;
        EXPECT_TRUE(target->toolTip().contains(QString::fromUtf8(why))) << refused;
        EXPECT_FALSE(target->toolTip().contains(QStringLiteral("s3cret"))) << refused;
        LeaveField(target);
        EXPECT_EQ(First()->GetTarget(), before) << refused;
    }
    EXPECT_EQ(changes.matching, 0u);
    QTest::keyClicks(target, QStringLiteral("x"));   // any key, the verdict follows the text
    target->setText(QStringLiteral("https://player.local/health"));
    EXPECT_FALSE(target->property("refused").toBool());
    LeaveField(target);
    EXPECT_EQ(First()->GetTarget(), "https://player.local/health");
}

TEST_F(MonitorEditorTest, TheGraceSpinClampsAStoredValueAndAppliesEachKeystroke)
{
    First()->SetGraceMinutes(75);   // from a hand-edited file, beyond the editor's range
    Open(First());
    CSpinEdit* grace = Spin("graceSpin");
    EXPECT_EQ(grace->value(), 60);
    EXPECT_EQ(First()->GetGraceMinutes(), 60);
    grace->selectAll();
    QTest::keyClick(grace, Qt::Key_Backspace);
    QTest::keyClick(grace, Qt::Key_5);
    EXPECT_EQ(First()->GetGraceMinutes(), 5);
}

TEST_F(MonitorEditorTest, ChoosingARelayStoresThatRelaysIndex)
{
    Open(First());
    Combo("relayList")->setCurrentIndex(2);
    EXPECT_EQ(First()->GetRelayIndex(), 3);
}

TEST_F(MonitorEditorTest, RelayIndexMatchingNoRelayShowsNoSelectionAndKeepsItsValue)
{
    First()->SetRelayIndex(9);
    Open(First());
    EXPECT_EQ(Combo("relayList")->currentIndex(), -1);
    EXPECT_EQ(First()->GetRelayIndex(), 9);
}

TEST_F(MonitorEditorTest, RelaysNumberedOutOfListOrderSelectTheRelayWithTheIndex)
{
    std::vector<CRelaySetting*> relays = settings.GetRelaySettings();
    relays[0]->SetIndex(2);
    relays[1]->SetIndex(1);
    First()->SetRelayIndex(1);
    Open(First());
    EXPECT_EQ(Combo("relayList")->currentText(), QStringLiteral("Player"));
}

TEST_F(MonitorEditorTest, RelayNamesChangedRefillsTheListOnTheSamePosition)
{
    First()->SetRelayIndex(2);
    Open(First());
    settings.GetRelaySettings()[1]->SetName("Media Player");
    editor->FillRelayList();
    EXPECT_EQ(Combo("relayList")->currentIndex(), 1);
    EXPECT_EQ(Combo("relayList")->currentText(), QStringLiteral("Media Player"));
    EXPECT_EQ(changes.matching, 0u);
}

TEST_F(MonitorEditorTest, RemoveTakesTheMonitorOutOfTheSettingsAndTellsTheOwnerOnce)
{
    std::vector<CNetworkMonitorEditControl*> requests;
    CountingObserver<CSettingsChangedEventArgs> settingsChanges;
    settings.Attach(&settingsChanges);
    Open(First());
    QObject::connect(editor.get(), &CNetworkMonitorEditControl::RemoveRequested,
                     [&requests](CNetworkMonitorEditControl* which) { requests.push_back(which); });
    First()->Detach(&changes);
    auto* remove = Child<QToolButton>(*editor, "removeButton");
    remove->click();
    remove->click();   // a second click before the page took the editor away
    EXPECT_EQ(settings.GetNetworkMonitors().size(), 3u);
    EXPECT_EQ(settingsChanges.matching, 1u);
    EXPECT_EQ(requests, std::vector<CNetworkMonitorEditControl*>{editor.get()});
    EXPECT_TRUE(editor->IsRemoved());
    EXPECT_TRUE(editor->isHidden());
    settings.Detach(&settingsChanges);
}

TEST_F(MonitorEditorTest, RemoveDoesNothingWhileNotAllowed)
{
    Open(First());
    editor->SetRemoveAllowed(false);
    Child<QToolButton>(*editor, "removeButton")->click();
    EXPECT_EQ(settings.GetNetworkMonitors().size(), 4u);
    editor->SetRemoveAllowed(true);
    Child<QToolButton>(*editor, "removeButton")->click();
    EXPECT_EQ(settings.GetNetworkMonitors().size(), 3u);
}

TEST_F(MonitorEditorTest, TheWheelChangesAFieldOnlyWhileItHasTheKeyboard)
{
    Open(First());
    QApplication::setActiveWindow(editor.get());
    Edit("eventName")->setFocus();
    const auto wheelDown = [](QWidget* field) {
        const QPointF at(field->width() / 2.0, field->height() / 2.0);
        QWheelEvent wheel(at, field->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(field, &wheel);
    };
    wheelDown(Combo("actionList"));
    wheelDown(Combo("relayList"));
    wheelDown(Spin("thresholdSpin"));
    EXPECT_EQ(First()->GetAction(), MonitorActionCyclePower);
    EXPECT_EQ(First()->GetRelayIndex(), 1);
    EXPECT_EQ(First()->GetThreshold(), 4);
    EXPECT_EQ(changes.total, 0u);
    EXPECT_FALSE(Combo("actionList")->hasFocus());

    // With the keyboard in it, the wheel is the operator's choice.
    Combo("actionList")->setFocus();
    ASSERT_TRUE(Combo("actionList")->hasFocus());
    wheelDown(Combo("actionList"));
    EXPECT_EQ(First()->GetAction(), MonitorActionCyclePowerEvery);
}

TEST_F(MonitorEditorTest, LeavingAFieldKeepsBytesThatAreNotUtf8UntilTheyAreEdited)
{
    const std::string hand = "Caf\xe9 \xff<b>cam</b>";   // Latin-1 from a hand-edited file
    First()->SetEventName(hand);
    First()->SetTarget("host\xfe");
    Open(First());
    LeaveField(Edit("eventName"));
    LeaveField(Edit("target"));
    editor->ApplyTexts();
    EXPECT_EQ(First()->GetEventName(), hand);
    EXPECT_EQ(First()->GetTarget(), "host\xfe");
    EXPECT_EQ(changes.total, 0u);

    Edit("target")->setText(QStringLiteral("127.0.0.2"));
    LeaveField(Edit("target"));
    EXPECT_EQ(First()->GetTarget(), "127.0.0.2");
    EXPECT_EQ(First()->GetEventName(), hand);
    EXPECT_EQ(changes.matching, 1u);
}

TEST_F(MonitorEditorTest, TabFollowsTheRowsAsDrawnWithTheDeleteButtonFirst)
{
    Open(First());
    Combo("actionList")->setCurrentIndex(MonitorActionCyclePowerEvery);   // every field shown
    const std::vector<QWidget*> expected{Child<QToolButton>(*editor, "removeButton"), Edit("eventName"), Edit("target"),
                                         Spin("intervalSpin"), Spin("thresholdSpin"), Combo("actionList"),
                                         Spin("cycleEverySpin"), Combo("relayList"), Spin("resetLimitSpin")};
    // Each row is drawn below the one before it: the delete button has a row of its own.
    const QWidget* remove = expected.front();
    EXPECT_LE(remove->mapTo(editor.get(), QPoint(0, remove->height())).y(),
              expected[1]->mapTo(editor.get(), QPoint(0, 0)).y());
    // The focus chain from the delete button, each field counted where it or a part of it
    // (a spin box's text) comes first.
    std::vector<QWidget*> order;
    QWidget* widget = expected.front();
    for (int step = 0; step < 200 && order.size() < expected.size(); ++step, widget = widget->nextInFocusChain())
    {
        for (QWidget* field : expected)
        {
            if ((field == widget || field->isAncestorOf(widget)) &&
                std::find(order.begin(), order.end(), field) == order.end())
                order.push_back(field);
        }
    }
    EXPECT_EQ(order, expected);
}
