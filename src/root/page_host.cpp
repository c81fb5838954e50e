/*
 * Joins the shell's page interface to the bridge. The host looks up embedded files, checks links
 * and passes each page call to the router, wrapping the shell's reply objects in small adapters
 * that the dispatcher's side can use. Answers take the same way back, through the adapter to the
 * shell's object.
 */
#include "root/page_host.hpp"

#include "assets/asset_table.hpp"
#include "config/app_config.hpp"

namespace tulor::root {

namespace {

// The shell's responder and channel as the dispatcher's: the shell's own keep the page's reply and
// its document; these only forward.
class Responder : public cmd::Responder {
 public:
  explicit Responder(std::shared_ptr<shell::PageResponder> to) : to_(std::move(to)) {}
  void resolve(const std::string& value_json) override { to_->resolve(value_json); }
  void reject(const std::string& error) override { to_->reject(error); }

 private:
  // Shared ownership keeps the shell's responder alive as long as the adapter, so an answer may
  // come after `call` has returned.
  std::shared_ptr<shell::PageResponder> to_;
};

class Channel : public cmd::Channel {
 public:
  explicit Channel(std::shared_ptr<shell::PageChannel> to) : to_(std::move(to)) {}
  // The dispatcher hands over a JSON value, the shell's channel takes text, so the message is
  // serialized here; `resolve` above gets its value as text already.
  void send(const OJson& message) override { to_->send(json::dump(message)); }

 private:
  std::shared_ptr<shell::PageChannel> to_;
};

class Host : public shell::PageHost {
 public:
  explicit Host(bridge::Router router) : router_(std::move(router)) {}

  std::optional<shell::PageAsset> serve(std::string_view path) override {
    auto asset = assets::serve(path);
    if (!asset) return std::nullopt;
    return shell::PageAsset{std::move(asset->body), std::move(asset->mime), std::move(asset->headers)};
  }

  void call(const std::string& window, bridge::Message message, std::shared_ptr<shell::PageResponder> responder,
            std::shared_ptr<shell::PageChannel> channel) override {
    auto to = std::make_shared<Responder>(std::move(responder));
    // An empty router would throw when called. The page gets a rejection instead, so its call does
    // not stay unanswered.
    if (!router_) {
      to->reject("command " + message.cmd + " not found");
      return;
    }
    // A call without a channel passes null on. Wrapping the null would give the command a channel
    // that looks usable and dereferences null on `send`.
    router_(window, std::move(message), std::move(to), channel ? std::make_shared<Channel>(std::move(channel)) : nullptr);
  }

  bool may_open(const std::string& url) override { return config::link_allowed(url); }

 private:
  bridge::Router router_;
};

}  // namespace

std::shared_ptr<shell::PageHost> make_page_host(bridge::Router router) { return std::make_shared<Host>(std::move(router)); }

}  // namespace tulor::root
