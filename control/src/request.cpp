#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "vx/control/client.hpp"

namespace vx {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global set-up is not safe to race with the first handles of other
// threads, so it runs once, before any handle exists.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A control plane that never answers must not hold the startup worker, a
// heartbeat or a poll for ever; one that streams without end must not fill memory.
constexpr long kConnectTimeoutMs = 4'000;
constexpr long kTotalTimeoutMs = 15'000;
constexpr std::size_t kMaxResponse = 4 * 1024 * 1024;

// How long a transfer waits on a quiet network before it looks at its cancel
// switch again.
constexpr int kCancelCheckMs = 20;
constexpr const char* kCancelled = "request cancelled";

struct ResponseBody {
  std::string text;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<ResponseBody*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > kMaxResponse) {
    body->too_large = true;
    return 0;  // makes libcurl stop reading
  }
  body->text.append(data, n);
  return n;
}

// curl_slist_append returns the new head, or null when it could not allocate; the
// old list stays valid then, so it must not be released twice.
bool add_header(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    return false;
  }
  list.release();
  list.reset(head);
  return true;
}

Result<HeaderList> build_headers(const ControlPlaneClient& client, bool has_body,
                                 DeviceToken device_token) {
  HeaderList headers;
  bool ok = true;
  if (!client.token.empty()) {
    ok = ok && add_header(headers, "Authorization: Bearer " + client.token);
  }
  if (device_token == DeviceToken::send && !client.device_token.empty()) {
    ok = ok && add_header(headers, "X-Device-Token: " + client.device_token);
  }
  // libcurl would label every POST as a form and may stall on "Expect: 100-continue";
  // a bare "Name:" line removes a header it would add on its own.
  ok = ok && add_header(headers, has_body ? "Content-Type: application/json" : "Content-Type:");
  ok = ok && add_header(headers, "Expect:");
  if (!ok) {
    return fail("out of memory");
  }
  return headers;
}

std::string transport_error(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// An easy handle inside a multi handle for the length of one transfer; it must be
// taken out again before either is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (ok_) {
      curl_multi_remove_handle(multi_, easy_);
    }
  }
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// The transfer in short waits, so that a thrown switch ends it within one wait
// however quiet the network: libcurl's blocking call, and the progress callback
// inside it, look only about once a second while nothing moves.
Result<CURLcode> perform(CURL* easy, const RequestCancel& cancel) {
  Multi multi(curl_multi_init());
  if (!multi) {
    return fail("curl_multi_init failed");
  }
  Attached attached(multi.get(), easy);
  if (!attached.ok()) {
    return fail("curl_multi_add_handle failed");
  }
  int running = 1;
  while (running > 0) {
    if (cancel.cancelled()) {
      return fail(kCancelled);
    }
    if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
      return fail(curl_multi_strerror(code));
    }
    if (running > 0) {
      if (const CURLMcode code = curl_multi_poll(multi.get(), nullptr, 0, kCancelCheckMs, nullptr);
          code != CURLM_OK) {
        return fail(curl_multi_strerror(code));
      }
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      return message->data.result;
    }
  }
  return fail("the transfer ended without a result");
}

// The reason a refusing control plane gives in its body ({"error": "..."}), kept
// short and on one line so it fits a status line; empty when there is none.
std::string refusal_reason(const std::string& body) {
  constexpr std::size_t kMaxReason = 200;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) {
    return {};
  }
  const auto it = parsed.find("error");
  if (it == parsed.end() || !it->is_string()) {
    return {};
  }
  std::string reason;
  for (const char c : it->get<std::string>()) {
    // Cut only before a character's first byte, so the text stays UTF-8.
    if (reason.size() >= kMaxReason && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      break;
    }
    reason.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return reason;
}

Result<nlohmann::json> parse_body(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Failed to read JSON: ") + e.what());
  }
}

}  // namespace

struct RequestCancel::Node {
  std::atomic<bool> thrown{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const Node> parent;
};

RequestCancel::RequestCancel() : node_(std::make_shared<Node>()) {}

RequestCancel::RequestCancel(std::shared_ptr<Node> node) : node_(std::move(node)) {}

RequestCancel RequestCancel::child() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  return RequestCancel(std::move(node));
}

RequestCancel RequestCancel::child_until(std::chrono::steady_clock::time_point deadline) const {
  auto node = std::make_shared<Node>();
  node->deadline = deadline;
  node->parent = node_;
  return RequestCancel(std::move(node));
}

void RequestCancel::cancel() const { node_->thrown.store(true); }

bool RequestCancel::cancelled() const {
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->thrown.load() ||
        (node->deadline && std::chrono::steady_clock::now() >= *node->deadline)) {
      return true;
    }
  }
  return false;
}

std::string request_address(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  std::string address(base);
  address.append(path);
  return address;
}

Result<nlohmann::json> request(const ControlPlaneClient& client, std::string_view method,
                               std::string_view path, const std::optional<nlohmann::json>& body,
                               DeviceToken device_token) {
  const bool post = method == "POST";
  if (!post && method != "GET") {
    return fail("method");
  }
  if (client.cancel.cancelled()) {
    return fail(kCancelled);
  }
  global_init_once();
  Easy easy(curl_easy_init());
  if (!easy) {
    return fail("curl_easy_init failed");
  }
  CURL* h = easy.get();
  const std::string address = request_address(client.base, path);
  // Invalid UTF-8 in a value must not abort the request; it is sent replaced.
  const std::string payload =
      body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
  auto headers = build_headers(client, body.has_value(), device_token);
  if (!headers) {
    return std::unexpected(headers.error());
  }
  ResponseBody response;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const auto performed = perform(h, client.cancel);
  if (!performed) {
    return std::unexpected(performed.error());
  }
  if (response.too_large) {
    return fail("response too large");
  }
  if (*performed != CURLE_OK) {
    return fail(transport_error(*performed, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    const std::string reason = refusal_reason(response.text);
    return fail(reason.empty() ? fmt::format("{}: status code {}", address, status)
                               : fmt::format("{}: status code {}: {}", address, status, reason));
  }
  return parse_body(response.text);
}

}  // namespace vx
