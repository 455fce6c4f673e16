// The pages of the installer window and what its buttons do.
#include "app/installer_app.h"

#include "app/localization.h"
#include "app/ui_tasks.h"
#include "net/report_sender.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "ui/message_box.h"

#include <QDir>
#include <QThread>
#include <cmath>

namespace vexil {

namespace {

constexpr Size kMainSize{484, 354};
constexpr Size kSurveySize{594, 444};
constexpr uint32_t kCaptionGrey = 0xFFE2E3E4;
constexpr uint32_t kStatusGrey = 0xFF818F9C;
constexpr double kMinimumFreeMegabytes = 500.0;

std::unique_ptr<ImageButton> button(const QString& captionKey, const QString& picture, int32_t x, int32_t y,
                                    Size size, uint32_t captionColor)
{
    auto made = makeImageButton(captionKey.isEmpty() ? QString() : tr(captionKey),
                                QStringLiteral("res/%1_normal.png").arg(picture),
                                QStringLiteral("res/%1_hover.png").arg(picture), QString(), x, y, size.width,
                                size.height, true);
    made->setTextColor(captionColor);
    return made;
}

std::unique_ptr<Label> anchoredLabel(const QString& text, Point point, Anchor anchor, uint32_t color)
{
    auto label = makeLabel(text, true, point.x, point.y);
    label->setColor(color);
    label->setAnchor(point, anchor);
    return label;
}

// Removes the space character, and only it, at both ends.
QString withoutBlanks(QString text)
{
    while (text.startsWith(QLatin1Char(' ')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

}  // namespace

QString defaultInstallPath()
{
    return QDir::toNativeSeparators(roamingDataFolder() + productFolderSuffix());
}

int checkInstallPath(const QString& path)
{
    const QString text = withoutBlanks(QDir::toNativeSeparators(path));
    if (!text.startsWith(QLatin1Char('/')))
        return 1;
    // The nearest existing directory answers for the file system.
    QString existing = text;
    while (!QFileInfo(existing).isDir() && existing != QLatin1String("/"))
        existing = QFileInfo(existing).absolutePath();
    if (diskFreeBytes(existing) < 0)
        return 1;
    const QString rest = text.mid(1);
    for (QChar c : QStringLiteral(":*?\"<>|")) {
        if (rest.contains(c))
            return 2;
    }
    const QStringList components = rest.split(QLatin1Char('/'));
    for (int i = 0; i + 1 < components.size(); ++i) {
        if (withoutBlanks(components.at(i)).isEmpty())
            return 3;
    }
    return 0;
}

double freeSpaceMegabytes(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return 0;
    QString existing = path;
    while (!QFileInfo(existing).isDir() && existing != QLatin1String("/"))
        existing = QFileInfo(existing).absolutePath();
    const qint64 bytes = diskFreeBytes(existing);
    return bytes < 0 ? 0 : static_cast<double>(bytes) / 1048576.0;
}

void InstallerApp::buildPages()
{
    background = makeImage(QStringLiteral("res/rc_bg.png"), 0, 0);
    minimizeButton = button(QString(), QStringLiteral("rc_btn_minimize"), 442, 28, {15, 15}, 0xFFFFFFFF);
    closeButton = button(QString(), QStringLiteral("rc_btn_close"), 442, 28, {15, 15}, 0xFFFFFFFF);
    installButton = button(QStringLiteral("rc_str_install"), QStringLiteral("install_btn"), 360, 273, {82, 38},
                           0xFFFFFFFF);
    pathFrame = makeImage(QStringLiteral("res/edit_bg.png"), 43, 274);
    pathEdit = makeEditBox(defaultInstallPath(), 0x818F9C, 47, 284, 274, 18, 0x581F06);
    browseButton = button(QString(), QStringLiteral("scan"), 326, 286, {15, 14}, 0xFFFFFFFF);
    errorLabel = anchoredLabel(QString(), {242, 262}, Anchor::Center, kCaptionGrey);
    const Rect retry = anchoredRect({242, 292}, {82, 38}, Anchor::Center);
    retryButton = button(QStringLiteral("rc_str_retry"), QStringLiteral("install_btn"), retry.left, retry.top,
                         {82, 38}, kCaptionGrey);
    progressTrack = makeColorBox(0xFF2D3849, {42, 282, 442, 290});
    progressFill = makeColorBox(0xFFFF5F49, {42, 282, 442, 290});
    statusLabel = anchoredLabel(QString(), {43, 311}, Anchor::MiddleLeft, kStatusGrey);
    percentLabel = anchoredLabel(QString(), {442, 311}, Anchor::MiddleRight, kStatusGrey);
    cancelButton = button(QStringLiteral("rc_str_uninstall_cancel"), QStringLiteral("uninstall_cancel"), 247, 282,
                          {120, 38}, kCaptionGrey);
    uninstallButton = button(QStringLiteral("rc_str_uninstall"), QStringLiteral("uninstall"), 117, 282, {122, 40},
                             kCaptionGrey);
    surveyCloseButton = button(QString(), QStringLiteral("rc_btn_close"), 552, 26, {15, 15}, 0xFFFFFFFF);
    surveyBackground = makeImage(QStringLiteral("res/report_bg.png"), 0, 0);
    surveyTitle = anchoredLabel(tr(QStringLiteral("rc_str_reason_title")), {285, 60}, Anchor::Center, kCaptionGrey);
    const Point reasonPoints[] = {{50, 100}, {297, 100}, {50, 140}, {297, 140}, {50, 180}};
    for (size_t i = 0; i < reasonBoxes.size(); ++i) {
        reasonBoxes[i] = makeCheckBox(tr(QStringLiteral("rc_str_reason%1").arg(i + 1)), kCaptionGrey,
                                      reasonPoints[i].x, reasonPoints[i].y, 247, 40, true, false);
    }
    otherReasonEdit = makeEditBox(QString(), 0x9C8F81, 53, 246, 464, 71, 0x2F231D);
    otherReasonEdit->setCueBanner(tr(QStringLiteral("rc_str_otherReason")));
    otherReasonFrame = makeImage(QStringLiteral("res/otherReason_edit_normal.png"), 50, 243);
    otherReasonFrame->setHoverImage(loadPngResource(QStringLiteral("res/otherReason_edit_hover.png")));
    finishButton = button(QStringLiteral("rc_str_finishedUninstall"), QStringLiteral("uninstall_cancel"), 225, 351,
                          {120, 38}, kCaptionGrey);

    pages[1] = {background.get(), closeButton.get(), installButton.get(), pathFrame.get(), pathEdit.get(),
                browseButton.get()};
    pages[2] = {background.get(), closeButton.get(), errorLabel.get(), retryButton.get()};
    pages[3] = {background.get(), minimizeButton.get(), progressTrack.get(), progressFill.get(), statusLabel.get(),
                percentLabel.get()};
    pages[4] = {background.get(), closeButton.get(), cancelButton.get(), uninstallButton.get()};
    pages[5] = {surveyBackground.get(), surveyCloseButton.get(), surveyTitle.get(), otherReasonFrame.get(),
                otherReasonEdit.get(), finishButton.get()};
    for (auto& box : reasonBoxes)
        pages[5].push_back(box.get());

    window.setSize(kMainSize.width, kMainSize.height);
    window.create();
    window.hide();
    window.center();
}

void InstallerApp::showPage(int page)
{
    if (page < 1 || page > 5)
        return;
    for (Control* control : pages[currentPage])
        control->setVisible(false);
    currentPage = page;
    for (Control* control : pages[currentPage])
        control->setVisible(true);
    window.setControls(pages[currentPage]);
    const Size size = page == 5 ? kSurveySize : kMainSize;
    window.setSize(size.width, size.height);
    window.invalidate();
}

void InstallerApp::setProgress(float fraction)
{
    if (!(fraction < 1.0f))
        fraction = 1.0f;
    const Rect track = progressTrack->rect();
    Rect fill = track;
    fill.right = track.left + static_cast<int32_t>(static_cast<float>(track.width()) * fraction);
    progressFill->setRect(fill);
    percentLabel->setText(QStringLiteral("%1%").arg(static_cast<double>(fraction) * 100.0, 0, 'f', 1));
}

QString InstallerApp::installPath()
{
    return pathEdit->text();
}

bool InstallerApp::checkPathBeforeInstall()
{
    const QString path = installPath();
    const int result = checkInstallPath(path);
    QString refusal;
    if (result == 1)
        refusal = QStringLiteral("rc_str_PathDiskError");
    else if (result == 2)
        refusal = QStringLiteral("rc_str_PathContainInvalidChar");
    else if (result != 0)
        refusal = QStringLiteral("rc_str_PathInvalid");
    else if (freeSpaceMegabytes(path) < kMinimumFreeMegabytes)
        refusal = QStringLiteral("rc_str_SpaceInvaliable");
    if (refusal.isEmpty())
        return true;
    showMessageBox(tr(refusal), window.hwnd());
    return false;
}

void InstallerApp::openFolderDialog()
{
    QString folder = QDir::cleanPath(QDir(QDir::fromNativeSeparators(installPath())).absolutePath());
    if (folder.endsWith(productFolderSuffix()))
        folder.chop(productFolderSuffix().size());
    new FolderDialog(window.hwnd(), QDir::toNativeSeparators(folder));
}

void InstallerApp::takeChosenFolder(const QString& folder)
{
    pathEdit->setText(QDir::toNativeSeparators(QDir::cleanPath(folder + productFolderSuffix())));
}

void InstallerApp::startSelfRemoval()
{
    const QString executable = ownExecutable().absoluteFilePath();
    const QString deleteMarker = QStringLiteral("\"\"");
    (void)runFromTempCopy({QStringLiteral("replace"), executable, deleteMarker, QStringLiteral("10"),
                           QStringLiteral("0"), executable, deleteMarker, QStringLiteral("5"), QStringLiteral("0")});
}

void InstallerApp::onClick(LayeredWindow&, Control* pressed)
{
    if (!pressed)
        return;
    if (pressed == closeButton.get() || pressed == surveyCloseButton.get()) {
        if (currentPage == 5) {
            reportUninstallSurvey();
            startSelfRemoval();
        }
        onClose(window);
    } else if (pressed == minimizeButton.get()) {
        window.minimize();
    } else if (pressed == browseButton.get()) {
        openFolderDialog();
    } else if (pressed == installButton.get()) {
        reportEvent(InstallBegin);
        if (checkPathBeforeInstall())
            postTask(new StartWorkTask);
    } else if (pressed == uninstallButton.get()) {
        reportEvent(UnInstallBegin);
        if (countInstances(ownExecutable()) > 1) {
            terminateOtherInstances();
            QThread::msleep(1);
        }
        postTask(new StartWorkTask);
    } else if (pressed == cancelButton.get()) {
        reportEvent(UnInstallCancel);
        requestFinish(0);
    } else if (pressed == retryButton.get()) {
        if (mode == RunMode::Uninstall)
            terminateOtherInstances();
        postTask(new StartWorkTask);
    } else if (pressed == finishButton.get()) {
        reportUninstallSurvey();
        startSelfRemoval();
        requestFinish(0);
    }
}

}  // namespace vexil
