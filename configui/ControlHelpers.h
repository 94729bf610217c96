// Control helpers shared by every configuration dialog: text reads, icon
// buttons with tooltips, balloon tips, the password display switch and the
// pictures of the dialogs.
#pragma once
#include "platform/Dialogs.h"

#include <cstdint>
#include <string>

namespace configui
{

// Icon resources of the password display switch.
constexpr int kIconPasswordHidden = 159; // masked: offers to show
constexpr int kIconPasswordShown = 160;  // plain: offers to hide
constexpr int kIconSizePixels = 18;

// At most maxChars characters of the control's text into text.
void getDlgItemText(const ksplatform::Dialog& dialog, int id, std::wstring& text, size_t maxChars);

// The user data of an icon button: its id in bits 16-31, the icon in bits
// 32-47 and the icon size in bits 48-63.
uint64_t iconButtonUserData(int controlId, int iconId);
// Sets the icon of a button, its user data and its tooltip.
void setIconButton(ksplatform::Dialog& dialog, int controlId, int iconId, const std::wstring& tooltip);

// A balloon tip on an edit box; a request without text is ignored.
struct BalloonRequest {
    ksplatform::Dialog* dialog = nullptr;
    int controlId = 0;
    std::wstring text;
    std::wstring title;
};
bool showErrorBalloon(const BalloonRequest& request);
bool showInfoBalloon(const BalloonRequest& request);

// Switches an edit box between masked and plain text. shown set: masks it,
// the button offers "Show Password" and shown becomes 0; clear: shows the
// text, the button offers "Hide Password" and shown becomes 1.
void switchPasswordDisplay(ksplatform::Dialog& dialog, int editId, int buttonId, uint8_t& shown);

// Shows a picture resource (the dialogs' logo) on a picture control; false
// when the control is missing.
bool loadPngImage(ksplatform::Dialog& dialog, int controlId, int resourceId);

// Opens an https address in the desktop's browser. When it cannot (not an
// https address, no desktop session, no program to open it), a message box
// owned by the dialog says so, naming the address and why.
void openAddress(ksplatform::Dialog& dialog, const std::string& url);
// Shows the file in its folder (the logs folder when empty). When it cannot,
// a message box owned by the dialog (may be null) says which and why.
void showLogFolder(ksplatform::Dialog* owner, const std::wstring& fileName);

} // namespace configui
