#pragma once
// The test bridge's server, on loopback only: the page's files, the page link "/bridge" (commands
// in, results, events and reloads out, for one window label) and the control link "/control"
// (the shell's calls out; close, focus, configure, pick and clipboard in). Both links need the
// bridge's token, compared in constant time; a request without it gets 403.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_shell.h"
#include "platform/expected.h"

namespace pellora::ui_bridge {

// What the links reach in the app.
struct BridgeHandlers {
  // A page's command; `reply` gets the outcome, from any thread.
  std::function<void(const std::string& label, const std::string& cmd, nlohmann::json args,
                     std::function<void(Expected<nlohmann::json, std::string>)> reply)>
      invoke;
  // A page of `label` connected.
  std::function<void(const std::string& label)> page_opened;
  // A control message; the error text when it is not understood.
  std::function<Status<>(const nlohmann::json& message)> control;
};

class WsSession;

class BridgeServer final : public BridgeOutlet {
 public:
  BridgeServer(boost::asio::io_context& io, std::filesystem::path page_dir, std::string token);
  ~BridgeServer() override;

  void set_handlers(BridgeHandlers handlers) { handlers_ = std::move(handlers); }
  // Binds `endpoint` (which must be a loopback address) and starts accepting.
  Status<> listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  void to_label(std::string_view label, const nlohmann::json& message) override;
  void to_pages(const nlohmann::json& message) override;
  void to_control(const nlohmann::json& message) override;
  void close_label(std::string_view label) override;

  // Used by the sessions.
  bool token_matches(std::string_view given) const;
  const std::filesystem::path& page_dir() const { return page_dir_; }
  const BridgeHandlers& handlers() const { return handlers_; }
  void add_session(const std::shared_ptr<WsSession>& session);
  void remove_session(const WsSession* session);

 private:
  void accept_next();
  std::vector<std::shared_ptr<WsSession>> live_sessions();
  template <class Pred>
  void send_where(const nlohmann::json& message, Pred pred);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::filesystem::path page_dir_;
  std::string token_;
  BridgeHandlers handlers_;
  std::mutex mutex_;
  std::map<const WsSession*, std::weak_ptr<WsSession>> sessions_;
};

// The loopback check of a bridge address.
bool address_is_loopback(const boost::asio::ip::address& address);

// The Content-Type of a page file, by its extension.
std::string_view mime_type_of(const std::filesystem::path& path);

}  // namespace pellora::ui_bridge
