/*
 * Turns a picture, a tooltip and a menu into a live notification-area icon and turns the shell's
 * callback messages into handler calls. One Impl holds all the state; its address sits in the
 * window's user data, where the window procedure finds it again. Shell calls are built from that
 * state, so a setter stores the new value first, asks the shell to take it, and puts the old value
 * back on failure. The same stored state lets the icon be added again after the taskbar restarts.
 */
#include "platform/windows/notify_tray.h"

#include "platform/windows/win.h"

#include <shellapi.h>

#include <fmt/format.h>

#include <cstring>

#include "platform/windows/wide.h"

namespace quill::platform::win {

namespace {

constexpr UINT kCallback = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr wchar_t kClass[] = L"QuillTalkTrayWindow";

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// An icon of the RGBA picture: a 32-bit top-down colour bitmap (BGRA) and an
// all-opaque mask, since the alpha channel carries the shape.
Result<HICON> icon_from_rgba(const RgbaImage& img) {
  // The product is computed in size_t, so large dimensions do not wrap in 32 bits; a 32 by 32
  // picture must bring exactly 4096 bytes. The copy loop below relies on this check for its
  // bounds.
  if (img.width == 0 || img.height == 0 || img.rgba.size() != size_t{img.width} * img.height * 4)
    return fail("tray icon: the picture's size does not match its pixels");
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = static_cast<LONG>(img.width);
  h.bV5Height = -static_cast<LONG>(img.height);  // top-down
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color || !bits) return fail(fmt::format("tray icon: CreateDIBSection: {}", last_error_text()));
  auto* out = static_cast<uint8_t*>(bits);
  // Red and blue trade places: the masks above put blue in the lowest byte, so source byte 0 (red)
  // lands in byte 2.
  for (size_t i = 0; i < size_t{img.width} * img.height; ++i) {
    out[i * 4 + 0] = img.rgba[i * 4 + 2];
    out[i * 4 + 1] = img.rgba[i * 4 + 1];
    out[i * 4 + 2] = img.rgba[i * 4 + 0];
    out[i * 4 + 3] = img.rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(img.width), static_cast<int>(img.height), 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
  // The error text is read before the DeleteObject calls, which could replace the thread's last
  // error.
  std::string err = icon ? "" : last_error_text();
  // CreateIconIndirect copies both bitmaps, so they are released here on success as well as on
  // failure.
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  if (!icon) return fail(fmt::format("tray icon: CreateIconIndirect: {}", err));
  return icon;
}

}  // namespace

std::wstring tooltip_text(std::string_view text, size_t max_units) {
  std::wstring w = to_wide(text);
  if (w.size() > max_units) {
    w.resize(max_units);
    // A cut right after a high surrogate would leave half a character: with a limit of 127 and a
    // high surrogate as the 127th unit, the result has 126 units.
    if (!w.empty() && is_high_surrogate(w.back())) w.pop_back();
  }
  return w;
}

struct NotifyTray::Impl {
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  std::wstring tip;
  std::vector<TrayMenuItem> menu;
  Handlers handlers;
  bool added = false;
  // The number behind this name is assigned at run time, so the window procedure compares against
  // it instead of using a case label.
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kCallback;
    d.hIcon = icon;
    // szTip holds 128 units: at most 127 from tooltip_text plus the terminating zero. Text stored
    // in `tip` by another route could overrun it.
    std::memcpy(d.szTip, tip.c_str(), (tip.size() + 1) * sizeof(wchar_t));
    return d;
  }

