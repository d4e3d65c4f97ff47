/*
 * Turns the command line and environment into a NodeConfig, runs the node on one thread and
 * converts its result to an exit code. Arguments are checked before the state folder is made, and
 * the folder comes before anything that reads the key or writes the status file. With print_id the
 * process ends after the key, without starting a node. Otherwise run_overlay_node runs on the
 * io_context, and its completion handler stores the result and stops the loop.
 */
#include "lumbrel/overlay_main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/debug_log.h"
#include "lumbrel/command_line.h"
#include "lumbrel/node_key_file.h"
#include "lumbrel/node_run.h"
#include "lumbrel/parent_watch.h"
#include "lumbrel/status_file.h"

namespace pellora::lumbrel {

namespace {

// One line on standard error, through the log's escaping: an error may carry a relay's or a peer's
// words.
void say(const std::string& message) {
  std::string line = "lumbrel: ";
  state::debug_escape_append(line, message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Checks the bit patterns of each sequence. For E2 82 AC, E2 >> 4 is 14, so two bytes must follow,
// and both 82 and AC give 2 when shifted by 6. A sequence cut off by the end of the string fails.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::vector<std::string> default_relay_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    auto semi = list.find_first_of("; ", at);
    auto entry = list.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    // Two layers: the outer one is empty for an invalid entry, the inner one for a blank entry.
    // "a; b" splits into "a", "" and "b", so blanks are normal here.
    if (auto url = node_check_relay_url(entry); url && *url) {
      // Compared after normalisation; the first occurrence keeps its place.
      if (std::find(out.begin(), out.end(), **url) == out.end()) out.push_back(**url);
    }
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  return out;
}

int overlay_main(int argc, char** argv, std::vector<std::string> default_relays) {
  // Taken first, so the start-up times in the status file include argument parsing and key
  // loading.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (!valid_utf8(args.back())) {
      say("an argument is not valid UTF-8 text");
      return 2;
    }
  }
  auto flags = parse_flags(args);
  if (!flags) {
    say(flags.error());
    return 2;
  }
  if (!flags->state_dir) {
    say("--state-dir is required");
    return 2;
  }
  std::filesystem::path folder = *flags->state_dir;
  if (auto made = create_state_folder(folder); !made) {
    say(fmt::format("state directory: {}", made.error()));
    return 1;
  }
  // Comes before the mode checks, so the id can be printed without --serve-to or --remote. A key
  // is created if there is none yet.
  if (flags->print_id) {
    auto key = load_or_create_key(folder);
    if (!key) {
      say(key.error());
      return 1;
    }
    std::printf("%s\n", overlay::endpoint_id_text(key->public_key).c_str());
    return 0;
  }

  NodeConfig config;
  config.state_folder = folder;
  config.start = start;
  // A blank value counts as not given and leaves public mode in place.
  if (flags->relays && !trim(*flags->relays).empty()) {
    auto relays = parse_relays(*flags->relays);
    if (!relays) {
      say(fmt::format("--relays is not valid: {}", relays.error()));
      return 2;
    }
    config.relays = *relays;
  }
  config.relay_token = take_relay_token();

  // Equal means both or neither were given.
  if (flags->serve_to.has_value() == flags->remote.has_value()) {
    say("give exactly one of --serve-to and --remote");
    return 2;
  }
  if (flags->serve_to) {
    auto ep = parse_socket_address(*flags->serve_to);
    if (!ep) {
      say("--serve-to is not an address");
      return 2;
    }
    config.mode = ServeMode{*ep};
  } else {
    auto remote = node_parse_remote(*flags->remote, flags->remote_relays);
    if (!remote) {
      write_status_file(folder, status_error_fields("", invalid_remote, *flags->remote));
      return 1;
    }
    config.mode = DialMode{*remote, flags->proxy_listen, flags->check};
  }

  // Only this thread runs the context, so the node's coroutines share state without locks. The
  // watcher thread hands its signals over by posting.
  boost::asio::io_context io(1);
  if (flags->exit_with_parent) {
    config.parent = std::make_shared<ParentSignals>(io.get_executor());
    std::thread(node_watch_stdin, STDIN_FILENO, config.parent, io.get_executor()).detach();
  }
  if (const char* dns = std::getenv("PELLORA_DNS_SERVERS")) config.dns_servers = node_parse_dns_servers(dns);
  config.relay_only = node_env_flag("PELLORA_OVERLAY_RELAY_ONLY");
  config.default_relays = std::move(default_relays);

  std::optional<Status<>> result;
  boost::asio::co_spawn(io, run_overlay_node(std::move(config)), [&](std::exception_ptr e, Status<> r) {
    result = e ? Status<>(unexpected("the node stopped on an internal error")) : std::move(r);
    // Without this, detached coroutines that are still waiting would keep run() from returning.
    io.stop();
  });
  io.run();
  // An empty result means that run() ended before the node completed.
  if (!result || !*result) {
    say(result ? result->error() : "the node stopped unexpectedly");
    std::fflush(stderr);
    std::_Exit(1);
  }
  // _Exit does not flush the standard streams, so it is done by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  // The watcher thread may still block on standard input: leave without joining it.
  std::_Exit(0);
}

}  // namespace pellora::lumbrel
