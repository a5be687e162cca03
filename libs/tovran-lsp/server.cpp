#include "tovran-lsp/server.hpp"

#include <unistd.h>

#include <algorithm>

#include "tovran-lsp/uri.hpp"
#include "tovran-work/text.hpp"

namespace tovran::lsp {

using namespace std::chrono_literals;

namespace {

Json client_capabilities() {
  const Json formats = {"markdown", "plaintext"};
  return {
      {"textDocument",
       {
           {"synchronization", {{"didSave", true}, {"dynamicRegistration", false}}},
           {"publishDiagnostics", {{"relatedInformation", true}}},
           {"hover", {{"contentFormat", formats}}},
           {"definition", {{"linkSupport", false}}},
           {"typeDefinition", {{"linkSupport", false}}},
           {"implementation", {{"linkSupport", false}}},
           {"references", Json::object()},
           {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}},
           {"documentHighlight", Json::object()},
           {"formatting", Json::object()},
           {"rangeFormatting", Json::object()},
           {"rename", {{"prepareSupport", true}}},
           {"signatureHelp", {{"signatureInformation", {{"documentationFormat", formats}}}}},
           {"completion",
            {{"completionItem",
              {{"snippetSupport", false},
               {"documentationFormat", formats},
               {"resolveSupport", {{"properties", {"documentation", "detail"}}}}}},
             {"contextSupport", true}}},
           {"codeAction",
            {{"codeActionLiteralSupport", {{"codeActionKind", {{"valueSet", {"quickfix", "refactor", "source"}}}}}},
             {"resolveSupport", {{"properties", Json::array({"edit"})}}},
             {"isPreferredSupport", true},
             {"disabledSupport", true}}},
           {"inlayHint", {{"dynamicRegistration", false}}},
           {"semanticTokens",
            {{"dynamicRegistration", false},
             {"requests", {{"full", true}, {"range", false}}},
             {"formats", Json::array({"relative"})},
             {"tokenTypes", Json::array()},
             {"tokenModifiers", Json::array()}}},
       }},
      {"workspace",
       {{"workspaceFolders", true}, {"symbol", Json::object()}, {"applyEdit", false}, {"configuration", true}}},
      {"window", {{"workDoneProgress", true}}},
      {"general", {{"positionEncodings", Json::array({"utf-16"})}}},
  };
}

}  // namespace

Json initialize_params(const std::string& root, const std::optional<std::string>& storage) {
  const std::string uri = uri_for(root);
  return {
      {"processId", static_cast<int64_t>(::getpid())},
      {"clientInfo", {{"name", CLIENT_NAME}, {"version", CLIENT_VERSION}}},
      {"rootUri", uri},
      {"initializationOptions", storage ? Json{{"storagePath", text::lossy_utf8(*storage)}} : Json(nullptr)},
      {"workspaceFolders", Json::array({{{"uri", uri}, {"name", last_component(root).value_or("")}}})},
      {"capabilities", client_capabilities()},
  };
}

std::optional<int64_t> sync_kind(const Json& capabilities) {
  if (!capabilities.is_object()) return std::nullopt;
  const auto s = capabilities.find("textDocumentSync");
  if (s == capabilities.end()) return std::nullopt;
  if (auto kind = as_int64(*s)) return kind;
  if (s->is_object()) {
    if (auto change = s->find("change"); change != s->end()) return as_int64(*change);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<Server>, std::string> Server::start(const std::string& name, const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& root, const Startup& startup,
                                                                  const Environment& base) {
  auto connection = Connection::start(program, args, root, startup.environment, base);
  if (!connection) return std::unexpected(connection.error());
  const Json params = initialize_params(root, startup.storage);
  const milliseconds limit = startup.limit.count() == 0 ? milliseconds(60s) : startup.limit;
  auto answer = (*connection)->request("initialize", params, limit);
  if (!answer) {
    std::string reason = name + " did not start: " + answer.error().text();
    if (answer.error() == RpcError::stopped()) (*connection)->settle_stderr(1s);
    if (auto tail = (*connection)->stderr_tail()) reason += " (" + *tail + ")";
    return std::unexpected(reason);
  }
  if (auto sent = (*connection)->notify("initialized", Json::object()); !sent) {
    return std::unexpected(name + " refused `initialized`: " + sent.error().text());
  }
  std::shared_ptr<Server> server(new Server());
  server->program_ = program;
  server->root_ = root;
  server->name_ = name;
  server->connection_ = std::move(*connection);
  if (answer->is_object()) {
    if (auto caps = answer->find("capabilities"); caps != answer->end()) server->capabilities_ = *caps;
  }
  const auto kind = sync_kind(server->capabilities_);
  server->full_sync_ = !kind || *kind == 1;
  server->no_sync_ = kind && *kind == 0;
  return server;
}

milliseconds Server::limit_for(const std::string& method) const {
  const milliseconds base(request_limit_ms_);
  if (method == "workspace/symbol" || method == "textDocument/rename" || method == "textDocument/references" ||
      method == "textDocument/implementation") {
    return std::max<milliseconds>(base, 90s);
  }
  return base;
}

std::expected<Json, RpcError> Server::request(const std::string& method, const Json& params) {
  return connection_->request(method, params, limit_for(method));
}

void Server::request(const std::string& method, const Json& params, ReplySlot::Done done, const Timer& timer) {
  connection_->request(method, params, limit_for(method), std::move(done), timer);
}

void Server::did_open(const std::string& uri, const std::string& language, int32_t version, const std::string& text) {
  if (no_sync_) return;
  {
    std::lock_guard lock(documents_mutex_);
    if (!documents_.emplace(uri, version).second) return;
  }
  (void)connection_->notify("textDocument/didOpen",
                            {{"textDocument", {{"uri", uri}, {"languageId", language}, {"version", version}, {"text", text}}}});
}

std::expected<void, std::string> Server::did_change(const std::string& uri, int32_t version, Json changes) {
  if (no_sync_) return {};
  {
    std::lock_guard lock(documents_mutex_);
    auto it = documents_.find(uri);
    if (it == documents_.end()) return std::unexpected(uri + " was changed before it was opened");
    if (version <= it->second) return {};
    it->second = version;
  }
  // The host's changes join the message by a move: a copy would recurse through them.
  Json params = {{"textDocument", {{"uri", uri}, {"version", version}}}};
  params["contentChanges"] = std::move(changes);
  auto sent = connection_->notify("textDocument/didChange", params);
  if (!sent) return std::unexpected(sent.error().text());
  return {};
}

void Server::did_save(const std::string& uri) {
  {
    std::lock_guard lock(documents_mutex_);
    if (!documents_.contains(uri)) return;
  }
  (void)connection_->notify("textDocument/didSave", {{"textDocument", {{"uri", uri}}}});
}

void Server::did_close(const std::string& uri) {
  {
    std::lock_guard lock(documents_mutex_);
    if (documents_.erase(uri) == 0) return;
  }
  (void)connection_->notify("textDocument/didClose", {{"textDocument", {{"uri", uri}}}});
}

void Server::stop() {
  (void)connection_->request("shutdown", nullptr, 3s);
  (void)connection_->notify("exit", nullptr);
  connection_->close_input();
  connection_->terminate(3s);
}

}  // namespace tovran::lsp
