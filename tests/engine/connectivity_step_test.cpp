/*
 * Checks the connectivity step with a recording callback and a stubbed probe result. For every row
 * the step first reports stage 0, code 0 and the checking message at fraction 0.01. Probe results
 * 1 and 0 pass with nothing queued. A result of -1 fails with a second report carrying code -1 and
 * the failure message, and queues one report whose query holds ip=InstallFails.
 */
#include "engine/connectivity_step.h"

#include "base/localization.h"
#include "net/report_sender.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexil {
namespace {

struct StepReport {
    int stage;
    int code;
    QString message;
    float fraction;
};

TEST(ConnectivityStep, ReportsAndEvent103OnFailure)
{
    const QString checking = tr("rc_str_checkConnective");
    const QString failed = tr("rc_str_checkConnectiveFailed");
    struct Row {
        int32_t result;
        bool passes;
    };
    for (const Row row : {Row{1, true}, Row{0, true}, Row{-1, false}}) {
        SCOPED_TRACE(row.result);
        (void)processReportSender().takeQueued();
        std::vector<StepReport> reports;
        const bool passed = checkConnectivityStepWith(
            [&](int stage, int code, const QString& message, float fraction) {
                reports.push_back({stage, code, message, fraction});
            },
            [&] { return row.result; });
        EXPECT_EQ(passed, row.passes);
        ASSERT_EQ(reports.size(), row.passes ? 1u : 2u);
        EXPECT_EQ(reports[0].stage, 0);
        EXPECT_EQ(reports[0].code, 0);
        EXPECT_EQ(reports[0].message, checking);
        EXPECT_FLOAT_EQ(reports[0].fraction, 0.01f);
        const QStringList queued = processReportSender().takeQueued();
        if (row.passes) {
            EXPECT_TRUE(queued.isEmpty());
            continue;
        }
        EXPECT_EQ(reports[1].code, -1);
        EXPECT_EQ(reports[1].message, failed);
        EXPECT_FLOAT_EQ(reports[1].fraction, 0.01f);
        ASSERT_EQ(queued.size(), 1);
        EXPECT_TRUE(queued[0].contains("&ip=InstallFails")) << queued[0].toStdString();
    }
}

}  // namespace
}  // namespace vexil
