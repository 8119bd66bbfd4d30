// The command bridge: page messages, argument decoding, replies, routing and
// the events held until a page listens.
#include <gtest/gtest.h>

#include "bridge.h"
#include "fakes/fake_app.h"
#include "page_api.h"

using namespace quill;
using nlohmann::json;

namespace {

// Both the parser tests and the fixture's Bridge are given this value, so a message is accepted
// only if it carries the same text.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string msg(const json& j) { return j.dump(); }

TEST(BridgeMessage, ParsesAndRefuses) {
  // The last field has two meanings: the parsed command name when ok is true, the outer error text
  // when it is false.
  struct Case {
    std::string text;
    bool ok;
    std::string cmd_or_error;
  };
  // Null args count as absent args and are accepted, while an array is refused with the command's
  // name in the text. An empty name and a name that is not a string give the same error as a
  // missing one.
  const Case cases[] = {
      {msg({{"token", kToken}, {"cmd", "get_stats"}}), true, "get_stats"},
      {msg({{"token", kToken}, {"cmd", "set_auto_enter"}, {"args", {{"enable", true}}}}), true, "set_auto_enter"},
      {msg({{"token", kToken}, {"cmd", "get_stats"}, {"args", nullptr}}), true, "get_stats"},
      {msg({{"cmd", "get_stats"}}), false, "command message from an unknown script"},
      {msg({{"token", "guess"}, {"cmd", "get_stats"}}), false, "command message from an unknown script"},
      {msg({{"token", kToken}}), false, "command message without a command name"},
      {msg({{"token", kToken}, {"cmd", ""}}), false, "command message without a command name"},
      {msg({{"token", kToken}, {"cmd", 3}}), false, "command message without a command name"},
      {msg({{"token", kToken}, {"cmd", "x"}, {"args", json::array({1})}}), false,
       "invalid args for command `x`: expected an object"},
      {"not json", false, "malformed command message"},
      {"[1,2]", false, "malformed command message"},
  };
  for (auto& c : cases) {
    auto r = parse_bridge_message(c.text, kToken);
    // Must be an ASSERT: the lines below read either the value or the error, and that is valid
    // only when the outcome matches.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(r->cmd, c.cmd_or_error);
    else
      EXPECT_EQ(r.error().outer(), c.cmd_or_error) << c.text;
  }
  auto with_args = parse_bridge_message(msg({{"token", kToken}, {"cmd", "a"}, {"args", {{"k", 1}}}}), kToken);
  EXPECT_EQ(with_args->args, (json{{"k", 1}}));
  // Missing args become an empty object, not null, so a handler can look up keys without checking
  // for null first.
  auto without = parse_bridge_message(msg({{"token", kToken}, {"cmd", "a"}}), kToken);
  EXPECT_EQ(without->args, json::object());
}

TEST(CommandArg, DecodesWithTheTextsPagesSee) {
  // The value of big is 2^32, one more than the largest uint32_t (4294967295), and neg is just
  // below the smallest, so both ends of the range are tested.
  json args = {{"enable", true}, {"name", "F8"}, {"width", 360}, {"neg", -1}, {"big", 4294967296ull}, {"text", "yes"}};
  EXPECT_EQ(*command_arg<bool>(args, "enable", "set_auto_enter"), true);
  EXPECT_EQ(*command_arg<std::string>(args, "name", "set_ptt_key"), "F8");
  EXPECT_EQ(*command_arg<uint32_t>(args, "width", "panel_resize"), 360u);

  EXPECT_EQ(command_arg<bool>(json::object(), "enable", "set_auto_enter").error().outer(),
            "invalid args `enable` for command `set_auto_enter`: command set_auto_enter missing required key enable");
  EXPECT_EQ(command_arg<bool>(args, "text", "set_auto_enter").error().outer(),
            "invalid args `text` for command `set_auto_enter`: invalid type: string \"yes\", expected a boolean");
  // A number of the right kind but outside the range is an "invalid value"; a value of another
  // JSON type is an "invalid type". Pages see these texts, so the difference matters.
  EXPECT_EQ(command_arg<uint32_t>(args, "neg", "panel_resize").error().outer(),
            "invalid args `neg` for command `panel_resize`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(command_arg<uint32_t>(args, "big", "panel_resize").error().outer(),
            "invalid args `big` for command `panel_resize`: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(command_arg<std::string>(args, "width", "set_ptt_key").error().outer(),
            "invalid args `width` for command `set_ptt_key`: invalid type: integer `360`, expected a string");
}

// Three replies live in three scopes, and each must send exactly one envelope by the time its
// scope ends: the first is answered twice, the second not at all, the third with an error.
TEST(Reply, AnswersOnceAndNeverStaysSilent) {
  std::vector<std::string> sent;
  {
    Reply r([&](std::string e) { sent.push_back(std::move(e)); });
    r.ok(json{{"a", 1}});
    // This second answer is dropped. If it were sent, the count of 3 below would be 4.
    r.err("late");
  }
  { Reply r([&](std::string e) { sent.push_back(std::move(e)); }); }
  {
    Reply r([&](std::string e) { sent.push_back(std::move(e)); });
    r.err("boom \"quoted\"");
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[0]), (json{{"ok", {{"a", 1}}}}));
  // Sent by the destructor of the reply that nobody answered, so a page waiting for it still gets
  // an error.
  EXPECT_EQ(json::parse(sent[1]), (json{{"err", "command ended without a reply"}}));
  // Parsing the envelope back shows that quotes inside an error text are escaped properly.
  EXPECT_EQ(json::parse(sent[2]), (json{{"err", "boom \"quoted\""}}));
  EXPECT_EQ(json::parse(reply_ok_envelope(nullptr)), (json{{"ok", nullptr}}));
}

