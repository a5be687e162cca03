#include "tovran-lsp/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tovran-lsp/testing.hpp"

namespace tovran::lsp {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Server> start_fake(const std::string& caps, const std::string& root = "/") {
  auto s = Server::start("gopls", testing::node_program(), testing::fake_args({"--caps", caps}), root, Startup{},
                         current_environment());
  EXPECT_TRUE(s) << s.error();
  return s ? *s : nullptr;
}

Json received(Server& s) { return s.request("fake/received", nullptr).value_or(Json("no answer")); }

TEST(Server, InitializeParams) {
  Json want = Json::parse(R"({
    "capabilities": {
      "general": {"positionEncodings": ["utf-16"]},
      "textDocument": {
        "codeAction": {"codeActionLiteralSupport": {"codeActionKind": {"valueSet": ["quickfix", "refactor", "source"]}},
                       "disabledSupport": true, "isPreferredSupport": true, "resolveSupport": {"properties": ["edit"]}},
        "completion": {"completionItem": {"documentationFormat": ["markdown", "plaintext"],
                                          "resolveSupport": {"properties": ["documentation", "detail"]},
                                          "snippetSupport": false},
                       "contextSupport": true},
        "definition": {"linkSupport": false},
        "documentHighlight": {},
        "documentSymbol": {"hierarchicalDocumentSymbolSupport": true},
        "formatting": {},
        "hover": {"contentFormat": ["markdown", "plaintext"]},
        "implementation": {"linkSupport": false},
        "inlayHint": {"dynamicRegistration": false},
        "publishDiagnostics": {"relatedInformation": true},
        "rangeFormatting": {},
        "references": {},
        "rename": {"prepareSupport": true},
        "semanticTokens": {"dynamicRegistration": false, "formats": ["relative"], "requests": {"full": true, "range": false},
                           "tokenModifiers": [], "tokenTypes": []},
        "signatureHelp": {"signatureInformation": {"documentationFormat": ["markdown", "plaintext"]}},
        "synchronization": {"didSave": true, "dynamicRegistration": false},
        "typeDefinition": {"linkSupport": false}
      },
      "window": {"workDoneProgress": true},
      "workspace": {"applyEdit": false, "configuration": true, "symbol": {}, "workspaceFolders": true}
    },
    "clientInfo": {"name": "Tovran", "version": "1.51.0"},
    "initializationOptions": null,
    "rootUri": "file:///work/My%20App",
    "workspaceFolders": [{"name": "My App", "uri": "file:///work/My%20App"}]
  })");
  want["processId"] = ::getpid();
  EXPECT_EQ(initialize_params("/work/My App/", std::nullopt), want);
  EXPECT_EQ(initialize_params("/", std::nullopt)["workspaceFolders"], Json::parse(R"([{"name":"","uri":"file:///"}])"));
  EXPECT_EQ(initialize_params("/w", "/s\xff")["initializationOptions"], Json::parse(R"({"storagePath":"/s\ufffd"})"));
}

TEST(Server, SyncKinds) {
  struct Case {
    const char* caps;
    bool full, none;
  };
  const Case cases[] = {
      {R"({"textDocumentSync": 2})", false, false}, {R"({"textDocumentSync": {"change": 1}})", true, false},
      {R"({"textDocumentSync": {"openClose": true}})", true, false}, {R"({})", true, false},
      {R"({"textDocumentSync": 0})", false, true},  {R"({"textDocumentSync": {"change": 0}})", false, true},
      {R"({"textDocumentSync": 7})", false, false}, {R"({"textDocumentSync": 1.0})", true, false},
  };
  for (const auto& c : cases) {
    const auto kind = sync_kind(Json::parse(c.caps));
    EXPECT_EQ(!kind || *kind == 1, c.full) << c.caps;
    EXPECT_EQ(kind && *kind == 0, c.none) << c.caps;
  }
  EXPECT_FALSE(sync_kind(nullptr));
}

TEST(Server, StartsWithTheHandshake) {
  auto s = start_fake(R"({"textDocumentSync": 2, "hoverProvider": true})", "/tmp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->capabilities(), Json::parse(R"({"textDocumentSync": 2, "hoverProvider": true})"));
  EXPECT_FALSE(s->full_sync());
  const Json seen = received(*s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "initialize");
  EXPECT_EQ(seen[0]["params"], initialize_params("/tmp", std::nullopt));
  EXPECT_EQ(seen[1], Json::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  EXPECT_EQ(s->limit_for("textDocument/references"), 90s);
  EXPECT_EQ(s->limit_for("textDocument/hover"), 10s);
  s->stop();
  EXPECT_FALSE(s->connection().is_running());
}

TEST(Server, DocumentVersions) {
  auto s = start_fake(R"({"textDocumentSync": 2})");
  ASSERT_TRUE(s);
  s->did_save("file:///a");   // not open: nothing
  s->did_close("file:///a");  // not open: nothing
  EXPECT_EQ(s->did_change("file:///a", 2, Json::array()).error(), "file:///a was changed before it was opened");
  s->did_open("file:///a", "go", 1, "one");
  s->did_open("file:///a", "go", 5, "again");  // already open: nothing, version stays 1
  ASSERT_TRUE(s->did_change("file:///a", 1, Json::array()));  // not newer: dropped
  ASSERT_TRUE(s->did_change("file:///a", 3, Json::array({{{"text", "three"}}})));
  ASSERT_TRUE(s->did_change("file:///a", 2, Json::array()));  // older: dropped
  s->did_save("file:///a");
  s->did_close("file:///a");
  s->did_open("file:///a", "go", 1, "reopened");
  Json seen = received(*s);
  seen.erase(seen.begin(), seen.begin() + 2);
  const Json want = Json::parse(R"([
    {"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"languageId":"go","text":"one","uri":"file:///a","version":1}}},
    {"jsonrpc":"2.0","method":"textDocument/didChange","params":{"contentChanges":[{"text":"three"}],"textDocument":{"uri":"file:///a","version":3}}},
    {"jsonrpc":"2.0","method":"textDocument/didSave","params":{"textDocument":{"uri":"file:///a"}}},
    {"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":"file:///a"}}},
    {"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"languageId":"go","text":"reopened","uri":"file:///a","version":1}}}
  ])");
  EXPECT_EQ(seen, want);
}

TEST(Server, NoSyncMakesDocumentCallsNoOps) {
  auto s = start_fake(R"({"textDocumentSync": {"change": 0}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->did_change("file:///never-opened", 1, nullptr));
  s->did_open("file:///a", "go", 1, "x");
  EXPECT_EQ(received(*s).size(), 2u);
}

TEST(Server, ChangesToAServerThatStoppedReadingFail) {
  auto s = Server::start("gopls", testing::node_program(), testing::fake_args({"--mode", "deaf-after-init"}), "/", {},
                         current_environment());
  ASSERT_TRUE(s) << s.error();
  (*s)->did_open("file:///a", "go", 0, "");
  std::expected<void, std::string> changed;
  const std::string text(1024, 'x');
  for (int version = 1; version < 20000 && changed; ++version) {
    changed = (*s)->did_change("file:///a", version, Json::array({{{"text", text}}}));
  }
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "the server has stopped reading its input");
}

TEST(Server, StartFailures) {
  const Environment env = current_environment();
  auto crash = Server::start("gopls", testing::node_program(),
                             testing::fake_args({"--mode", "crash", "--stderr", "first\nsecond\n\nfourth\n"}), "/", {}, env);
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error(), "gopls did not start: the server is no longer running (first second )");
  auto slow = Server::start("gopls", testing::node_program(), testing::fake_args({"--delay", "5000"}), "/",
                            Startup{{}, std::nullopt, 300ms}, env);
  EXPECT_EQ(slow.error(), "gopls did not start: the server did not answer in time");
  auto missing = Server::start("gopls", "/no/such/server", {}, "/", {}, env);
  EXPECT_TRUE(missing.error().starts_with("could not start /no/such/server: No such file or directory")) << missing.error();
}

}  // namespace
}  // namespace tovran::lsp
