/*
 * Serves the files of a page folder over HTTP and exchanges JSON messages over WebSockets, on a
 * loopback address. BridgeServer accepts connections in a loop and gives them to HttpSession
 * objects, which answer file requests one after another or, for /bridge and /control with the
 * right token, move their stream into a WsSession. After its handshake a WsSession registers with
 * the server, passes what it reads to the server's handlers and writes what is queued for it.
 * Pending asynchronous operations keep sessions alive, while the server's table holds weak
 * references under a mutex. Sessions refer to the server by plain reference, so it must outlive
 * them.
 */
#include "bridge_server.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <fstream>
#include <optional>

#include <fmt/format.h>

namespace pellora::ui_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

bool address_is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Looks up the lower-cased last extension, so "A.HTML" gives text/html and "x.js.map" counts as
// ".map". The returned views point at string literals and stay valid after the call.
std::string_view mime_type_of(const fs::path& path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string ext = path.extension().string();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it != kTypes.end() ? it->second : std::string_view("application/octet-stream");
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; url_decode tests for the negative
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none for a malformed escape. `plus_space` for query values.
std::optional<std::string> url_decode(std::string_view text, bool plus_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%2" has size 2, so at i = 0 the test 2 >= 2
      // fails the whole text.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", 2 * 16 + 15 gives 47, the slash. The result can be any byte, zero included, so
      // users of the decoded text check it themselves.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A request target after decoding. The std::less<> comparator lets the map be searched by literal
// or view without building a string.
struct Target {
  std::string path;
  std::map<std::string, std::string, std::less<>> query;
};

// Splits on the raw separators first and decodes the pieces afterwards, so an escaped one stays
// data: "/bridge?token=a%26b&label=x" yields the token "a&b" and the label "x". One malformed
// escape anywhere rejects the whole target.
std::optional<Target> parse_target(std::string_view target) {
  Target out;
  const auto q = target.find('?');
  auto path = url_decode(target.substr(0, q), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the gap in "a=1&&b=2" instead of storing an empty key.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    auto key = url_decode(item.substr(0, eq), true);
    // A key without "=" gets an empty value. Since plus means space here, a literal plus in a
    // value, such as in a token, has to be sent as %2B.
    auto value = url_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.query.emplace(std::move(*key), std::move(*value));  // the first one counts
  }
  return out;
}

// The page file a path names, inside the page folder; none for a path that leaves it or names
// nothing there.
std::optional<fs::path> page_file(const fs::path& dir, std::string_view path) {
  // The path arrives decoded, so the checks below also see "..", slashes and backslashes that were
  // sent as escapes.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rel = path.substr(1);
  if (rel.empty()) rel = "index.html";
  // A zero byte would end the name early in system calls, and a backslash separates folders on
  // Windows, where the segment check below would miss it.
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return std::nullopt;
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // Refusing empty segments also stops "//x": its remainder "/x" is absolute, and joining it to
    // the root would replace the root. A trailing slash fails here too, so subfolders get no index
    // page.
    if (segment == ".." || segment == "." || segment.empty()) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::error_code ec;
  // Both paths are made canonical, with links resolved, so that the comparison below sees real
  // locations. A missing file fails in the second call.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(root / fs::path(std::string(rel)), ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // A link inside the folder that points out of it names nothing.
  auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The comparison goes by path component, not by text: with the root /srv/ui, the file /srv/ui2/a
  // stops at "ui" and is refused, though its text starts the same.
  if (end != root.end()) return std::nullopt;
  return file;
}

}  // namespace

// One WebSocket client: a page of one window, or a control client.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // Decides which handler gets the incoming messages and which broadcasts reach the session; a
  // Control session has an empty label.
  enum class Kind { Page, Control };
  WsSession(BridgeServer& server, beast::tcp_stream stream, Kind kind, std::string label)
      : server_(server), ws_(std::move(stream)), kind_(kind), label_(std::move(label)) {}

  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }

  void accept(http::request<http::string_body> request) {
    // The stream still carries the 60-second deadline set by HttpSession. It is lifted here
    // because the WebSocket layer brings its own timeouts, set on the next line.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The upgrade request was already read by HttpSession, so it is passed in rather than read
    // again. If the handshake fails, nothing else holds the session and it is destroyed
    // unregistered.
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Registering comes before page_opened, so a handler that sends to this label at once
      // already finds the session.
      self->server_.add_session(self);
      if (self->kind_ == Kind::Page && self->server_.handlers().page_opened) {
        self->server_.handlers().page_opened(self->label_);
      }
      self->read_next();
    });
  }

  // Queues a text message; safe from any thread.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      // A WebSocket stream allows one write at a time. While one is running, the text just waits
      // in the queue and the running write's completion picks it up.
      if (!self->writing_) self->write_next();
    });
  }

  // Repeated calls do nothing. Texts still waiting in the queue are dropped, because write_next
  // stops once closing_ is set; the pending read then ends with an error, which takes the session
  // out of the table.
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
    });
  }

  // Covers sessions that end without a read error. Removing one that is already gone, or was not
  // registered, does nothing.
  ~WsSession() { server_.remove_session(this); }

 private:
  // Reads one message, handles it, then starts the next read, so messages are handled in order and
  // a handler that blocks holds back the following ones.
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->server_.remove_session(self.get());
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer; without this the next message would begin with the text
      // of this one.
      self->buffer_.consume(self->buffer_.size());
      self->handle(text);
      self->read_next();
    });
  }

  void write_next() {
    if (queue_.empty() || closing_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The buffer only points into the front string, which therefore stays in the queue until the
    // write completes. Adding to the back of a deque meanwhile does not move it.
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  void handle(const std::string& text) {
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      send(nlohmann::json{{"t", "error"}, {"id", nullptr}, {"err", "the message is not a JSON object"}}.dump());
      return;
    }
    if (kind_ == Kind::Control) {
      // This failure stands when no control handler is set. A control message that succeeds gets
      // no answer.
      Status<> done = unexpected("the bridge takes no control messages");
      if (server_.handlers().control) done = server_.handlers().control(message);
      if (!done) send(nlohmann::json{{"t", "error"}, {"err", done.error()}}.dump());
      return;
    }
    // The id may be any JSON value and goes back unchanged, which lets the page match answers to
    // calls; a missing one becomes null.
    const auto id = message.value("id", nlohmann::json());
    if (message.value("t", "") != "invoke" || !message.contains("cmd") || !message["cmd"].is_string()) {
      send(nlohmann::json{{"t", "error"}, {"id", id}, {"err", "expected {\"t\":\"invoke\",\"id\",\"cmd\",\"args\"}"}}
               .dump());
      return;
    }
    if (!server_.handlers().invoke) return;
    // The handler may keep the callback long after this method returns. A weak reference lets the
    // session end in the meantime, and the late answer is then dropped.
    std::weak_ptr<WsSession> weak = shared_from_this();
    server_.handlers().invoke(
        label_, message["cmd"].get<std::string>(), message.value("args", nlohmann::json()),
        [weak, id](Expected<nlohmann::json, std::string> outcome) {
          auto self = weak.lock();
          if (!self) return;
          if (outcome) {
            self->send(nlohmann::json{{"t", "result"}, {"id", id}, {"ok", *outcome}}.dump());
          } else {
            self->send(nlohmann::json{{"t", "error"}, {"id", id}, {"err", outcome.error()}}.dump());
          }
        });
  }

  BridgeServer& server_;
  websocket::stream<beast::tcp_stream> ws_;
  Kind kind_;
  std::string label_;
  beast::flat_buffer buffer_;
  // Texts waiting to be sent; the front one is being written while writing_ is true.
  std::deque<std::string> queue_;
  // Stays true from the start of a write until the queue runs empty, a write fails or the session
  // is closing.
  bool writing_ = false;
  bool closing_ = false;
};