// Wires a real Bridge to recording callbacks: one handles the program's own commands, one decides
// on access and one receives event deliveries. The bridge is declared last because its callbacks
// use the members above; it is therefore destroyed before them.
struct BridgeTest : ::testing::Test {
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::vector<CommandRequest> handled;
  std::vector<std::pair<std::string, std::string>> acl_calls;
  std::vector<EventHub::Delivery> delivered;
  Bridge bridge{[this](CommandRequest& r) {
                  // Returning false means the name is not one of the program's commands; the
                  // bridge then answers "not found".
                  if (r.command != "get_stats" && r.command != "set_auto_enter") return false;
                  // The stored copy shares the reply and keeps it alive after call() returns, so
                  // the handler has to answer before it returns. The destructor's fallback would
                  // come too late for call() to parse.
                  handled.push_back(r);
                  // A default json is null, so set_auto_enter answers {"ok": null}.
                  r.reply->ok(r.command == "get_stats" ? json{{"chars", 3}} : json());
                  return true;
                },
                [this](std::string_view label, std::string_view key) -> Status {
                  // Recorded before the decision, so refused calls show up in acl_calls too. The
                  // pair holds strings of its own, since the arguments are only views.
                  acl_calls.emplace_back(label, key);
                  if (key == "plugin:window|unminimize" || label == "wechat-login")
                    return fail(fmt::format("Command {} not allowed by ACL", key));
                  return {};
                },
                kToken, [this](const EventHub::Delivery& d) { delivered.push_back(d); }};

  // An event emitted without a target goes to each window registered here, and each window has its
  // own held events and listeners.
  BridgeTest() {
    bridge.events().add_window("overlay");
    bridge.events().add_window("panel");
  }

  // Plays one complete round trip of a page: builds the message with the right token, passes it to
  // the bridge and returns the parsed envelope. The default address is one of the application's
  // own pages; tests of foreign pages pass another.
  json call(std::string_view label, const std::string& cmd, json args = json::object(),
            std::string_view uri = "quill://localhost/panel.html") {
    std::string got;
    auto reply = std::make_shared<Reply>([&](std::string e) { got = std::move(e); });
    bridge.on_message(app, label, uri, msg({{"token", kToken}, {"cmd", cmd}, {"args", args}}), reply);
    // Drops the last reference held here. If the bridge kept none and did not answer, the reply's
    // destructor now fills got, so the parse below has text to read.
    reply.reset();
    return json::parse(got);
  }
};

