/*
 * Each UiTask subclass wraps one call into InstallerApp: the start steps, the worker's progress
 * reports and its end are replayed on the main thread with the values they were made with.
 */
#pragma once

#include "app/installer_app.h"

namespace vexil {

// The tasks that carry work to the main thread; each runs once there and is
// deleted afterwards.

class StartUiTask : public UiTask {
public:
    void run(InstallerApp& app) override { app.start(); }
};

class StartWorkTask : public UiTask {
public:
    void run(InstallerApp& app) override { app.startWork(); }
};

class ProgressTask : public UiTask {
public:
    ProgressTask(ProgressStage stage, int32_t code, const QString& message, float fraction)
        : stage_(stage), code_(code), message_(message), fraction_(fraction)
    {
    }
    void run(InstallerApp& app) override { app.onProgress(stage_, code_, message_, fraction_); }

private:
    ProgressStage stage_;
    int32_t code_;
    QString message_;
    float fraction_;
};

class WorkDoneTask : public UiTask {
public:
    explicit WorkDoneTask(bool ok) : ok_(ok) {}
    // lastResult is stored before onWorkDone runs, so the handler and anything after it can read
    // the worker's outcome from the app.
    void run(InstallerApp& app) override
    {
        app.lastResult = ok_;
        app.onWorkDone(ok_);
    }

private:
    bool ok_;
};

class FinishTask : public UiTask {
public:
    explicit FinishTask(int32_t code) : code_(code) {}
    void run(InstallerApp& app) override { app.finish(code_); }

private:
    int32_t code_;
};

}  // namespace vexil
