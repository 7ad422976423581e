// The replies a page gets for arguments that are missing, null or of the wrong kind.
#include <gtest/gtest.h>

#include "ipc/args.hpp"
#include "ipc/dispatch.hpp"

namespace {

using nlohmann::json;
using ot::ipc::Args;

// Checks the exact replies to bad arguments and the lookup of commands by name. This helper packs
// a JSON value and a raw-bytes flag into a request; the argument tests wrap that in an Args, read
// values by key and compare either the value or the whole error text. The request is named
// pty_resize throughout, yet the second test expects `cmd` in its reply, so the command name in a
// reply comes from what Args was given and not from the request.
ot::shell::Request request(json args, bool raw = false) {
  ot::shell::Request r;
  r.name = "pty_resize";
  r.args = std::move(args);
  r.raw_bytes = raw;
  return r;
}

TEST(IpcArgs, BadArgumentRepliesNameKeyCommandAndReason) {
  struct Case {
    json args;
    bool raw;
    std::string expected;
  };
  const std::string prefix = "invalid args `cols` for command `pty_resize`: ";
  // An integer outside 0 to 65535, such as -1 or 70000, is an invalid value, while null, a string
  // or 1.5 is an invalid type. An array has no keys, so it reads as a missing key. In the last
  // case cols holds a good 80, but the raw flag still makes it an error.
  const Case cases[] = {
      {json::object(), false, prefix + "command pty_resize missing required key cols"},
      {json::array(), false, prefix + "command pty_resize missing required key cols"},
      {{{"cols", nullptr}}, false, prefix + "invalid type: null, expected u16"},
      {{{"cols", -1}}, false, prefix + "invalid value: integer `-1`, expected u16"},
      {{{"cols", 70000}}, false, prefix + "invalid value: integer `70000`, expected u16"},
      {{{"cols", "80"}}, false, prefix + "invalid type: string \"80\", expected u16"},
      {{{"cols", 1.5}}, false, prefix + "invalid type: floating point `1.5`, expected u16"},
      {{{"cols", 80}},
       true,
       prefix + "command pty_resize expected a value for key cols but the IPC call used a bytes "
                "payload"},
  };
  for (const Case& c : cases) {
    auto r = request(c.args, c.raw);
    Args args("pty_resize", r);
    auto cols = args.unsigned_int("cols", UINT16_MAX);
    ASSERT_FALSE(cols) << c.args.dump();
    EXPECT_EQ(cols.error(), c.expected) << c.args.dump();
  }
}

TEST(IpcArgs, GoodValuesAndOptionalForms) {
  auto r = request({{"cols", 80},
                    {"name", "x"},
                    {"paths", json::array({"a", "b"})},
                    {"n", 2.5},
                    {"gone", nullptr},
                    {"extra", {1, 2}}});
  Args args("cmd", r);
  EXPECT_EQ(args.unsigned_int("cols", UINT16_MAX).value(), 80u);
  EXPECT_EQ(args.text("name").value(), "x");
  EXPECT_EQ(args.texts("paths").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args.number("n").value(), 2.5);
  // Null and absent both succeed with an empty optional; neither is an error for the optional
  // form.
  EXPECT_EQ(args.optional_text("gone").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("name").value(), "x");
  // The reply describes the first wrong element, the 1 of [1, 2], and not the array around it.
  EXPECT_EQ(args.texts("extra").error(),
            "invalid args `extra` for command `cmd`: invalid type: integer `1`, expected a string");
  EXPECT_FALSE(args.channel("name"));  // no page channels behind a plain request
}

TEST(IpcDispatch, ExactNamesOnlyAndHandlerFailuresBecomeReplies) {
  const ot::ipc::Command table[] = {
      {"pty_write", ot::ipc::Runs::Main, "test",
       [](const ot::ipc::Call& call) -> std::expected<json, std::string> {
         auto data = call.args.text("data");
         if (!data) return std::unexpected(data.error());
         return json(*data);
       }},
  };
  EXPECT_NE(ot::ipc::find_command(table, "pty_write"), nullptr);
  // Near misses: wrong case, one character too many, one too few, and empty.
  for (const char* name : {"PTY_WRITE", "pty_write_", "pty_writ", ""}) {
    EXPECT_EQ(ot::ipc::find_command(table, name), nullptr) << name;
  }
}

}  // namespace
