// The window shell's parts that need no display: the resize band's hit test, the page's asset
// names and types, the scripts that carry events, page calls, the links that may leave the app, and
// the geometry sampler's quiet period.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/geometry_sampler.h"
#include "app/hit_test.h"
#include "app/page_link.h"
#include "app/page_scheme.h"
#include "app/window_commands.h"

namespace pellora::app_test {
namespace {

using namespace std::chrono_literals;
using app::EdgeHit;

TEST(HitTest, EdgesOfAn800By600AreaAndNoneWhenMaximised) {
  struct Case {
    double x, y;
    bool maximized;
    EdgeHit want;
  };
  const Case cases[] = {
      {3, 100, false, EdgeHit::Left},        {3, 3, false, EdgeHit::TopLeft},
      {3, 595, false, EdgeHit::BottomLeft},  {400, 300, false, EdgeHit::None},
      {797, 300, false, EdgeHit::Right},     {400, 3, false, EdgeHit::Top},
      {400, 597, false, EdgeHit::Bottom},    {797, 3, false, EdgeHit::TopRight},
      {797, 597, false, EdgeHit::BottomRight}, {8, 8, false, EdgeHit::None},
      {7.9, 300, false, EdgeHit::Left},      {792, 300, false, EdgeHit::Right},
      {791.9, 300, false, EdgeHit::None},    {3, 100, true, EdgeHit::None},
      {3, 3, true, EdgeHit::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::hit_test(c.x, c.y, 800, 600, c.maximized), c.want)
        << c.x << "," << c.y << " maximized=" << c.maximized << " got "
        << app::edge_hit_name(app::hit_test(c.x, c.y, 800, 600, c.maximized));
  }
  // The top row wins where the area is too low for both bands.
  EXPECT_EQ(app::hit_test(400, 5, 800, 10, false), EdgeHit::Top);
  EXPECT_EQ(app::hit_test(3, 3, 0, 600, false), EdgeHit::None);
}

TEST(PageScheme, AssetNamesDecodeSegmentsAndRefuseEscapes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path;
    std::optional<std::string> name;  // none: not found
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"//index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets/%61pp.js", "assets/app.js"},
      {"/a%20b.txt", "a b.txt"},
      {"/%E2%80%94.txt", "\u2014.txt"},
      {"/a..b.js", "a..b.js"},
      // Encoded slashes are part of no name.
      {"/assets%2Fapp.js", std::nullopt},
      {"/assets%2fapp.js", std::nullopt},
      {"/%2Fetc/passwd", std::nullopt},
      {"/..%2Findex.html", std::nullopt},
      // NUL, escaped or written.
      {"/%00", std::nullopt},
      {"/index.html%00.js", std::nullopt},
      {"/index.html\0.js"sv, std::nullopt},
      // Dot segments, plain or escaped.
      {"/../etc/passwd", std::nullopt},
      {"/a/../index.html", std::nullopt},
      {"/a/..", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/%2e%2e/index.html", std::nullopt},
      {"/a/%2E%2E", std::nullopt},
      {"/.%2e/index.html", std::nullopt},
      {"/%2e/index.html", std::nullopt},
      // Escapes that are not two hex digits.
      {"/%zz", std::nullopt},
      {"/%2", std::nullopt},
      {"/%", std::nullopt},
      {"/a%g1.js", std::nullopt},
      {"/%%41", std::nullopt},
      // Empty segments.
      {"/a//b", std::nullopt},
      {"/assets/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::page_asset_name(c.path), c.name) << std::string(c.path);
  }
}

TEST(PageScheme, AssetsAreTheBuiltPageWithRealTypes) {
  EXPECT_EQ(app::page_mime_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(app::page_mime_type("assets/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(app::page_mime_type("a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(app::page_mime_type("a.wasm"), "application/wasm");
  EXPECT_EQ(app::page_mime_type("dir.js/noext"), "application/octet-stream");

  // The built page: its document, script, stylesheet and history worker, without test hooks.
  auto page = app::page_asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_NE(page->bytes.find("#121315"), std::string::npos);
  EXPECT_NE(page->bytes.find("assets/index.js"), std::string::npos);
  auto script = app::page_asset("/assets/index.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_NE(script->bytes.find("__pelloraDispatch"), std::string::npos);
  EXPECT_EQ(script->bytes.find("__pelloraTest"), std::string::npos);
  auto worker = app::page_asset("/assets/history-worker.js");
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->bytes.find("__pelloraTest"), std::string::npos);
  EXPECT_TRUE(app::page_asset("/assets/index.css"));
  EXPECT_FALSE(app::page_asset("/missing.html"));
  EXPECT_FALSE(app::page_asset("/../page/index.html"));
  EXPECT_FALSE(app::page_asset("/assets%2Findex.js"));
}

TEST(PageLink, ScriptsCarryValuesAsJsonLiteralsAndCallsAreChecked) {
  EXPECT_EQ(app::page_label_script("terminal-1"), R"(window.__PELLORA__={"label":"terminal-1"};)");
  // A name or payload that tries to end the call stays inside its string.
  EXPECT_EQ(app::page_event_script("x\");alert(1);(\"", {{"data", "a\u2028b"}}),
            R"(window.__pelloraDispatch("x\");alert(1);(\"",{"data":"a\u2028b"}))");
  EXPECT_EQ(app::page_event_script("desktop-data", nlohmann::json::parse(R"({"offset":18446744073709551615})")),
            R"(window.__pelloraDispatch("desktop-data",{"offset":18446744073709551615}))");
  // Bytes that are not UTF-8 are replaced rather than failing the event.
  EXPECT_EQ(app::page_event_script("e", std::string("\xff")), "window.__pelloraDispatch(\"e\",\"\xEF\xBF\xBD\")");

  auto call = app::page_call_from({{"cmd", "get_state"}, {"args", {{"a", 1}}}});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "get_state");
  EXPECT_EQ(call->args, nlohmann::json({{"a", 1}}));
  auto bare = app::page_call_from({{"cmd", "host_connection"}});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_null());
  EXPECT_FALSE(app::page_call_from({{"cmd", 3}}));
  EXPECT_FALSE(app::page_call_from(nlohmann::json::array()));
  EXPECT_FALSE(app::page_call_from(nullptr));
}

TEST(WindowCommands, OnlyWebLinksLeaveTheApp) {
  for (const char* url : {"http://example.com/", "https://example.com/x", "HTTPS://EXAMPLE.COM"}) {
    EXPECT_TRUE(app::url_opens_outside(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "pellora://app/index.html", "ftp://x",
                          "httpx://x", "", " https://x"}) {
    EXPECT_FALSE(app::url_opens_outside(url)) << url;
  }
  EXPECT_TRUE(app::is_window_command("__window.close"));
  EXPECT_FALSE(app::is_window_command("close"));
  EXPECT_FALSE(app::is_window_command("__windowclose"));
}

TEST(GeometrySampler, FiveMovesReportOnceAfterTheQuietPeriod) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<std::pair<wire::ObservedWindow, Clock::time_point>> reports;
  app::GeometrySampler sampler([&](const wire::ObservedWindow& o) {
    std::lock_guard lock(mutex);
    reports.emplace_back(o, Clock::now());
  });
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    wire::ObservedWindow o;
    o.x = 100 * i;
    o.width = 800;
    // Read before the sample, so the sampler's own stamp of it is never earlier than `last`.
    last = Clock::now();
    sampler.sample(o);
    if (i < 4) std::this_thread::sleep_for(100ms);  // the pace of the moves, not a wait for an outcome
  }
  // One report, with the last sample, no sooner than the quiet period after it.
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (!reports.empty()) break;
    }
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first.x, 400);
  EXPECT_GE(reports[0].second - last, app::kGeometryQuiet);
}

}  // namespace
}  // namespace pellora::app_test
