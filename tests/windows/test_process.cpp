// Running a program and capturing the standard error stream, with Windows
// calls: CreateProcessW with pipes for both outputs, the C runtime's
// descriptor 2 redirected for the capture.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/windows/wide.h"
#include "platform/windows/win.h"
#include "unit/test_util.h"

namespace quill::test {

namespace {

// One argument quoted the way CommandLineToArgvW and the C runtime read it.
std::wstring quote_argument(const std::wstring& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // The loop has no condition of its own: the end test sits after the backslash count, so that a
  // trailing run of backslashes is still written.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubling keeps the backslashes literal and one more escapes the quote: one backslash
      // before a quote becomes three.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// Reads a pipe to its end on a thread of its own.
std::thread drain(HANDLE pipe, std::string& into) {
  // The thread takes over the pipe handle and closes it; the string is held by reference, so it
  // must outlive the join.
  return std::thread([pipe, &into] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
    CloseHandle(pipe);
  });
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& cwd, int timeout_ms) {
  using platform::win::to_wide;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return {};
  if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
    CloseHandle(out_r);
    CloseHandle(out_w);
    return {};
  }
  // Both ends were created inheritable; the child needs just the write ends, so the read ends are
  // taken back.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += quote_argument(to_wide(a));
  }
  // The environment block: "NAME=value\0...\0\0".
  std::wstring block;
  for (const auto& e : env) block += to_wide(e) + L'\0';
  block.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const std::wstring exe = to_wide(argv.empty() ? std::string() : argv[0]);
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), cwd.c_str(), &si, &pi);
  // The parent's write ends must go before the joins below: a reader sees the end of its pipe once
  // every write handle is closed. If the start failed, both readers finish at once with empty
  // output.
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  ProcessResult r;
  // Reading runs alongside the wait, since a child that fills a pipe nobody reads would block
  // until the timeout.
  std::thread t_out = drain(out_r, r.out);
  std::thread t_err = drain(err_r, r.err);
  if (started) {
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 137);
      // Termination is asynchronous, so the exit code is read after the process has really ended.
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.exit_code = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    r.exit_code = 127;
  }
  t_out.join();
  t_err.join();
  return r;
}

StderrCapture::StderrCapture() {
  // Text buffered earlier goes to the old target, not into the capture.
  std::fflush(stderr);
  saved_ = ::_dup(2);
  int fd = ::_wopen((dir_.path() / "stderr").c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  ::_dup2(fd, 2);
  ::_close(fd);
}

StderrCapture::~StderrCapture() {
  // Pushes buffered text into the file while descriptor 2 still points there.
  std::fflush(stderr);
  ::_dup2(saved_, 2);
  ::_close(saved_);
}

}  // namespace quill::test
