/*
 * Stateless helpers that act on a dialog passed in by the caller. The password switch goes through
 * the icon button helper, so picture, user data and tooltip change together, while the shown flag
 * stays with the caller. Both balloon functions share one routine and differ only in the error
 * flag. Failures to open an address or log folder end in a message box, not a return value.
 */
#include "configui/ControlHelpers.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

namespace configui
{

using ksplatform::Dialog;

void getDlgItemText(const Dialog& dialog, int id, std::wstring& text, size_t maxChars)
{
    text = dialog.getText(id, maxChars);
}

uint64_t iconButtonUserData(int controlId, int iconId)
{
    // The uint16_t casts keep a negative or oversized id from spilling into the next field.
    // Control 1216 (0x04C0) with icon 159 (0x9F) and size 18 (0x12) gives 0x0012009F04C00000; the
    // low 16 bits stay zero.
    return (static_cast<uint64_t>(static_cast<uint16_t>(controlId)) << 16) |
           (static_cast<uint64_t>(static_cast<uint16_t>(iconId)) << 32) |
           (static_cast<uint64_t>(kIconSizePixels) << 48);
}

void setIconButton(Dialog& dialog, int controlId, int iconId, const std::wstring& tooltip)
{
    ksplatform::DialogControl* button = dialog.item(controlId);
    if (!button)
        return;
    button->imageId = iconId;
    button->userData = iconButtonUserData(controlId, iconId);
    dialog.setTooltip(controlId, tooltip);
}

static bool showBalloon(const BalloonRequest& request, bool error)
{
    if (!request.dialog || request.text.empty())
        return false;
    return request.dialog->showBalloon(request.controlId, ksplatform::BalloonTip{request.title, request.text, error});
}

bool showErrorBalloon(const BalloonRequest& request)
{
    return showBalloon(request, true);
}
bool showInfoBalloon(const BalloonRequest& request)
{
    return showBalloon(request, false);
}

void switchPasswordDisplay(Dialog& dialog, int editId, int buttonId, uint8_t& shown)
{
    // The edit box is not queried, so shown must match its real state beforehand; start at 0 for a
    // masked box.
    if (shown) {
        dialog.setPasswordChar(editId, ksplatform::kPasswordChar);
        setIconButton(dialog, buttonId, kIconPasswordHidden, L"Show Password");
        shown = 0;
    } else {
        dialog.setPasswordChar(editId, 0);
        setIconButton(dialog, buttonId, kIconPasswordShown, L"Hide Password");
        shown = 1;
    }
}

bool loadPngImage(Dialog& dialog, int controlId, int resourceId)
{
    if (!dialog.item(controlId))
        return false;
    dialog.setImage(controlId, resourceId);
    return true;
}

void openAddress(ksplatform::Dialog& dialog, const std::string& url)
{
    std::string why;
    // The https check comes first, so other addresses never reach the shell.
    if (!ksplatform::isHttpsAddress(url))
        why = "it is not an https address";
    else if (!dialog.shell().openUrl(url))
        why = ksplatform::shellProblem();
    else
        return;
    KSLOG(TL_WARN, L"The address [%hs] was not opened: %hs", url, why);
    dialog.shell().messageBox(&dialog,
                              utf8ToWideLenient("Unable to open " + url + (why.empty() ? "" : ": " + why) + "."),
                              L"Quorvane", ksplatform::MB_OK | ksplatform::MB_ICONERROR);
}

void showLogFolder(ksplatform::Dialog* owner, const std::wstring& fileName)
{
    // The owner may be null, so the shell comes from dialogShell() instead of the dialog.
    const Outcome shown = openLogFolder(fileName);
    if (!shown)
        ksplatform::dialogShell().messageBox(owner, shown.reason(), L"Quorvane",
                                             ksplatform::MB_OK | ksplatform::MB_ICONERROR);
}

} // namespace configui