  Status add() {
    auto d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &d)) return fail("Shell_NotifyIcon(NIM_ADD) failed");
    // The version belongs to the added icon, so it is set after every add. icon_event depends on
    // it, because version 4 puts the event in the low word of lParam.
    d.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &d);
    added = true;
    return {};
  }

  Status modify(UINT flags) {
    auto d = data(flags);
    if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return fail("Shell_NotifyIcon(NIM_MODIFY) failed");
    return {};
  }

  void show_menu() {
    if (menu.empty()) return;
    HMENU m = CreatePopupMenu();
    if (!m) return;
    // Command ids start at 1 because TrackPopupMenu returns 0 when nothing is chosen; the third
    // item gets id 3 and is read back as menu[2].
    for (size_t i = 0; i < menu.size(); ++i)
      AppendMenuW(m, MF_STRING | (menu[i].enabled ? 0 : MF_GRAYED), i + 1, to_wide(menu[i].text).c_str());
    POINT p{};
    GetCursorPos(&p);
    SetForegroundWindow(hwnd);  // so that the menu closes when the user clicks elsewhere
    UINT cmd = static_cast<UINT>(TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, hwnd, nullptr));
    DestroyMenu(m);
    if (cmd >= 1 && cmd <= menu.size() && handlers.on_menu) {
      std::string id = menu[cmd - 1].id;  // the handler may change the menu
      handlers.on_menu(id);
    }
  }

  void icon_event(UINT msg) {
    TrayIconEvent e;
    switch (msg) {
      case WM_LBUTTONDOWN: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Down}; break;
      case WM_LBUTTONUP: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up}; break;
      case WM_RBUTTONDOWN: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::State::Down}; break;
      case WM_RBUTTONUP: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::State::Up}; break;
      case WM_MBUTTONDOWN: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::State::Down}; break;
      case WM_MBUTTONUP: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::State::Up}; break;
      case WM_LBUTTONDBLCLK: e = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::State::Up}; break;
      case WM_MOUSEMOVE: e.kind = TrayIconEvent::Kind::Move; break;
      case WM_CONTEXTMENU: show_menu(); return;
      default: return;
    }
    if (handlers.on_icon) handlers.on_icon(e);
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    // Null while CreateWindowExW is still sending its first messages, and again once the
    // destructor has cleared it; default handling applies then.
    if (self) {
      if (msg == kCallback) {
        self->icon_event(LOWORD(l));  // version 4: the event in the low word
        return 0;
      }
      if (msg == self->taskbar_created && self->added) {
        (void)self->add();  // the notification area started again (Explorer restarted)
        return 0;
      }
    }
    return DefWindowProcW(h, msg, w, l);
  }
};

NotifyTray::NotifyTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<NotifyTray>> NotifyTray::create(const RgbaImage& icon, std::string_view tooltip,
                                                       std::vector<TrayMenuItem> menu, Handlers handlers) {
  auto impl = std::make_unique<Impl>();
  auto hicon = icon_from_rgba(icon);
  if (!hicon) return fail(hicon.error());
  impl->icon = *hicon;
  impl->tip = tooltip_text(tooltip);
  impl->menu = std::move(menu);
  impl->handlers = std::move(handlers);
  WNDCLASSW wc{};
  wc.lpfnWndProc = Impl::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);  // already registered by an earlier icon: fine
  // A hidden top-level window (not message-only: those miss TaskbarCreated).
  impl->hwnd = CreateWindowExW(0, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  if (!impl->hwnd) {
    DestroyIcon(impl->icon);
    return fail(fmt::format("tray window: {}", last_error_text()));
  }
  // Set before add(), so that the first callback already finds its Impl.
  SetWindowLongPtrW(impl->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));
  if (auto st = impl->add(); !st) {
    // Impl has no destructor that frees its handles, so each failure path here releases what was
    // made so far.
    DestroyWindow(impl->hwnd);
    DestroyIcon(impl->icon);
    return fail(st.error());
  }
  return std::unique_ptr<NotifyTray>(new NotifyTray(std::move(impl)));
}

NotifyTray::~NotifyTray() {
  // The shell knows the icon by window and id, so it is removed while the window still exists.
  if (impl_->added) {
    auto d = impl_->data(0);
    Shell_NotifyIconW(NIM_DELETE, &d);
  }
  // Cleared first, since DestroyWindow sends messages to the procedure, which must no longer reach
  // this object.
  SetWindowLongPtrW(impl_->hwnd, GWLP_USERDATA, 0);
  DestroyWindow(impl_->hwnd);
  if (impl_->icon) DestroyIcon(impl_->icon);
}

Status NotifyTray::set_icon(const RgbaImage& icon) {
  auto hicon = icon_from_rgba(icon);
  if (!hicon) return fail(hicon.error());
  // The old icon stays alive until the shell has accepted the new one; whichever loses is
  // destroyed, so exactly one remains owned.
  HICON old = impl_->icon;
  impl_->icon = *hicon;
  auto st = impl_->modify(NIF_ICON);
  if (!st) {
    impl_->icon = old;
    DestroyIcon(*hicon);
    return st;
  }
  if (old) DestroyIcon(old);
  return {};
}

Status NotifyTray::set_tooltip(std::string_view text) {
  auto old = std::exchange(impl_->tip, tooltip_text(text));
  auto st = impl_->modify(NIF_TIP | NIF_SHOWTIP);
  if (!st) impl_->tip = std::move(old);
  return st;
}

uintptr_t NotifyTray::window() const { return reinterpret_cast<uintptr_t>(impl_->hwnd); }
uint32_t NotifyTray::callback_message() { return kCallback; }

}  // namespace quill::platform::win
