#include "tovran-proxy/page.hpp"

#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include "tovran-proxy/error_text.hpp"

namespace tovran::proxy::server {
namespace {

void add_causes(const std::exception& e, std::string& out, std::string& last) {
  const std::string text = error_text(e);
  if (text != last) {
    if (!out.empty()) out += ": ";
    out += text;
    last = text;
  }
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    add_causes(cause, out, last);
  } catch (...) {
  }
}

boost::asio::awaitable<std::string> gather(body::Body& body, std::size_t limit) {
  std::string out;
  for (;;) {
    body::Frame frame = co_await body.next();
    if (std::holds_alternative<body::End>(frame)) break;
    if (auto* data = std::get_if<body::Data>(&frame)) {
      if (data->bytes.size() > limit - out.size()) throw body::BodyError("The body was too large to hold");
      out += data->bytes;
    }
  }
  co_return out;
}

constexpr std::string_view setup_head = R"(<!doctype html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Tovran Proxy</title>
<style>
body{font:17px/1.45 system-ui,-apple-system,sans-serif;margin:0;padding:32px 24px;background:#18191c;color:#e2e4e8}
h1{font-size:24px;margin:0 0 4px}
p{color:#a8adb5;margin:0 0 24px}
a.button{display:block;padding:14px;border-radius:12px;background:#282a2e;color:#e2e4e8;text-align:center;text-decoration:none;font-weight:600;margin-bottom:28px}
ol{color:#c5c8ce;padding-left:20px}
li{margin-bottom:12px}
b{color:#e2e4e8;font-weight:600}
h2{font-size:15px;color:#8b9098;font-weight:600;margin:24px 0 8px}
</style></head><body>
<h1>Tovran Proxy</h1>
)";

constexpr std::string_view setup_tail = R"(<a class="button" href="/tovran-proxy.crt">Download certificate</a>
<h2>iPhone</h2>
<ol><li>Allow the profile, then <b>Settings &gt; General &gt; VPN &amp; Device Management</b> and install it.</li>
<li><b>Settings &gt; General &gt; About &gt; Certificate Trust Settings</b>: turn on the Tovran certificate.</li></ol>
<h2>Android</h2>
<ol><li>Search Settings for <b>CA certificate</b>, or open <b>Encryption &amp; credentials &gt; Install a certificate &gt; CA certificate</b>. Tap <b>Install anyway</b> and pick the download.</li>
<li>The app's debug build must trust user certificates in its network security config.</li></ol>
</body></html>
)";

}  // namespace

Response status(std::uint16_t code, std::string text) {
  Response r;
  r.status = code;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.body = body::full(std::move(text));
  return r;
}

std::string describe(const std::exception& error) {
  std::string out, last;
  add_causes(error, out, last);
  return out;
}

std::string describe_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "The proxy failed in an unexpected way";
  }
}

bool is_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && (system->code() == boost::asio::error::operation_aborted ||
                    system->code() == boost::asio::experimental::error::channel_cancelled);
}

boost::asio::awaitable<std::string> read_whole(body::Body& body) { return gather(body, held_body_limit); }
boost::asio::awaitable<std::string> collect(body::Body& body) { return gather(body, SIZE_MAX); }

Response local_page(std::string_view path, const Shared& shared) {
  Response r;
  const bool cert = path == "/cert" || (path.size() >= 4 && (path.ends_with(".pem") || path.ends_with(".crt")));
  if (cert) {
    r.headers.append("content-type", "application/x-x509-ca-cert");
    r.headers.append("content-disposition", "attachment; filename=\"tovran-proxy.crt\"");
    r.body = body::full(shared.ca->download_pem());
  } else {
    r.headers.append("content-type", "text/html; charset=utf-8");
    std::string page(setup_head);
    page += "<p>This device is going through Tovran on port " + std::to_string(shared.port) + ".</p>\n";
    page += setup_tail;
    r.body = body::full(std::move(page));
  }
  return r;
}

}  // namespace tovran::proxy::server