namespace {

// One HTTP connection until it upgrades or ends.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(BridgeServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void start() { read_next(); }

 private:
  void read_next() {
    // The parser expects an empty message, so the previous request is cleared. buffer_ is kept, as
    // it may already hold the start of the next request.
    request_ = {};
    // The deadline starts anew for each request and also covers writing its response.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Starting no further operation releases the last reference, which destroys the session and
      // closes its socket.
      if (ec) return;
      self->handle();
    });
  }

  void respond(http::status status, std::string body, std::string_view type, bool keep_alive = true) {
    // The completion handler shares ownership of the response, since async_write needs it alive
    // until the last byte is out.
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
    response->set(http::field::cache_control, "no-store");
    response->keep_alive(keep_alive && request_.keep_alive());
    if (request_.method() == http::verb::head) {
      // A HEAD answer states the length the body would have but sends none; prepare_payload would
      // announce the empty body's length instead.
      response->content_length(body.size());
    } else {
      response->body() = std::move(body);
      response->prepare_payload();
    }
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec || !response->keep_alive()) {
        beast::error_code ignored;
        // Ending the sending side tells the client that the response is complete; no new read
        // follows, so the session ends.
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_next();
    });
  }

  void handle() {
    auto target = parse_target(std::string_view(request_.target().data(), request_.target().size()));
    if (!target) return respond(http::status::bad_request, "malformed request target\n", "text/plain");
    if (target->path == "/bridge" || target->path == "/control") {
      auto token = target->query.find("token");
      // The token is checked before the upgrade and the label, so a request without the right one
      // gets the same 403 whatever else it holds.
      if (token == target->query.end() || !server_.token_matches(token->second)) {
        return respond(http::status::forbidden, "forbidden\n", "text/plain", false);
      }
      if (!websocket::is_upgrade(request_)) {
        return respond(http::status::upgrade_required, "a WebSocket is expected here\n", "text/plain", false);
      }
      std::string label;
      if (target->path == "/bridge") {
        auto it = target->query.find("label");
        if (it == target->query.end() || it->second.empty()) {
          return respond(http::status::bad_request, "a label is expected\n", "text/plain", false);
        }
        label = it->second;
      }
      const auto kind = target->path == "/bridge" ? WsSession::Kind::Page : WsSession::Kind::Control;
      // The stream moves out here, so this object must not read or write afterwards. It starts
      // nothing more and ends when the current handler returns.
      auto session = std::make_shared<WsSession>(server_, std::move(stream_), kind, std::move(label));
      session->accept(std::move(request_));
      return;
    }
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      return respond(http::status::method_not_allowed, "method not allowed\n", "text/plain");
    }
    auto file = page_file(server_.page_dir(), target->path);
    if (!file) return respond(http::status::not_found, "not found\n", "text/plain");
    std::ifstream in(*file, std::ios::binary);
    // The whole file is read into memory, for HEAD as well, because respond takes the length from
    // the body.
    std::string body((std::istreambuf_iterator<char>(in)), {});
    // A file that vanished after page_file found it fails to open, which leaves the stream neither
    // good nor at its end.
    if (!in.good() && !in.eof()) return respond(http::status::not_found, "not found\n", "text/plain");
    respond(http::status::ok, std::move(body), mime_type_of(*file));
  }

  BridgeServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