TEST_F(BridgeTest, RoutesOwnCommandsWithTheCallerAndArguments) {
  EXPECT_EQ(call("overlay", "get_stats", {{"extra", 1}}), (json{{"ok", {{"chars", 3}}}}));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].window, "overlay");
  EXPECT_EQ(handled[0].args, (json{{"extra", 1}}));
  EXPECT_TRUE(acl_calls.empty());  // the program's own commands are not looked up in the grants
}

TEST_F(BridgeTest, UnknownCommandsAreNotFound) {
  // Names are matched exactly: a different case, a trailing space or a missing letter is enough to
  // miss. An unknown plugin key gets the same answer, although the fixture's access check would
  // have allowed it.
  for (std::string name : {"GET_STATS", "get_stats ", "get_stat", "plugin:window|teleport"})
    EXPECT_EQ(call("panel", name), (json{{"err", "Command " + name + " not found"}})) << name;
}

TEST_F(BridgeTest, PluginKeysPassTheAccessCheckOfTheCallingWindow) {
  EXPECT_EQ(call("panel", "plugin:window|unminimize"),
            (json{{"err", "Command plugin:window|unminimize not allowed by ACL"}}));
  EXPECT_FALSE(app->windows["panel"].minimized);
  // The check is asked with the label of the calling window, so one key can be allowed for one
  // window and refused for another.
  EXPECT_EQ(acl_calls.back(), (std::pair<std::string, std::string>{"panel", "plugin:window|unminimize"}));

  EXPECT_EQ(call("panel", "plugin:window|show"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app->windows["panel"].visible);
  EXPECT_FALSE(app->windows["overlay"].visible);  // a page acts on its own window only

  EXPECT_EQ(call("overlay", "plugin:window|set_size", {{"width", 240}, {"height", 64}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(app->windows["overlay"].width, 240);
  // The error names the bare command, set_size, without the plugin prefix that the page sent.
  EXPECT_EQ(call("overlay", "plugin:window|set_size", {{"width", 240}}),
            (json{{"err", "invalid args `height` for command `set_size`: command set_size missing required key height"}}));
}

TEST_F(BridgeTest, PagesThatAreNotOursCannotCallAnything) {
  for (std::string uri : {"https://login.example.com/login.html", "file:///tmp/x.html", "quill://evil/panel.html",
                          "quill://localhostx/panel.html", "about:blank", ""}) {
    // call() puts the valid token in these messages, so it is the page address alone that gets
    // them refused.
    auto r = call("panel", "set_auto_enter", {{"enable", true}}, uri);
    EXPECT_EQ(r, (json{{"err", "commands are only available to the application's own pages"}})) << uri;
  }
  EXPECT_TRUE(handled.empty());
  // A script without the token gets nothing either.
  std::string got;
  auto reply = std::make_shared<Reply>([&](std::string e) { got = std::move(e); });
  // The opposite case: the address is right but the token is missing. Both conditions must hold
  // before a command is run.
  bridge.on_message(app, "panel", "quill://localhost/panel.html", msg({{"cmd", "get_stats"}}), reply);
  EXPECT_EQ(json::parse(got), (json{{"err", "command message from an unknown script"}}));
  EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeTest, EventsAreHeldUntilThePageListens) {
  // No target is given, so a copy is held for the overlay and another for the panel.
  bridge.emit("update:available", {{"version", "0.7.0"}});
  bridge.emit("stats:updated", nullptr);
  EXPECT_TRUE(delivered.empty());

  // The answer to listen is the handler number, which the page later passes as eventId to
  // unlisten. Only the held event of the requested name is delivered; stats:updated stays held.
  EXPECT_EQ(call("panel", "plugin:event|listen", {{"event", "update:available"}, {"handler", 7}}), (json{{"ok", 7}}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].label, "panel");
  EXPECT_EQ(delivered[0].event, "update:available");
  EXPECT_EQ(delivered[0].payload, (json{{"version", "0.7.0"}}));

  // For the panel this is a live delivery; for the overlay, which is not listening yet, it
  // replaces the held 0.7.0.
  bridge.emit("update:available", {{"version", "0.7.1"}});
  ASSERT_EQ(delivered.size(), 2u);  // listening now: delivered at once, to the panel only
  EXPECT_EQ(delivered[1].label, "panel");

  // The overlay never listened: it gets the newest offer when it does (the
  // older one is out of date).
  call("overlay", "plugin:event|listen", {{"event", "update:available"}, {"handler", 1}});
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].label, "overlay");
  EXPECT_EQ(delivered[2].payload["version"], "0.7.1");

  // After the last listener went away nothing is held any more for that name.
  call("panel", "plugin:event|unlisten", {{"event", "update:available"}, {"eventId", 7}});
  bridge.emit("update:available", {{"version", "0.8.0"}});
  EXPECT_EQ(delivered.size(), 4u);  // the overlay's
  // A reload starts over: held again until the new page listens.
  bridge.events().page_reset("panel");
  // Delivery 5 is the overlay's, which still listens. The panel's copy is held and becomes
  // delivery 6 once its new page listens.
  bridge.emit("update:available", {{"version", "0.9.0"}});
  EXPECT_EQ(delivered.size(), 5u);
  call("panel", "plugin:event|listen", {{"event", "update:available"}, {"handler", 1}});
  ASSERT_EQ(delivered.size(), 6u);
  EXPECT_EQ(delivered.back().payload["version"], "0.9.0");
  // The held copy was handed over once.
  call("panel", "plugin:event|listen", {{"event", "update:available"}, {"handler", 2}});
  EXPECT_EQ(delivered.size(), 6u);
}

TEST_F(BridgeTest, OnlyTheNewestEventOfANameIsHeld) {
  // The third argument limits the event to the panel. The four values share one name, so each
  // replaces the one before and only the last, false, is left.
  for (bool focused : {true, false, true, false}) bridge.emit("window:focus-changed", focused, "panel");
  // Sent to both windows, 300 times under one name, yet each window keeps a single entry, "299".
  for (int i = 0; i < 300; ++i) bridge.emit("voice:partial", std::to_string(i));
  call("overlay", "plugin:event|listen", {{"event", "window:focus-changed"}, {"handler", 1}});
  EXPECT_TRUE(delivered.empty());  // sent to the panel only
  call("panel", "plugin:event|listen", {{"event", "window:focus-changed"}, {"handler", 1}});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, false);  // the window's present state, not the stale ones
  call("overlay", "plugin:event|listen", {{"event", "voice:partial"}, {"handler", 2}});
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].label, "overlay");
  EXPECT_EQ(delivered[1].payload, "299");
}

