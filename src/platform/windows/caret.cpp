// The caret locator on Windows: the caret of the foreground window's GUI
// thread (GetGUIThreadInfo), converted to screen coordinates; else UI
// Automation: the focused element's text selection, else the element itself
// when it is small enough to stand for a caret. Also the foreground window's
// rectangle.
#include "platform/caret.h"

#include "platform/windows/win.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/windows/caret_stages.h"
#include "platform/windows/uia_client.h"

namespace quill::platform {

namespace win {

// Reads the caret that the system itself tracks for the foreground thread. Programs that draw
// their own caret often leave hwndCaret null, and the result is then nullopt, which sends
// find_caret_anchor() on to UI Automation.
std::optional<CaretAnchor> gui_thread_caret() {
  HWND fg = GetForegroundWindow();
  if (!fg) return std::nullopt;
  DWORD tid = GetWindowThreadProcessId(fg, nullptr);
  if (tid == 0) return std::nullopt;
  DWORD self = GetCurrentThreadId();
  // A thread is not attached to itself, and only an attach that succeeded is undone below. There
  // is no return between the two calls, so the input queues never stay joined.
  bool attached = tid != self && AttachThreadInput(self, tid, TRUE);
  std::optional<CaretAnchor> anchor;
  GUITHREADINFO gti{};
  gti.cbSize = sizeof gti;  // 72 bytes
  if (GetGUIThreadInfo(tid, &gti) && gti.hwndCaret) {
    POINT bottom_left{gti.rcCaret.left, gti.rcCaret.bottom};
    POINT top_left{gti.rcCaret.left, gti.rcCaret.top};
    // The caret rectangle is relative to the client area of hwndCaret. With that area at (100,
    // 200) on the screen, a caret with left 10, top 20 and bottom 36 gives x 110, top 220 and
    // bottom 236. A bottom-left corner at exactly (0, 0) on the screen is taken as no caret.
    if (ClientToScreen(gti.hwndCaret, &bottom_left) && ClientToScreen(gti.hwndCaret, &top_left) &&
        !(bottom_left.x == 0 && bottom_left.y == 0))
      anchor = CaretAnchor{bottom_left.x, top_left.y, bottom_left.y};
  }
  if (attached) AttachThreadInput(self, tid, FALSE);
  return anchor;
}

namespace {

// Holds one COM reference and releases it at the end of the scope, on early returns too. Calls
// fill `p` directly through its address, so a Ref is filled once at most, and it must not be
// copied: both copies would release the same reference.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// The first rectangle of a text range (left, top, width, height doubles).
std::optional<CaretAnchor> range_caret(uia::TextRange* range) {
  SAFEARRAY* rects = nullptr;
  if (FAILED(range->GetBoundingRectangles(&rects)) || !rects) return std::nullopt;
  std::optional<CaretAnchor> out;
  // These starting bounds describe an empty array: -1 - 0 + 1 = 0 values.
  LONG lo = 0, hi = -1;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayGetLBound(rects, 1, &lo)) && SUCCEEDED(SafeArrayGetUBound(rects, 1, &hi)) &&
      SUCCEEDED(SafeArrayAccessData(rects, &data)) && data) {
    // Upper - lower + 1 values, compared unsigned as the count of a SAFEARRAY is.
    auto count = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1);
    // Each rectangle takes four values, so bounds 0 to 7 mean two rectangles, of which only the
    // first is passed on. With fewer than four values caret_rect gets just those, and never reads
    // past the array. It must run before the data is unaccessed, as the span points into the
    // array.
    out = caret_rect(std::span<const double>(static_cast<const double*>(data), count >= 4 ? 4 : count));
    SafeArrayUnaccessData(rects);
  }
  // The array belongs to the caller once the call has returned it, so it is destroyed whether or
  // not its bounds and data could be read.
  SafeArrayDestroy(rects);
  return out;
}

