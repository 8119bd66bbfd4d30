// The notification-area icon: its picture, tooltip, clicks and menu.
#include <gtest/gtest.h>

#include "platform/windows/win.h"

#include <chrono>

#include "platform/windows/notify_tray.h"

namespace quill::platform::win {
namespace {

using namespace std::chrono_literals;

// Checks how a tooltip is cut to the notification area's limit and how a live tray turns messages
// to its window into icon events. The messages go through SendMessage, so the handler has already
// stored its event when the call returns. After that the test changes the picture and the tooltip,
// and finally destroys the tray.
RgbaImage picture(uint32_t size, uint8_t red) {
  RgbaImage img;
  img.width = img.height = size;
  for (uint32_t i = 0; i < size * size; ++i) img.rgba.insert(img.rgba.end(), {red, 0x20, 0x40, 0xff});
  return img;
}

TEST(TrayTooltip, CutToTheAreasLimitWithoutSplittingACharacter) {
  EXPECT_EQ(tooltip_text("quill-talk 空闲"), L"quill-talk 空闲");
  EXPECT_EQ(tooltip_text(std::string(300, 'a')).size(), 127u);
  std::string s = std::string(126, 'a') + "😀";  // the emoji would straddle the limit
  // 126 letters and the two units of the emoji make 128, one over the limit of 127, so the whole
  // pair goes. With 125 letters the sum is exactly 127 and it stays.
  EXPECT_EQ(tooltip_text(s), std::wstring(126, L'a'));
  EXPECT_EQ(tooltip_text(std::string(125, 'a') + "😀"), std::wstring(125, L'a') + L"\U0001F600");
}

TEST(NotifyTray, ClicksReachTheHandlerAndChangesApply) {
  std::vector<TrayIconEvent> events;
  NotifyTray::Handlers h;
  h.on_icon = [&](const TrayIconEvent& e) { events.push_back(e); };
  auto tray = NotifyTray::create(picture(16, 0xff), "quill-talk", {{"quit", "退出", true}}, std::move(h));
  ASSERT_TRUE(tray) << tray.error().chain();
  auto hwnd = reinterpret_cast<HWND>((*tray)->window());
  // The low word carries the mouse message.
  SendMessageW(hwnd, NotifyTray::callback_message(), 0, MAKELPARAM(WM_LBUTTONDOWN, 1));
  SendMessageW(hwnd, NotifyTray::callback_message(), 0, MAKELPARAM(WM_LBUTTONUP, 1));
  SendMessageW(hwnd, NotifyTray::callback_message(), 0, MAKELPARAM(WM_RBUTTONUP, 1));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(events[1].button, TrayIconEvent::Button::Left);
  EXPECT_EQ(events[1].state, TrayIconEvent::State::Up);
  EXPECT_EQ(events[0].state, TrayIconEvent::State::Down);
  EXPECT_EQ(events[2].button, TrayIconEvent::Button::Right);

  EXPECT_TRUE((*tray)->set_icon(picture(32, 0x10)));
  EXPECT_TRUE((*tray)->set_tooltip("quill-talk 录音中"));
  // 4 by 4 pixels at four bytes each need 64 bytes, and three are given.
  EXPECT_FALSE((*tray)->set_icon(RgbaImage{{1, 2, 3}, 4, 4}));  // pixels missing
  tray->reset();
  // Releasing the tray must destroy its window as well.
  EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace
}  // namespace quill::platform::win
