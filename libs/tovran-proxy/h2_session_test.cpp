// A server session driven on bytes alone, as its connection's loops drive it, for the moments a
// socket cannot be made to hit on cue.

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "tovran-proxy/h2_server.hpp"

namespace tovran::proxy::server::h2 {
namespace {

// What an app's client sends first: the preface, its SETTINGS and `requests` GET heads.
std::string client_bytes(int requests) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* client = nullptr;
  nghttp2_session_client_new(&client, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::vector<std::pair<std::string, std::string>> head{
      {":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/"}};
  auto nva = name_values(head);
  for (int i = 0; i < requests; ++i) nghttp2_submit_request(client, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  std::string bytes;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(client, &data);
    if (n <= 0) break;
    bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  nghttp2_session_del(client);
  return bytes;
}

// The app's connection ends while the answers its streams finished are still queued in nghttp2,
// not yet taken by the writer: the writer's next turn reads them from the streams, which the end
// of the connection must not have freed.
TEST(H2Session, AnswersQueuedWhenTheConnectionEndsAreReadFromLiveStreams) {
  boost::asio::io_context io;
  auto session = std::make_shared<ServerSession>(io.get_executor(), nullptr);
  ServerSession& s = *session;
  s.on_request = [&s](const StreamRef& stream) {
    // As a stream's task leaves it once its whole answer is handed to the session.
    stream->out = "the answer";
    stream->out_ended = true;
    const std::vector<std::pair<std::string, std::string>> head{{":status", "200"}};
    auto nva = name_values(head);
    nghttp2_data_provider provider = s.data_provider(*stream);
    nghttp2_submit_response(s.raw, stream->id, nva.data(), nva.size(), &provider);
  };
  std::lock_guard lock(s.mutex);
  std::string out;
  s.take_output(out);
  const std::string in = client_bytes(3);
  ASSERT_TRUE(s.receive(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
  ASSERT_EQ(s.streams.size(), 3u);

  s.end_all();
  EXPECT_TRUE(s.streams.empty());
  s.take_output(out);
  std::size_t answers = 0;
  for (std::size_t at = out.find("the answer"); at != std::string::npos; at = out.find("the answer", at + 1)) ++answers;
  EXPECT_EQ(answers, 3u);
}

}  // namespace
}  // namespace tovran::proxy::server::h2