// Goes from the element to its text pattern, then to the selected ranges, and uses the first one.
// Elements without a text pattern or without a selection give nullopt, so the caller can try the
// element's rectangle.
std::optional<CaretAnchor> selection_caret(uia::Element* element) {
  Ref<IUnknown> unknown;
  if (FAILED(element->GetCurrentPattern(uia::kTextPatternId, &unknown.p)) || !unknown.p) return std::nullopt;
  Ref<uia::TextPattern> pattern;
  if (FAILED(unknown->QueryInterface(uia::kIidTextPattern, reinterpret_cast<void**>(&pattern.p))) || !pattern.p)
    return std::nullopt;
  Ref<uia::TextRangeArray> ranges;
  int length = 0;
  if (FAILED(pattern->GetSelection(&ranges.p)) || !ranges.p || FAILED(ranges->get_Length(&length)) || length < 1)
    return std::nullopt;
  Ref<uia::TextRange> first;
  if (FAILED(ranges->GetElement(0, &first.p)) || !first.p) return std::nullopt;
  if (auto a = range_caret(first.p)) return a;
  // A collapsed selection may have no rectangle: one character around it has.
  Ref<uia::TextRange> wider;
  // The clone is widened, not the selection's own range.
  if (FAILED(first->Clone(&wider.p)) || !wider.p || FAILED(wider->ExpandToEnclosingUnit(uia::kTextUnitCharacter)))
    return std::nullopt;
  return range_caret(wider.p);
}

}  // namespace

// The result of CoInitializeEx is ignored because a thread already initialised in another mode
// keeps that mode, and COM is usable there all the same.
std::optional<CaretAnchor> ui_automation_caret() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // never uninitialised on this thread
  Ref<uia::Automation> automation;
  if (FAILED(CoCreateInstance(uia::kClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, uia::kIidIUIAutomation,
                              reinterpret_cast<void**>(&automation.p))) ||
      !automation.p)
    return std::nullopt;
  Ref<uia::Element> element;
  if (FAILED(automation->GetFocusedElement(&element.p)) || !element.p) return std::nullopt;
  if (auto a = selection_caret(element.p)) return a;
  RECT r{};
  if (FAILED(element->get_CurrentBoundingRectangle(&r))) return std::nullopt;
  return anchor_from_element(ScreenRect{r.left, r.top, r.right, r.bottom});
}

}  // namespace win

namespace {

class Win32CaretLocator final : public CaretLocator {
 public:
  explicit Win32CaretLocator(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::optional<CaretAnchor> find_caret_anchor() override {
    // The window system's caret is asked first; UI Automation, which has to query the focused
    // program's elements, runs only when that finds nothing.
    if (auto a = win::gui_thread_caret()) return a;
    return win::ui_automation_caret();
  }

  std::optional<ScreenRect> foreground_window_rect() override {
    HWND fg = GetForegroundWindow();
    RECT r{};
    if (!fg || !GetWindowRect(fg, &r)) return std::nullopt;
    return ScreenRect{r.left, r.top, r.right, r.bottom};
  }

 private:
  std::chrono::milliseconds timeout_;
};

// Holds for 64-bit builds: two DWORDs (8 bytes), six handles (48) and a RECT (16).
static_assert(sizeof(GUITHREADINFO) == 72);

}  // namespace

std::shared_ptr<CaretLocator> make_caret_locator(std::chrono::milliseconds timeout) {
  return std::make_shared<Win32CaretLocator>(timeout);
}

std::shared_ptr<CaretLocator> caret_locator() {
  static std::once_flag once;
  static std::shared_ptr<CaretLocator> locator;
  // The environment is read on the first call only; later callers share the same locator, even if
  // the variable has changed since.
  std::call_once(once, [] {
    std::chrono::milliseconds timeout{300};
    if (const char* v = std::getenv("QUILL_TALK_CARET_TIMEOUT_MS"); v && *v) {
      char* end = nullptr;
      long ms = std::strtol(v, &end, 10);
      // The whole text must be a positive decimal number: "500" gives 500 ms, while "500ms", "0"
      // and "-5" leave the 300 ms in place.
      if (end && *end == '\0' && ms > 0) timeout = std::chrono::milliseconds(ms);
    }
    locator = make_caret_locator(timeout);
  });
  return locator;
}

}  // namespace quill::platform
