// The fake service as a program, for tests that start the real binary next
// to it:
//
//   fake_service --ready FILE [--script FILE] [--log FILE]
//
// It listens on a free port of 127.0.0.1 and, once ready, writes FILE with
// two lines: the base address ("https://127.0.0.1:<port>") and the path of
// the test CA's PEM file (give it to the program as QUILL_TALK_CA_FILE).
// --script: a JSON array of replies, each {"method", "path", "status",
// "body" ("{{base_url}}" in it replaced by the service's own address),
// "body_file" (the body read from that file, bytes as they are),
// "headers": {name: value}, "delay_ms", "close", "raw", "drip", "once"};
// "once": true queues the reply for one request, otherwise it is the standing
// reply; "after": a path makes the reply wait until a request to that path
// has arrived (until then the other replies apply), so that a test's page
// can say when the service may go on; a {"websocket": path, "final_text": text} entry sets the text the
// recogniser endpoint answers the last audio frame with.
// --log: each finished request appended as one JSON line (method, path,
// query, headers, body, ws_messages as hex).
// It runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "fakes/fake_service.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

int usage() {
  std::cerr << "usage: fake_service --ready FILE [--script FILE] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quill::test;
  std::string ready, script, log;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--ready") ready = argv[++i];
    else if (a == "--script") script = argv[++i];
    else if (a == "--log") log = argv[++i];
    else return usage();
  }
  if (ready.empty()) return usage();

  // Signals are taken by sigwait below; the service's thread must not get them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  try {
    FakeService svc;
    // Replies that wait for a request to another path first.
    struct Gated {
      std::string method, path, after;
      FakeReply reply;
    };
    std::vector<Gated> gated;
    std::set<std::string> seen_paths;
    std::mutex gate_mu;
    if (!script.empty()) {
      std::ifstream in(script);
      auto items = nlohmann::json::parse(in);
      for (const auto& it : items) {
        if (it.contains("websocket")) {
          svc.websocket(it.at("websocket").get<std::string>(),
                        FakeService::default_recogniser_script(it.value("final_text", "fake transcript")));
          continue;
        }
        FakeReply r;
        r.status = it.value("status", 200);
        r.body = it.value("body", "");
        for (size_t at; (at = r.body.find("{{base_url}}")) != std::string::npos;)
          r.body.replace(at, 12, svc.base_url());
        if (it.contains("body_file")) {
          std::ifstream body(it.at("body_file").get<std::string>(), std::ios::binary);
          r.body.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
        }
        if (it.contains("headers"))
          for (const auto& [k, v] : it.at("headers").items()) r.headers.emplace_back(k, v.get<std::string>());
        r.delay = std::chrono::milliseconds(it.value("delay_ms", 0));
        r.close = it.value("close", false);
        if (it.contains("raw")) r.raw = it.at("raw").get<std::string>();
        r.drip = it.value("drip", false);
        std::string method = it.at("method").get<std::string>(), path = it.at("path").get<std::string>();
        if (it.contains("after")) gated.push_back({method, path, it.at("after").get<std::string>(), std::move(r)});
        else if (it.value("once", false)) svc.reply_once(method, path, std::move(r));
        else svc.reply(method, path, std::move(r));
      }
    }
    if (!gated.empty()) {
      svc.handler([&](const LoggedRequest& req) -> std::optional<FakeReply> {
        std::lock_guard lk(gate_mu);
        seen_paths.insert(req.path);
        for (const auto& g : gated)
          if (g.method == req.method && g.path == req.path && seen_paths.count(g.after)) return g.reply;
        return std::nullopt;
      });
    }
    std::mutex log_mu;
    if (!log.empty()) {
      svc.on_logged([&](const LoggedRequest& r) {
        nlohmann::json j{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body},
                         {"websocket", r.websocket}};
        j["headers"] = nlohmann::json::array();
        for (const auto& [k, v] : r.headers) j["headers"].push_back({k, v});
        j["ws_messages"] = nlohmann::json::array();
        for (const auto& m : r.ws_messages) j["ws_messages"].push_back(hex(m.data));
        std::lock_guard lk(log_mu);
        std::ofstream(log, std::ios::app) << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      });
    }
    {
      std::string tmp = ready + ".tmp";
      std::ofstream(tmp) << svc.base_url() << "\n" << svc.ca_file() << "\n";
      std::rename(tmp.c_str(), ready.c_str());
    }
    int sig = 0;
    sigwait(&sigs, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake_service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
