// The pages of the installer window: one table row per control, one list of
// parts per page.
#include "app/install_window.h"

#include "app/install_path.h"
#include "base/localization.h"
#include "platform/paths.h"

#include <QDir>

namespace vexil {

namespace {

// The survey page is larger; showPage switches between these two sizes.
constexpr Size kMainSize{484, 354};
constexpr Size kSurveySize{594, 444};
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kCaptionGrey = 0xFFE2E3E4;
constexpr uint32_t kStatusGrey = 0xFF818F9C;

// How makePart builds a row; text and detail mean different things for each kind, and a null one
// is left out.
enum class Kind {
    Picture,   // text: the picture; detail: the hover picture, if any
    Button,    // text: the caption key; detail: the picture pair "<detail>_normal/_hover.png"
    Edit,      // text: the initial text key; detail: the cue banner key
    Label,     // text: the text key; placed by (x, y) and the anchor
    ColorBox,  // colour: the fill
    CheckBox,  // text: the caption key
};

// One control: what it is, what it shows and where. A button whose anchor is
// not TopLeft is placed by that point of its rectangle.
struct PartRow {
    // The slot of parts_ this row fills, so the order of the table does not matter; a part named
    // twice would leave another slot empty.
    WindowPart part;
    Kind kind;
    const char* text;
    const char* detail;
    // The top-left corner, except where the anchor says otherwise for labels and buttons; pictures
    // take no size from the row.
    Point point;
    Size size;
    uint32_t color;      // caption, text or fill colour
    uint32_t backColor;  // edit boxes
    Anchor anchor;
};

using P = WindowPart;
constexpr Anchor kTopLeft = Anchor::TopLeft;

// The initial text of the path edit is the default installation path.
const char kDefaultPath[] = "";

// Minimize and Close share one spot because no page shows both; ProgressFill starts on the track's
// rectangle, and setProgress narrows it.
const PartRow kLayout[] = {
    {P::Background, Kind::Picture, "res/rc_bg.png", nullptr, {0, 0}, {0, 0}, 0, 0, kTopLeft},
    {P::Minimize, Kind::Button, nullptr, "rc_btn_minimize", {442, 28}, {15, 15}, kWhite, 0, kTopLeft},
    {P::Close, Kind::Button, nullptr, "rc_btn_close", {442, 28}, {15, 15}, kWhite, 0, kTopLeft},
    {P::Install, Kind::Button, "rc_str_install", "install_btn", {360, 273}, {82, 38}, kWhite, 0, kTopLeft},
    {P::PathFrame, Kind::Picture, "res/edit_bg.png", nullptr, {43, 274}, {0, 0}, 0, 0, kTopLeft},
    {P::PathEdit, Kind::Edit, kDefaultPath, nullptr, {47, 284}, {274, 18}, 0x818F9C, 0x581F06, kTopLeft},
    {P::Browse, Kind::Button, nullptr, "scan", {326, 286}, {15, 14}, kWhite, 0, kTopLeft},
    {P::Error, Kind::Label, nullptr, nullptr, {242, 262}, {0, 0}, kCaptionGrey, 0, Anchor::Center},
    {P::Retry, Kind::Button, "rc_str_retry", "install_btn", {242, 292}, {82, 38}, kCaptionGrey, 0, Anchor::Center},
    {P::ProgressTrack, Kind::ColorBox, nullptr, nullptr, {42, 282}, {400, 8}, 0xFF2D3849, 0, kTopLeft},
    {P::ProgressFill, Kind::ColorBox, nullptr, nullptr, {42, 282}, {400, 8}, 0xFFFF5F49, 0, kTopLeft},
    {P::Status, Kind::Label, nullptr, nullptr, {43, 311}, {0, 0}, kStatusGrey, 0, Anchor::MiddleLeft},
    {P::Percent, Kind::Label, nullptr, nullptr, {442, 311}, {0, 0}, kStatusGrey, 0, Anchor::MiddleRight},
    {P::Cancel, Kind::Button, "rc_str_uninstall_cancel", "uninstall_cancel", {247, 282}, {120, 38}, kCaptionGrey, 0,
     kTopLeft},
    {P::Uninstall, Kind::Button, "rc_str_uninstall", "uninstall", {117, 282}, {122, 40}, kCaptionGrey, 0, kTopLeft},
    {P::SurveyClose, Kind::Button, nullptr, "rc_btn_close", {552, 26}, {15, 15}, kWhite, 0, kTopLeft},
    {P::SurveyBackground, Kind::Picture, "res/report_bg.png", nullptr, {0, 0}, {0, 0}, 0, 0, kTopLeft},
    {P::SurveyTitle, Kind::Label, "rc_str_reason_title", nullptr, {285, 60}, {0, 0}, kCaptionGrey, 0, Anchor::Center},
    {P::Reason1, Kind::CheckBox, "rc_str_reason1", nullptr, {50, 100}, {247, 40}, kCaptionGrey, 0, kTopLeft},
    {P::Reason2, Kind::CheckBox, "rc_str_reason2", nullptr, {297, 100}, {247, 40}, kCaptionGrey, 0, kTopLeft},
    {P::Reason3, Kind::CheckBox, "rc_str_reason3", nullptr, {50, 140}, {247, 40}, kCaptionGrey, 0, kTopLeft},
    {P::Reason4, Kind::CheckBox, "rc_str_reason4", nullptr, {297, 140}, {247, 40}, kCaptionGrey, 0, kTopLeft},
    {P::Reason5, Kind::CheckBox, "rc_str_reason5", nullptr, {50, 180}, {247, 40}, kCaptionGrey, 0, kTopLeft},
    {P::OtherReasonEdit, Kind::Edit, nullptr, "rc_str_otherReason", {53, 246}, {464, 71}, 0x9C8F81, 0x2F231D,
     kTopLeft},
    {P::OtherReasonFrame, Kind::Picture, "res/otherReason_edit_normal.png", "res/otherReason_edit_hover.png",
     {50, 243}, {0, 0}, 0, 0, kTopLeft},
    {P::Finish, Kind::Button, "rc_str_finishedUninstall", "uninstall_cancel", {225, 351}, {120, 38}, kCaptionGrey, 0,
     kTopLeft},
};
// Guards only the count: every part has its own row only when no part is repeated.
static_assert(sizeof(kLayout) / sizeof(kLayout[0]) == size_t(kWindowPartCount), "one row for each part");

// The parts of each page, in drawing order; page 0 is the empty start.
const std::vector<WindowPart> kPages[6] = {
    {},
    {P::Background, P::Close, P::Install, P::PathFrame, P::PathEdit, P::Browse},
    {P::Background, P::Close, P::Error, P::Retry},
    {P::Background, P::Minimize, P::ProgressTrack, P::ProgressFill, P::Status, P::Percent},
    {P::Background, P::Close, P::Cancel, P::Uninstall},
    {P::SurveyBackground, P::SurveyClose, P::SurveyTitle, P::OtherReasonFrame, P::OtherReasonEdit, P::Finish,
     P::Reason1, P::Reason2, P::Reason3, P::Reason4, P::Reason5},
};

// A null key gives an empty string without asking tr, so rows without text make blank controls.
QString text(const char* key)
{
    return key ? tr(QLatin1String(key)) : QString();
}

// Builds one control from its row; the final nullptr is reached only for a kind outside the enum.
std::unique_ptr<Control> makePart(const PartRow& row)
{
    switch (row.kind) {
    case Kind::Picture: {
        auto picture = makeImage(QLatin1String(row.text), row.point.x, row.point.y);
        if (row.detail)
            picture->setHoverImage(loadPngResource(QLatin1String(row.detail)));
        return picture;
    }
    case Kind::Button: {
        // The anchor picks which point of the rectangle row.point stands for, e.g. the centre for
        // Retry.
        const Rect place = anchoredRect(row.point, row.size, row.anchor);
        auto button = makeImageButton(text(row.text), QStringLiteral("res/%1_normal.png").arg(QLatin1String(row.detail)),
                                      QStringLiteral("res/%1_hover.png").arg(QLatin1String(row.detail)), QString(),
                                      place.left, place.top, row.size.width, row.size.height, true);
        button->setTextColor(row.color);
        return button;
    }
    case Kind::Edit: {
        // Only PathEdit starts with the default path; OtherReasonEdit has a null text, so it
        // starts empty and shows its cue banner.
        const QString initial = row.text == kDefaultPath ? defaultInstallPath() : text(row.text);
        auto edit = makeEditBox(initial, row.color, row.point.x, row.point.y, row.size.width, row.size.height,
                                row.backColor);
        if (row.detail)
            edit->setCueBanner(text(row.detail));
        return edit;
    }
    case Kind::Label: {
        auto label = makeLabel(text(row.text), true, row.point.x, row.point.y);
        label->setColor(row.color);
        label->setAnchor(row.point, row.anchor);
        return label;
    }
    case Kind::ColorBox:
        // Right and bottom are the corner plus the size: the track at {42,282}, 400 by 8, becomes
        // {42,282,442,290}.
        return makeColorBox(row.color, {row.point.x, row.point.y, row.point.x + row.size.width,
                                        row.point.y + row.size.height});
    case Kind::CheckBox:
        return makeCheckBox(text(row.text), row.color, row.point.x, row.point.y, row.size.width, row.size.height,
                            true, false);
    }
    return nullptr;
}

}  // namespace

// Every control is made before the pages collect raw pointers to them; pages_[0] stays empty, so
// the first showPage hides nothing.
InstallWindow::InstallWindow(LayeredWindow& window) : window_(window)
{
    for (const PartRow& row : kLayout)
        parts_[static_cast<size_t>(row.part)] = makePart(row);
    // The order in kPages is the drawing order, so the fill is drawn over the track and the frame
    // under the survey's edit.
    for (size_t page = 1; page < pages_.size(); ++page) {
        for (WindowPart part : kPages[page])
            pages_[page].push_back(control(part));
    }
    window_.setSize(kMainSize.width, kMainSize.height);
    // The window is created hidden; nothing shows until start() picks a page and calls show.
    window_.create();
    window_.hide();
    window_.center();
}

InstallWindow::~InstallWindow()
{
    // Takes the pointers away from the window before parts_ destroys the controls they point to.
    window_.setControls(std::vector<Control*>());
}

Control* InstallWindow::control(WindowPart part) const
{
    return parts_[static_cast<size_t>(part)].get();
}

Label* InstallWindow::label(WindowPart part) const
{
    // The part's row must be of Kind::Label; the cast does not check it.
    return static_cast<Label*>(control(part));
}

EditBox* InstallWindow::edit(WindowPart part) const
{
    // Only PathEdit and OtherReasonEdit are edits.
    return static_cast<EditBox*>(control(part));
}

const Control& InstallWindow::part(WindowPart part) const
{
    return *control(part);
}

WindowPart InstallWindow::partOf(const Control* pressed) const
{
    // A linear search over all parts; a null control matches none of them.
    for (size_t i = 0; i < parts_.size(); ++i) {
        if (pressed && parts_[i].get() == pressed)
            return static_cast<WindowPart>(i);
    }
    return WindowPart::None;
}

const std::vector<Control*>& InstallWindow::pageControls(int page) const
{
    // A page out of range gets a lasting empty list, so the caller always holds a valid reference.
    static const std::vector<Control*> none;
    return page >= 1 && page <= 5 ? pages_[static_cast<size_t>(page)] : none;
}

void InstallWindow::showPage(int page)
{
    if (page < 1 || page > 5)
        return;
    // Parts on both pages, such as Background, are hidden and then shown again.
    for (Control* shown : pages_[static_cast<size_t>(currentPage_)])
        shown->setVisible(false);
    currentPage_ = page;
    for (Control* shown : pages_[static_cast<size_t>(currentPage_)])
        shown->setVisible(true);
    // The window holds raw pointers; they stay valid as long as this object lives.
    window_.setControls(pages_[static_cast<size_t>(currentPage_)]);
    // Only page 5 has its own size; leaving it restores the main size.
    const Size size = page == 5 ? kSurveySize : kMainSize;
    window_.setSize(size.width, size.height);
    window_.invalidate();
}

void InstallWindow::setProgress(float fraction)
{
    // Also catches NaN, since every comparison with NaN is false; negative fractions pass
    // unchanged.
    if (!(fraction < 1.0f))
        fraction = 1.0f;
    const Rect track = control(P::ProgressTrack)->rect();
    Rect fill = track;
    // A 400-pixel track at 0.25 ends 100 pixels in, and the label reads "25.0%".
    fill.right = track.left + static_cast<int32_t>(static_cast<float>(track.width()) * fraction);
    control(P::ProgressFill)->setRect(fill);
    label(P::Percent)->setText(QStringLiteral("%1%").arg(static_cast<double>(fraction) * 100.0, 0, 'f', 1));
}

void InstallWindow::clearProgress()
{
    Rect fill = control(P::ProgressTrack)->rect();
    // The percentage label keeps its text until the next setProgress.
    fill.right = fill.left + 1;
    control(P::ProgressFill)->setRect(fill);
}

void InstallWindow::setStatus(const QString& text)
{
    label(P::Status)->setText(text);
}

void InstallWindow::setError(const QString& text)
{
    label(P::Error)->setText(text);
}

QString InstallWindow::installPath() const
{
    return edit(P::PathEdit)->text();
}

QList<int> InstallWindow::tickedReasons() const
{
    const WindowPart reasons[] = {P::Reason1, P::Reason2, P::Reason3, P::Reason4, P::Reason5};
    QList<int> ticked;
    // Numbers follow the page's order, Reason1 giving 1 and Reason5 giving 5; with none ticked the
    // list is empty.
    for (int i = 0; i < 5; ++i) {
        if (static_cast<const CheckBox*>(control(reasons[i]))->checked())
            ticked << i + 1;
    }
    return ticked;
}

QString InstallWindow::surveyComment() const
{
    return edit(P::OtherReasonEdit)->text();
}

void InstallWindow::takeChosenFolder(const QString& folder)
{
    // cleanPath merges the extra slash when the chosen folder ends with one; folderDialogStart
    // undoes this step.
    edit(P::PathEdit)->setText(QDir::toNativeSeparators(QDir::cleanPath(folder + productFolderSuffix())));
}

QString InstallWindow::folderDialogStart() const
{
    // The typed path is made absolute against the current directory, then the product folder is
    // cut off if it ends the path; otherwise the path stays whole.
    QString folder = QDir::cleanPath(QDir(QDir::fromNativeSeparators(installPath())).absolutePath());
    if (folder.endsWith(productFolderSuffix()))
        folder.chop(productFolderSuffix().size());
    return QDir::toNativeSeparators(folder);
}

}  // namespace vexil
