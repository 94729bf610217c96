/*
 * Drives the control helpers against a small dialog built from a template, with no window and a
 * plain procedure that does nothing of its own. The first test switches a password box and its
 * icon button there and back; the second checks when a balloon is refused and what a shown one
 * holds.
 */
#include "configui/ControlHelpers.h"

#include <gtest/gtest.h>

using namespace configui;
using namespace ksplatform;

namespace
{

const DialogTemplate kTemplate{1,
                               L"t",
                               10,
                               10,
                               {{1038, ControlKind::Edit, L"secret", 0, 0, 1, 1, CS_PASSWORD},
                                {1014, ControlKind::IconButton, L"", 0, 0, 1, 1},
                                {1035, ControlKind::Edit, L"", 0, 0, 1, 1, CS_DIGITS}}};

TEST(ControlHelpers, PasswordDisplaySwitchAndIconButtons)
{
    DialogProcedure proc;
    Dialog d(kTemplate, proc);
    setIconButton(d, 1014, kIconPasswordHidden, L"Show Password");
    // The value packs three numbers: 18 from bit 48, 159 from bit 32 and the button's own id from
    // bit 16.
    EXPECT_EQ(d.item(1014)->userData, (uint64_t{18} << 48) | (uint64_t{159} << 32) | (uint64_t{1014} << 16));

    uint8_t shown = 0;
    switchPasswordDisplay(d, 1038, 1014, shown);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(d.item(1038)->passwordChar, 0);
    EXPECT_EQ(d.item(1014)->imageId, kIconPasswordShown);
    EXPECT_EQ(d.item(1014)->tooltip, L"Hide Password");
    switchPasswordDisplay(d, 1038, 1014, shown);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(d.item(1038)->passwordChar, kPasswordChar);
    EXPECT_EQ(d.item(1014)->imageId, kIconPasswordHidden);
    EXPECT_EQ(d.item(1014)->tooltip, L"Show Password");
    EXPECT_EQ(d.item(1014)->userData >> 32 & 0xFFFF, 159u);

    std::wstring text;
    // The limit counts characters: 3 cuts "secret" to "sec".
    getDlgItemText(d, 1038, text, 3);
    EXPECT_EQ(text, L"sec");
}

TEST(ControlHelpers, Balloons)
{
    DialogProcedure proc;
    Dialog d(kTemplate, proc);
    // A balloon without text, like one without a dialog, is refused with false and leaves nothing
    // on the control.
    EXPECT_FALSE(showInfoBalloon({&d, 1035, L"", L"No Port Number in the URL?"}));
    EXPECT_FALSE(d.item(1035)->balloon);
    EXPECT_FALSE(showErrorBalloon({nullptr, 1035, L"text", L"title"}));
    EXPECT_TRUE(
        showInfoBalloon({&d, 1035, L"Use 80 for HTTP url.\nUse 443 for HTTPS url.\n", L"No Port Number in the URL?"}));
    ASSERT_TRUE(d.item(1035)->balloon);
    EXPECT_FALSE(d.item(1035)->balloon->error);
    EXPECT_EQ(d.item(1035)->balloon->title, L"No Port Number in the URL?");
}

} // namespace
