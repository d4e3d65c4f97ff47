// The operation tables, the strict argument decoding, the replies and the arrival order of calls.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "desktop_ops_fixture.h"
#include "host/desktop/desktop_ops.h"
#include "host/lifecycle/host_lifecycle.h"

namespace pellora::desktop_ops_test {
namespace {

using sessions::DesktopOpClass;

// Returns the JSON text that follows the five leading bytes of a reply frame, after checking that
// the fifth byte is 1. The tests compare this text whole, so key order and spacing count too.
std::string frame_json(const wire::Bytes& frame) {
  EXPECT_GE(frame.size(), 5u);
  EXPECT_EQ(frame[4], 1);
  return std::string(frame.begin() + 5, frame.end());
}

// Guards the operation table against silent change: adding, removing or reclassifying an operation
// shifts one of the two totals, and the single lookups below pin down particular names.
TEST(DesktopOpTable, EveryNameOnceWithItsClass) {
  const auto& entries = sessions::desktop_op_entries();
  EXPECT_EQ(entries.size(), 75u);
  std::set<std::string_view> names;
  std::size_t blocking = 0;
  for (const auto& e : entries) {
    // insert reports false for a name already in the set, so a duplicate fails here and is printed
    // by name.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    blocking += e.op_class == DesktopOpClass::Blocking;
  }
  // Projects 2, sessions 6, settings 5, host 10.
  EXPECT_EQ(blocking, 23u);
  EXPECT_EQ(sessions::classify_desktop_op("write_session"), DesktopOpClass::Quick);
  EXPECT_EQ(sessions::classify_desktop_op("create_session"), DesktopOpClass::Blocking);
  EXPECT_EQ(sessions::classify_desktop_op("stop_host"), DesktopOpClass::Quick);
  EXPECT_EQ(sessions::classify_desktop_op("frob"), DesktopOpClass::Unknown);
  // Lookup is case-sensitive: one capital letter makes a known name unknown.
  EXPECT_EQ(sessions::classify_desktop_op("Write_session"), DesktopOpClass::Unknown);
}

// No worker is started here. The test holds the receiving end of the job queue and runs the jobs
// by hand, so what has been queued and what has been answered can be checked without waiting.
TEST_F(DesktopOpsTest, UnknownNameRepliesWithItsIdAndNothingWithoutOne) {
  auto [jobs, job_rx] = sessions::make_channel<std::function<void()>>();
  auto [replies, reply_rx] = sessions::make_channel<wire::Bytes>();
  sessions::desktop_op_intake(core_, jobs, replies, {7, "frob", "client", nullptr});
  sessions::desktop_op_intake(core_, jobs, replies, {std::nullopt, "frob", "client", nullptr});
  // The name is known this time but a string is no valid argument record for it, so this covers a
  // decoding error on a call that has no id to answer to.
  sessions::desktop_op_intake(core_, jobs, replies, {std::nullopt, "write_session", "client", "x"});
  // All three calls must have been queued, the unknown names included; intake does not turn them
  // away.
  for (int i = 0; i < 3; ++i) {
    auto job = job_rx.try_recv();
    ASSERT_TRUE(job.has_value());
    (*job)();
  }
  auto reply = reply_rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(frame_json(*reply),
            R"({"t":"reply","id":7,"ok":null,"err":"unknown desktop command: frob"})");
  // Only the call with id 7 may answer. The two without an id fail quietly, so the reply queue is
  // empty after one frame.
  EXPECT_FALSE(reply_rx.try_recv().has_value());
  // A closed queue drops the call without running it.
  job_rx = sessions::Receiver<std::function<void()>>();
  sessions::desktop_op_intake(core_, jobs, replies, {8, "get_state", "client", nullptr});
  EXPECT_FALSE(reply_rx.try_recv().has_value());
}

// Both a failed call and a successful one with nothing to return carry "ok":null, as the reply to
// id 7 above shows. The err key is what tells them apart, so it must be present and null on
// success.
TEST_F(DesktopOpsTest, SuccessRepliesOkWithErrNull) {
  EXPECT_EQ(sessions::desktop_reply_text(3, json(nullptr)),
            R"({"t":"reply","id":3,"ok":null,"err":null})");
  EXPECT_EQ(sessions::desktop_reply_text(4, json::array({true})),
            R"({"t":"reply","id":4,"ok":[true],"err":null})");
}

// What each call's decoded record held, by the handler that saw it.
struct Seen {
  // Held while a handler appends a record and while the test compares the whole list.
  std::mutex mutex;
  std::vector<json> records;
};

// Four operations get a capturing handler, so their decoded records can be inspected; the other
// operations in the table run with the handlers already installed. A call that fails to decode
// never reaches its handler and leaves no record, which is why the expected list is shorter than
// the case table.
TEST_F(DesktopOpsTest, ArgumentsDecodeStrictly) {
  auto seen = std::make_shared<Seen>();
  // The handler holds its own share of seen, since it stays installed until TearDown resets the
  // handlers, after this function's locals are gone.
  auto capture = [seen](host::HostCore&, const std::string&, const sessions::DesktopOpArgs& a)
      -> Expected<json> {
    std::lock_guard lock(seen->mutex);
    seen->records.push_back(a.values());
    return json(nullptr);
  };
  for (const char* op : {"resize_session", "attach_session", "set_active_session", "write_session"}) {
    ASSERT_TRUE(sessions::desktop_op_set_handler(op, capture));
  }
  struct Case {
    const char* op;
    std::string args;  // JSON text; empty for absent
    std::string err;   // empty: success
  };
  // Objects and arrays follow different rules. An object may carry unknown keys and leave out
  // optional ones, but an array must have one element for each field: write_session has five, so
  // four elements fail even with null in the optional places. Numbers are tried on both sides of
  // their range, such as 65535 and 65536 for a u16. The "not available yet" answers belong to
  // calls whose arguments were acceptable.
  const std::vector<Case> cases = {
      {"set_active_session", "", ""},
      {"set_active_session", "null", ""},
      {"set_active_session", R"({"sessionId":null,"extra":1})", ""},
      {"write_session", R"("text")",
       "invalid arguments for write_session: invalid type: string \"text\", expected struct Write"},
      {"write_session", "5", "invalid arguments for write_session: invalid type: integer `5`, expected struct Write"},
      {"write_session", R"({"sessionId":"s"})", "invalid arguments for write_session: missing field `data`"},
      {"write_session", R"({"sessionId":"s","data":null})",
       "invalid arguments for write_session: invalid type: null, expected a string"},
      {"resize_session", R"(["s",80,24,true])", ""},
      {"resize_session", R"(["s",80,24])",
       "invalid arguments for resize_session: invalid length 3, expected struct Resize with 4 elements"},
      {"resize_session", R"(["s",80,24,true,1])",
       "invalid arguments for resize_session: invalid length 5, expected fewer elements in array"},
      {"write_session", R"(["s","d",null,null])",
       "invalid arguments for write_session: invalid length 4, expected struct Write with 5 elements"},
      {"resize_session", R"({"sessionId":"a","sessionId":"b","cols":1,"rows":2,"claim":false})", ""},
      {"resize_session", R"({"sessionId":"s","cols":65536,"rows":2,"claim":false})",
       "invalid arguments for resize_session: invalid value: integer `65536`, expected u16"},
      {"resize_session", R"({"sessionId":"s","cols":65535,"rows":2,"claim":false})", ""},
      {"attach_session", R"({"sessionId":"s","cols":1,"rows":1,"claim":true,"fromOffset":-1})",
       "invalid arguments for attach_session: invalid value: integer `-1`, expected u64"},
      {"attach_session", R"({"sessionId":"s","cols":1,"rows":1,"claim":true,"fromOffset":1.5})",
       "invalid arguments for attach_session: invalid type: floating point `1.5`, expected u64"},
      {"attach_session", R"({"sessionId":"s","cols":1,"rows":1,"claim":true,"fromOffset":18446744073709551615})", ""},
      {"get_state", "5", ""},
      {"take_focus_session", R"("anything")", ""},
      {"open_project", R"({"cols":1,"rows":1})", "invalid arguments for open_project: missing field `projectId`"},
      {"revoke_device", R"({"deviceId":"d"})", "revoke_device is not available yet"},
      {"set_custom_relays", "", "set_custom_relays is not available yet"},
      {"save_launcher", R"({"launcher":{"name":"n","command":"c"}})",
       "invalid arguments for save_launcher: missing field `shellId`"},
      {"notify_completion", R"({"sessionId":"s","projectId":"p","title":"t","body":"b"})",
       "invalid arguments for notify_completion: missing field `noticeId`"},
  };
  for (const auto& c : cases) {
    // Absent arguments and the text null both reach the dispatcher as a JSON null. A repeated key
    // is settled by the parser: with sessionId "a" and then "b", only "b" is left to decode.
    json args = c.args.empty() ? json(nullptr) : json::parse(c.args);
    auto out = call(c.op, args);
    if (c.err.empty()) {
      // The streamed error is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(out.has_value()) << c.op << " " << c.args << ": " << out.error();
    } else {
      // This has to stop the test, because the next line reads the error.
      ASSERT_FALSE(out.has_value()) << c.op << " " << c.args;
      EXPECT_EQ(out.error(), c.err) << c.args;
    }
  }
  std::lock_guard lock(seen->mutex);
  // Arrays read in key order, a repeated key keeps its last value, and absent optional keys stay
  // absent.
  std::vector<json> expected = {
      json::object(),
      json::object(),
      json::object(),
      json{{"sessionId", "s"}, {"cols", 80}, {"rows", 24}, {"claim", true}},
      json{{"sessionId", "b"}, {"cols", 1}, {"rows", 2}, {"claim", false}},
      json{{"sessionId", "s"}, {"cols", 65535}, {"rows", 2}, {"claim", false}},
      json{{"sessionId", "s"}, {"cols", 1}, {"rows", 1}, {"claim", true},
           {"fromOffset", 18446744073709551615ull}},
  };
  // Order matters: the records stand in the order of the successful cases for the four captured
  // operations. The JSON library compares numbers by value, so a parsed unsigned 80 equals the
  // signed literal 80.
  EXPECT_EQ(seen->records, expected);
}

// Shows that a blocking call does not hold up the quick calls behind it. create_session waits on a
// gate the test controls, between two writes: both writes must run and be answered while it is
// still stuck, and its reply must come last, giving the order 1, 3, 2.
TEST_F(DesktopOpsTest, WritesKeepTheirOrderAroundABlockingCall) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> writes;
  };
  auto gate = std::make_shared<Gate>();
  sessions::desktop_op_set_handler(
      "create_session", [gate](host::HostCore&, const std::string&, const sessions::DesktopOpArgs&)
                            -> Expected<json> {
        std::unique_lock lock(gate->mutex);
        // wait gives up the mutex while it sleeps, so the write handler can still lock it and add
        // to writes.
        gate->cv.wait(lock, [&] { return gate->open; });
        return json("created");
      });
  sessions::desktop_op_set_handler(
      "write_session", [gate](host::HostCore&, const std::string&, const sessions::DesktopOpArgs& a)
                           -> Expected<json> {
        std::lock_guard lock(gate->mutex);
        gate->writes.push_back(a.text("data"));
        // This wakes the test and perhaps the gated handler as well; that one finds open still
        // false and goes back to sleep.
        gate->cv.notify_all();
        return json(nullptr);
      });
  // From here a real runner takes jobs from the queue, so the handlers work on other threads and
  // everything they share sits behind gate's mutex.
  auto jobs = state::desktop_ops_start(core_);
  auto [replies, reply_rx] = sessions::make_channel<wire::Bytes>();
  sessions::desktop_op_intake(core_, jobs, replies,
                              {1, "write_session", "client", {{"sessionId", "s"}, {"data", "A"}}});
  sessions::desktop_op_intake(core_, jobs, replies,
                              {2, "create_session", "client", {{"projectId", "p"}, {"cols", 80}, {"rows", 24}}});
  sessions::desktop_op_intake(core_, jobs, replies,
                              {3, "write_session", "client", {{"sessionId", "s"}, {"data", "B"}}});
  {
    std::unique_lock lock(gate->mutex);
    // The gate is still closed here. If the second write were queued behind create_session, writes
    // would stay at one entry and this wait would run out after five seconds.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->writes.size() == 2; }));
    EXPECT_EQ(gate->writes, (std::vector<std::string>{"A", "B"}));
  }
  std::vector<std::string> order;
  // Exactly two replies can arrive before the gate opens; asking for a third here would only time
  // out.
  for (int i = 0; i < 2; ++i) {
    auto r = reply_rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    order.push_back(frame_json(*r));
  }
  {
    // Set under the mutex so the change cannot fall between the handler's check of open and its
    // going to sleep, which would lose the wake-up.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  auto last = reply_rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(last.has_value());
  order.push_back(frame_json(*last));
  EXPECT_EQ(order, (std::vector<std::string>{
                       R"({"t":"reply","id":1,"ok":null,"err":null})",
                       R"({"t":"reply","id":3,"ok":null,"err":null})",
                       R"({"t":"reply","id":2,"ok":"created","err":null})"}));
}

// Too many paths is not an error: of 300 existing paths the first part is answered and the rest
// get no entry, so the reply may be shorter than the request.
TEST_F(DesktopOpsTest, PathsExistAnswersAtMost256) {
  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back(root_.string());
  auto out = call("paths_exist", {{"paths", many}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 256u);

  { std::ofstream(root_ / "file.txt") << "x"; }
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // One answer for each path, in order. Empty and blank paths are false. "~" is true because HOME
  // is the fixture's existing home folder. The leading space is not trimmed, so that path is false
  // although the root exists, and the dangling link is false because the link is followed to its
  // missing target.
  out = call("paths_exist", {{"paths", {"", "  ", "~", (root_ / "file.txt").string(),
                                        (root_ / "missing").string(), " " + root_.string(),
                                        (root_ / "dangling").string()}}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, json::parse("[false,false,true,true,false,false,false]"));
}

TEST_F(DesktopOpsTest, LogDebugAndUnknownFoldersReplyAsTheTablesSay) {
  EXPECT_TRUE(call("log_debug", {{"message", "hello"}}).has_value());
  EXPECT_EQ(call("project_folder", {{"projectId", "nope"}}).error(), "Project not found.");
  // No focus has been asked for in this test, and that is answered with a successful null rather
  // than an error.
  EXPECT_EQ(call("take_focus_session").value(), json(nullptr));
}

}  // namespace
}  // namespace pellora::desktop_ops_test
