// Start with the system on Windows: a value of the current user's Run key
// holding the program's command line.
#include "platform/autostart.h"

#include "platform/windows/win.h"

#include <fmt/format.h>

#include "platform/windows/command_line.h"
#include "platform/windows/wide.h"

namespace quill {

namespace {

class RunKeyAutostart final : public Autostart {
 public:
  // The whole command line is built once here, so enable() only writes it. With the program C:\a
  // b\q.exe and one argument "x y", line_ becomes "C:\a b\q.exe" "x y", each part in its own
  // quotes.
  RunKeyAutostart(std::string value_name, std::filesystem::path exe, std::vector<std::string> args, std::string key)
      : name_(platform::win::to_wide(value_name)), key_(platform::win::to_wide(key)) {
    std::vector<std::wstring> wargs;
    for (auto& a : args) wargs.push_back(platform::win::to_wide(a));
    line_ = platform::win::command_line(exe.wstring(), wargs);
  }

  Status enable() override {
    HKEY k = nullptr;
    // Opens the key, or creates it when the user has none yet, asking only for the right to set
    // values.
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return fail(fmt::format("open the Run key: {}", platform::win::system_error_text(st)));
    // The size is in bytes and counts the terminating null: a line of 10 characters is passed as
    // (10 + 1) * 2 = 22 bytes.
    st = RegSetValueExW(k, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line_.c_str()),
                        static_cast<DWORD>((line_.size() + 1) * sizeof(wchar_t)));
    // Closed before `st` is checked, so a failed write releases the key too.
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return fail(fmt::format("write the Run entry: {}", platform::win::system_error_text(st)));
    return {};
  }

  Status disable() override {
    LSTATUS st = RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str());
    // A value or key that is already gone counts as done, so disabling twice succeeds.
    if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND || st == ERROR_PATH_NOT_FOUND) return {};
    return fail(fmt::format("remove the Run entry: {}", platform::win::system_error_text(st)));
  }

  Result<bool> is_enabled() override {
    DWORD size = 0;
    // With no buffer given, this only asks whether a string value of this name exists; its text is
    // not compared with line_. A value of a type other than the two string types ends in the error
    // below.
    LSTATUS st = RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                              nullptr, nullptr, &size);
    if (st == ERROR_SUCCESS || st == ERROR_MORE_DATA) return true;
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_PATH_NOT_FOUND) return false;
    return fail(fmt::format("read the Run entry: {}", platform::win::system_error_text(st)));
  }

 private:
  std::wstring name_, key_, line_;
};

}  // namespace

std::unique_ptr<Autostart> make_run_key_autostart(std::string value_name, std::filesystem::path exe,
                                                  std::vector<std::string> args, std::string key) {
  return std::make_unique<RunKeyAutostart>(std::move(value_name), std::move(exe), std::move(args), std::move(key));
}

}  // namespace quill
