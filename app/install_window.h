#pragma once

#include "ui/controls.h"
#include "ui/layered_window.h"

#include <QList>
#include <QString>
#include <array>
#include <memory>
#include <vector>

namespace vexil {

// The controls of the installer window, in the order they are made.
enum class WindowPart : int {
    Background,
    Minimize,
    Close,
    Install,
    PathFrame,
    PathEdit,
    Browse,
    Error,
    Retry,
    ProgressTrack,
    ProgressFill,
    Status,
    Percent,
    Cancel,
    Uninstall,
    SurveyClose,
    SurveyBackground,
    SurveyTitle,
    Reason1,
    Reason2,
    Reason3,
    Reason4,
    Reason5,
    OtherReasonEdit,
    OtherReasonFrame,
    Finish,
    None,  // not a part: the answer for a control of no page
};
constexpr int kWindowPartCount = static_cast<int>(WindowPart::None);

// The installer window's five pages: 1 the install path, 2 a failure with
// retry, 3 the progress, 4 the uninstall question, 5 the uninstall survey.
// Owns its controls and shows them on a LayeredWindow it does not own; the
// layout is a table of rows in install_window.cpp. Main thread only.
class InstallWindow {
public:
    // Makes every control and creates the window hidden, centred, in the
    // main size.
    explicit InstallWindow(LayeredWindow& window);
    ~InstallWindow();

    InstallWindow(const InstallWindow&) = delete;
    InstallWindow& operator=(const InstallWindow&) = delete;

    // Shows page 1 to 5 (others are ignored): the controls of the page left
    // are hidden, the window takes the page's controls and size.
    void showPage(int page);
    int currentPage() const { return currentPage_; }
    // The controls of a page, in drawing order.
    const std::vector<Control*>& pageControls(int page) const;

    // The progress bar and its percentage with one decimal; fractions of 1
    // and above (and NaN) fill it.
    void setProgress(float fraction);
    // The bar one pixel wide, before a new start of work.
    void clearProgress();
    void setStatus(const QString& text);
    void setError(const QString& text);

    QString installPath() const;
    // The survey's answers: the numbers of the ticked reasons (1 to 5 in the
    // page's order) and the comment typed below them.
    QList<int> tickedReasons() const;
    QString surveyComment() const;
    // The folder the user chose, followed by the product folder.
    void takeChosenFolder(const QString& folder);
    // Where the folder dialog opens: the install path without the product folder.
    QString folderDialogStart() const;

    // Which part a pressed control is; None when it is none of them.
    WindowPart partOf(const Control* control) const;
    const Control& part(WindowPart part) const;

private:
    Control* control(WindowPart part) const;
    Label* label(WindowPart part) const;
    EditBox* edit(WindowPart part) const;

    LayeredWindow& window_;
    std::array<std::unique_ptr<Control>, kWindowPartCount> parts_;
    std::array<std::vector<Control*>, 6> pages_;  // index 1 to 5
    int currentPage_ = 0;
};

}  // namespace vexil
