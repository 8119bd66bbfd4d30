// The program as the desktop tests run it when they need their own pages:
// with QUILL_TALK_TEST_ASSETS naming a folder, "/__test__/<file>" is served
// from that folder, a window whose "<label>.html" is there loads it in place
// of its own page, and the pages' console goes to standard output; with
// QUILL_TALK_TEST_SYNC_TIMEOUT_MS set, each request of the start-up term
// synchronisation may take that long (a test can hold one for as long as it
// needs). Everything else is the real program.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "manifest/manifest.h"
#include "startup.h"

namespace {

constexpr std::string_view kPrefix = "/__test__/";

std::optional<std::string> read_probe_file(const std::filesystem::path& dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::nullopt;
  std::ifstream in(dir / std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void load_probe_pages(const std::filesystem::path& dir, quill::ShellManifest& m) {
  m.page_console_to_stdout = true;
  for (auto& w : m.windows)
    if (std::filesystem::exists(dir / (w.label + ".html"))) w.page = std::string(kPrefix.substr(1)) + w.label + ".html";
  m.asset = [dir, real = std::move(m.asset)](std::string_view path) -> std::optional<quill::ShellAsset> {
    if (path.rfind(kPrefix, 0) != 0) return real ? real(path) : std::nullopt;
    auto bytes = read_probe_file(dir, path.substr(kPrefix.size()));
    if (!bytes) return std::nullopt;
    return quill::ShellAsset{std::move(*bytes), std::string(quill::manifest::mime_type_for(path))};
  };
}

}  // namespace

int main(int argc, char** argv) {
  quill::StartupOptions options;
  const char* dir = std::getenv("QUILL_TALK_TEST_ASSETS");
  if (dir && dir[0] == '/')
    options.adjust_shell_manifest = [d = std::filesystem::path(dir)](quill::ShellManifest& m) { load_probe_pages(d, m); };
  if (const char* ms = std::getenv("QUILL_TALK_TEST_SYNC_TIMEOUT_MS"); ms && *ms)
    options.term_sync.timeout = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  quill::run_program(argc, argv, options);
}