TEST_F(BridgeTest, OtherNamesCannotPushOutAHeldUpdateOffer) {
  bridge.emit("update:available", {{"version", "0.7.0"}});
  // Names no page listens to, sent by a page: never held.
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(call("overlay", "plugin:event|emit", {{"event", "page:" + std::to_string(i)}, {"payload", i}}),
              (json{{"ok", nullptr}}));
  // page:999 is the last name the overlay emitted. Nothing arrives, so a page's event that no one
  // listens to takes up no held slot.
  call("panel", "plugin:event|listen", {{"event", "page:999"}, {"handler", 1}});
  EXPECT_TRUE(delivered.empty());
  call("panel", "plugin:event|listen", {{"event", "update:available"}, {"handler", 2}});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload["version"], "0.7.0");

  // Backend events of many names: the newest names stay, within the limit.
  const size_t n = EventHub::kHeldNamesPerWindow + 8;
  // Eight names more than fit. The oldest are dropped, so area:0 to area:7 are gone and the first
  // payload delivered below is n minus the limit, which is 8.
  for (size_t i = 0; i < n; ++i) bridge.emit("area:" + std::to_string(i), i, "overlay");
  // Removes the panel's update offer, so that only area events are counted.
  delivered.clear();
  // Listens in the order of emission, including the dropped names, so front() and back() are the
  // oldest and newest survivors.
  for (size_t i = 0; i < n; ++i)
    call("overlay", "plugin:event|listen", {{"event", "area:" + std::to_string(i)}, {"handler", 10 + i}});
  ASSERT_EQ(delivered.size(), EventHub::kHeldNamesPerWindow);
  EXPECT_EQ(delivered.front().payload, n - EventHub::kHeldNamesPerWindow);
  EXPECT_EQ(delivered.back().payload, n - 1);
}