BridgeServer::BridgeServer(asio::io_context& io, fs::path page_dir, std::string token)
    : io_(io), acceptor_(io), page_dir_(std::move(page_dir)), token_(std::move(token)) {}

BridgeServer::~BridgeServer() = default;

Status<> BridgeServer::listen(const tcp::endpoint& endpoint) {
  if (!address_is_loopback(endpoint.address())) {
    return unexpected(fmt::format("{} is not a loopback address; the bridge serves loopback only",
                                  endpoint.address().to_string()));
  }
  beast::error_code ec;
  // Each step runs only if those before it succeeded, so ec keeps the first failure for the
  // message. The reuse option has to be set before bind to have an effect on it.
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(fmt::format("could not listen on {}:{}: {}", endpoint.address().to_string(),
                                        endpoint.port(), ec.message()));
  accept_next();
  return Ok{};
}

// After listening on port 0 this tells which port the system picked. It throws while the acceptor
// is not open.
tcp::endpoint BridgeServer::local_endpoint() const { return acceptor_.local_endpoint(); }

void BridgeServer::accept_next() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    // Destroying the acceptor cancels the pending accept, and its handler may then run after the
    // server is gone, so it returns before touching any member. Other errors keep the loop going.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Echoes are small writes that follow each other: without this, each waits for the
      // browser's delayed acknowledgement of the one before.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(*this, std::move(socket))->start();
    }
    accept_next();
  });
}

bool BridgeServer::token_matches(std::string_view given) const {
  // The lengths must agree first, as CRYPTO_memcmp reads the same number of bytes from both sides.
  // Its running time does not depend on where they differ.
  if (given.size() != token_.size()) return false;
  return CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
}

void BridgeServer::add_session(const std::shared_ptr<WsSession>& session) {
  std::lock_guard lock(mutex_);
  sessions_[session.get()] = session;
}

// The pointer serves as a key and is not dereferenced, so a session may pass itself from its
// destructor.
void BridgeServer::remove_session(const WsSession* session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

std::vector<std::shared_ptr<WsSession>> BridgeServer::live_sessions() {
  // Declared before the lock, so it outlives it. A session destroyed while the mutex is held would
  // call remove_session and lock the same mutex again.
  std::vector<std::shared_ptr<WsSession>> out;
  std::lock_guard lock(mutex_);
  for (auto& [key, weak] : sessions_) {
    if (auto session = weak.lock()) out.push_back(std::move(session));
  }
  return out;  // the last reference of a session is never dropped under the lock
}

template <class Pred>
void BridgeServer::send_where(const nlohmann::json& message, Pred pred) {
  // The message is turned into text once, and each chosen session gets its own copy. Sending works
  // on a snapshot with the mutex released, so a session that registers meanwhile misses the
  // message.
  const std::string text = message.dump();
  for (auto& session : live_sessions()) {
    if (pred(*session)) session->send(text);
  }
}

// Several pages may share a label and all of them get the message; with no match it is dropped.
void BridgeServer::to_label(std::string_view label, const nlohmann::json& message) {
  send_where(message, [&](const WsSession& s) { return s.kind() == WsSession::Kind::Page && s.label() == label; });
}

void BridgeServer::to_pages(const nlohmann::json& message) {
  send_where(message, [](const WsSession& s) { return s.kind() == WsSession::Kind::Page; });
}

void BridgeServer::to_control(const nlohmann::json& message) {
  send_where(message, [](const WsSession& s) { return s.kind() == WsSession::Kind::Control; });
}

// Starts the closing of every page with this label and returns without waiting; the sessions leave
// the table later, when their reads end.
void BridgeServer::close_label(std::string_view label) {
  for (auto& s : live_sessions()) {
    if (s->kind() == WsSession::Kind::Page && s->label() == label) s->close();
  }
}

}  // namespace pellora::ui_bridge
