// The few UI Automation client interfaces the caret lookup calls. The
// mingw-w64 headers of Debian 12 do not declare them, so they are declared
// here in the order of their method tables; methods this program never calls
// keep their place as unnamed slots.
#pragma once

#include "platform/windows/win.h"

#include <oaidl.h>

namespace quill::platform::win::uia {

// Each slot is a pure virtual taking no parameters. It fills one table entry and must not be
// called, since its signature is not the real one. The name argument keeps slots distinct: two of
// the same name in one struct would not compile.
#define QUILL_UIA_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

// The structs below carry no uuid of their own, so __uuidof cannot supply these values and they
// are passed by hand. Each IID has to stay paired with the struct whose table it stands for.
inline constexpr CLSID kClsidCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr IID kIidIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr IID kIidTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};
inline constexpr int kTextPatternId = 10014;  // UIA_TextPatternId
inline constexpr int kTextUnitCharacter = 0;  // TextUnit_Character

// The three IUnknown methods take entries 0 to 2, so Clone is entry 3, ExpandToEnclosingUnit 6 and
// GetBoundingRectangles 10. Adding, dropping or moving a line shifts every later call to a
// different method.
struct TextRange : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(TextRange** out) = 0;
  QUILL_UIA_SLOT(compare);
  QUILL_UIA_SLOT(compare_endpoints);
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(int unit) = 0;
  QUILL_UIA_SLOT(find_attribute);
  QUILL_UIA_SLOT(find_text);
  QUILL_UIA_SLOT(get_attribute_value);
  // The caller owns the returned array and frees it with SafeArrayDestroy.
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rects) = 0;
};

// Valid indexes for GetElement run from 0 to length - 1; each range handed out is a reference the
// caller releases.
struct TextRangeArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, TextRange** out) = 0;
};

struct TextPattern : IUnknown {
  QUILL_UIA_SLOT(range_from_point);
  QUILL_UIA_SLOT(range_from_child);
  virtual HRESULT STDMETHODCALLTYPE GetSelection(TextRangeArray** out) = 0;
};

// Thirteen slots after IUnknown put GetCurrentPattern at entry 16; 26 more put
// get_CurrentBoundingRectangle at entry 43.
struct Element : IUnknown {
  QUILL_UIA_SLOT(set_focus);
  QUILL_UIA_SLOT(get_runtime_id);
  QUILL_UIA_SLOT(find_first);
  QUILL_UIA_SLOT(find_all);
  QUILL_UIA_SLOT(find_first_build_cache);
  QUILL_UIA_SLOT(find_all_build_cache);
  QUILL_UIA_SLOT(build_updated_cache);
  QUILL_UIA_SLOT(get_current_property_value);
  QUILL_UIA_SLOT(get_current_property_value_ex);
  QUILL_UIA_SLOT(get_cached_property_value);
  QUILL_UIA_SLOT(get_cached_property_value_ex);
  QUILL_UIA_SLOT(get_current_pattern_as);
  QUILL_UIA_SLOT(get_cached_pattern_as);
  // The pattern comes back as plain IUnknown, so it needs a QueryInterface for kIidTextPattern
  // before use as a TextPattern.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int pattern_id, IUnknown** out) = 0;
  QUILL_UIA_SLOT(get_cached_pattern);
  QUILL_UIA_SLOT(get_cached_parent);
  QUILL_UIA_SLOT(get_cached_children);
  QUILL_UIA_SLOT(current_process_id);
  QUILL_UIA_SLOT(current_control_type);
  QUILL_UIA_SLOT(current_localized_control_type);
  QUILL_UIA_SLOT(current_name);
  QUILL_UIA_SLOT(current_accelerator_key);
  QUILL_UIA_SLOT(current_access_key);
  QUILL_UIA_SLOT(current_has_keyboard_focus);
  QUILL_UIA_SLOT(current_is_keyboard_focusable);
  QUILL_UIA_SLOT(current_is_enabled);
  QUILL_UIA_SLOT(current_automation_id);
  QUILL_UIA_SLOT(current_class_name);
  QUILL_UIA_SLOT(current_help_text);
  QUILL_UIA_SLOT(current_culture);
  QUILL_UIA_SLOT(current_is_control_element);
  QUILL_UIA_SLOT(current_is_content_element);
  QUILL_UIA_SLOT(current_is_password);
  QUILL_UIA_SLOT(current_native_window_handle);
  QUILL_UIA_SLOT(current_item_type);
  QUILL_UIA_SLOT(current_is_offscreen);
  QUILL_UIA_SLOT(current_orientation);
  QUILL_UIA_SLOT(current_framework_id);
  QUILL_UIA_SLOT(current_is_required_for_form);
  QUILL_UIA_SLOT(current_item_status);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* out) = 0;
};

// Five slots follow IUnknown's three entries, which makes GetFocusedElement entry 8.
struct Automation : IUnknown {
  QUILL_UIA_SLOT(compare_elements);
  QUILL_UIA_SLOT(compare_runtime_ids);
  QUILL_UIA_SLOT(get_root_element);
  QUILL_UIA_SLOT(element_from_handle);
  QUILL_UIA_SLOT(element_from_point);
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(Element** out) = 0;
};

#undef QUILL_UIA_SLOT

}  // namespace quill::platform::win::uia
