#include "configui/ControlHelpers.h"

namespace configui
{

using ksplatform::Dialog;

void getDlgItemText(const Dialog& dialog, int id, std::wstring& text, size_t maxChars)
{
    text = dialog.getText(id, maxChars);
}

uint64_t iconButtonUserData(int controlId, int iconId)
{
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

} // namespace configui