TEST_F(BridgeTest, HeldEventsAreCappedByBytes) {
  // Events larger than the limit alone are not held; smaller ones are held
  // within the limit, newest first.
  const std::string over(EventHub::kHeldBytesPerWindow + 1, 'x');
  // Six of these are offered and the newest three survive, part:3 to part:5. A fourth does not
  // fit, so the payload text held here is at most three quarters of the limit.
  const std::string quarter(EventHub::kHeldBytesPerWindow / 4, 'y');
  // Each of these exceeds the limit alone. They are sent first, and listening for them below must
  // deliver nothing.
  for (int i = 0; i < 3; ++i) bridge.emit("big:" + std::to_string(i), over, "panel");
  for (int i = 0; i < 6; ++i) bridge.emit("part:" + std::to_string(i), quarter, "panel");
  for (int i = 0; i < 3; ++i) call("panel", "plugin:event|listen", {{"event", "big:" + std::to_string(i)}, {"handler", i}});
  EXPECT_TRUE(delivered.empty());
  for (int i = 0; i < 6; ++i) call("panel", "plugin:event|listen", {{"event", "part:" + std::to_string(i)}, {"handler", i}});
  // Counts only the characters of the payload strings, not names or JSON quotes, so this is a
  // lower bound of what is held.
  size_t bytes = 0;
  for (auto& d : delivered) bytes += d.payload.get<std::string>().size();
  EXPECT_LE(bytes, EventHub::kHeldBytesPerWindow);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered.front().event, "part:3");
  EXPECT_EQ(delivered.back().event, "part:5");

  // A newer event too large to hold also drops the older one of its name.
  bridge.emit("voice:partial", "small", "overlay");
  // Keeping "small" would hand the page a stale value as if it were the latest, so nothing is held
  // for the name instead.
  bridge.emit("voice:partial", over, "overlay");
  delivered.clear();
  call("overlay", "plugin:event|listen", {{"event", "voice:partial"}, {"handler", 1}});
  EXPECT_TRUE(delivered.empty());
}

TEST_F(BridgeTest, PagesEmitEvents) {
  call("overlay", "plugin:event|listen", {{"event", "ping"}, {"handler", 1}});
  // A page's event reaches a listening window other than the sender. The panel does not listen
  // itself, hence the single delivery.
  EXPECT_EQ(call("panel", "plugin:event|emit", {{"event", "ping"}, {"payload", 5}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].label, "overlay");
  EXPECT_EQ(delivered[0].payload, 5);
}

// The label contains a quote on purpose: pasted in without escaping, it would end the JavaScript
// string early and break the script.
TEST(PageApi, ScriptCarriesLabelAndTokenAsJsonText) {
  auto s = page_api_script("panel\"x", "tok");
  EXPECT_NE(s.find(R"(const LABEL = "panel\"x";)"), std::string::npos);
  EXPECT_NE(s.find(R"(const TOKEN = "tok";)"), std::string::npos);
  EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
  // U+2028 counted as a line end inside string literals in older JavaScript, so it has to be
  // written as an escape. The leading && makes the script do nothing on a page that has not
  // defined the function.
  EXPECT_EQ(deliver_script("voice:partial", "</script>\u2028"),
            "window.__QUILL_DELIVER__ && window.__QUILL_DELIVER__(\"voice:partial\", \"</script>\\u2028\");");
}

}  // namespace
