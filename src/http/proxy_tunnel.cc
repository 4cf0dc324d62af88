// The proxy handshakes: the CONNECT request and its reply head, and the SOCKS5 greeting,
// user/password exchange and CONNECT, each as bytes in and bytes out.

#include "http/proxy_tunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/proxy.h"

namespace {

constexpr unsigned char kSocksVersion = 5;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUserPassword = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xff;

// Appends to out without clearing it, so the credentials can follow the header name already
// written there.
void appendBase64(std::string_view data, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter: a signed char of 0x80 or more would spread its sign bit over v and push
    // the index past the alphabet.
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  // One byte left over gives two letters and "==", two give three letters and "=": "a:" becomes
  // "YTo=".
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

// The bytes a proxy sent where a reply was due, for an error text: the first line in quotes
// when it is text, else the first bytes in hex.
std::string describeBytes(const unsigned char* data, size_t size) {
  size_t line = 0;
  while (line < size && data[line] != '\r' && data[line] != '\n') ++line;
  // Only printable ASCII is quoted, so control bytes from the proxy cannot reach the error text.
  // An empty first line goes to the hex form, where 05 ff reads "bytes 05 ff".
  bool text = line > 0 &&
              std::all_of(data, data + line, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  if (text) {
    return "\"" + std::string(reinterpret_cast<const char*>(data), std::min<size_t>(line, 60)) +
           "\"";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) {
    if (!hex.empty()) hex += ' ';
    hex += kHex[data[i] >> 4];
    hex += kHex[data[i] & 15];
  }
  return "bytes " + hex;
}

const char* socksReplyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unassigned code";
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Resets all state, so one object can serve several handshakes in turn, then queues the first
// message. Bad arguments are not returned from here but show as a failed status. After this the
// caller sends output(), reports what was sent to consumed(), and passes what the proxy answers to
// input().
void ProxyTunnel::start(const ProxyRoute& route, std::string_view host, uint16_t port) {
  status_ = TunnelStatus::kNeedInput;
  failure_ = TunnelFailure::kNone;
  detail_.clear();
  connect_status_ = 0;
  out_.clear();
  out_start_ = 0;
  head_.clear();
  head_scanned_ = 0;
  message_size_ = 0;
  offered_password_ = false;
  // Brackets come off because inet_pton() and SOCKS5 take the bare address; the CONNECT branch
  // puts them back: "[::1]" with port 443 gives "CONNECT [::1]:443".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host_.assign(host);
  port_ = port;
  // Copied because the SOCKS5 exchange needs them only after the proxy's first answer, when route
  // may be gone.
  user_ = route.user;
  password_ = route.password;

  // The name goes into a request line or a SOCKS5 message as it stands.
  if (std::any_of(host_.begin(), host_.end(), [](char c) {
        // Compared as unsigned, since bytes from 0x80 up are negative in a signed char and would
        // pass for control characters.
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
      })) {
    // A space would split the request line, and a line break would end it early.
    fail(TunnelFailure::kProtocol, "the target host name holds spaces or control characters");
    return;
  }
  if (route.scheme == "http" || route.scheme == "https") {
    stage_ = Stage::kConnectReply;
    std::string authority;
    if (host_.find(':') != std::string::npos) {
      authority = "[" + host_ + "]:" + std::to_string(port);
    } else {
      authority = host_ + ":" + std::to_string(port);
    }
    out_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (route.has_user) {
      out_ += "Proxy-Authorization: Basic ";
      appendBase64(route.user + ":" + route.password, &out_);
      out_ += "\r\n";
    }
    out_ += "\r\n";
    return;
  }
  if (route.scheme != "socks5") {
    fail(TunnelFailure::kProtocol, "no tunnel through a proxy of scheme \"" + route.scheme + "\"");
    return;
  }
  // SOCKS5 sends the length of a name in one byte, so it is checked here, before anything goes
  // out.
  if (host_.empty() || host_.size() > 255) {
    fail(TunnelFailure::kProtocol, "a SOCKS5 proxy takes host names of 1 to 255 bytes only");
    return;
  }
  // These lengths take one byte each as well; queueSocksAuth() relies on this check.
  if (route.has_user &&
      (user_.empty() || user_.size() > 255 || password_.empty() || password_.size() > 255)) {
    fail(TunnelFailure::kAuth,
         "SOCKS5 user names and passwords must each be 1 to 255 bytes (RFC 1929)");
    return;
  }
  stage_ = Stage::kSocksMethod;
  offered_password_ = route.has_user;
  // The greeting is the version, the number of methods, then the methods: 05 02 00 02 with a user,
  // else 05 01 00. The braced list keeps the zero byte, at which a C string would end.
  out_ = offered_password_ ? std::string{kSocksVersion, 2, kNoAuthentication, kUserPassword}
                           : std::string{kSocksVersion, 1, kNoAuthentication};
}

std::string_view ProxyTunnel::output() const {
  return std::string_view(out_).substr(std::min(out_start_, out_.size()));
}

// Accepts partial sends: output() then begins at the first unsent byte. Once all is sent the
// buffer is emptied, so the next message starts at offset 0.
void ProxyTunnel::consumed(size_t n) {
  out_start_ = std::min(out_start_ + n, out_.size());
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  }
}

// Ends the handshake until the next start(). Unsent output is dropped, so nothing more goes to the
// proxy. connect_status_ stays as it is, which lets a refused CONNECT keep its number.
TunnelStatus ProxyTunnel::fail(TunnelFailure failure, std::string detail) {
  stage_ = Stage::kOver;
  status_ = TunnelStatus::kFailed;
  failure_ = failure;
  detail_ = std::move(detail);
  out_.clear();
  out_start_ = 0;
  return status_;
}

TunnelStatus ProxyTunnel::input(const char* data, size_t size, size_t* used) {
  *used = 0;
  // Once the handshake is over no bytes are taken; whatever arrives then is the caller's.
  if (status_ != TunnelStatus::kNeedInput) return status_;
  if (stage_ == Stage::kConnectReply) return connectInput(data, size, used);
  return socksInput(data, size, used);
}

TunnelStatus ProxyTunnel::connectInput(const char* data, size_t size, size_t* used) {
  // Never more than the bound (plus the byte that proves it exceeded) is kept.
  size_t taken = std::min(size, kMaxReplyHead + 1 - head_.size());
  // Only bytes new in this call are compared with the prefix. A wrong one fails at once, rather
  // than after waiting for an empty line that a peer speaking another protocol might never send.
  size_t checked = head_.size();
  head_.append(data, taken);
  static constexpr std::string_view kPrefix = "HTTP/";
  for (; checked < std::min(head_.size(), kPrefix.size()); ++checked) {
    if (head_[checked] != kPrefix[checked]) {
      return fail(
          TunnelFailure::kProtocol,
          "the proxy's answer to CONNECT is no HTTP reply: " +
              describeBytes(reinterpret_cast<const unsigned char*>(head_.data()), head_.size()));
    }
  }
  // One turn per reply head: interim answers are cut off and the search starts again on what is
  // left, so several heads may arrive in one call.
  for (;;) {
    // The head ends at an empty line; lines may end in CRLF or a bare LF.
    size_t end = std::string::npos;
    size_t i = head_scanned_;
    while ((i = head_.find('\n', i)) != std::string::npos) {
      if (i + 1 >= head_.size()) break;  // the next bytes decide
      if (head_[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (head_[i + 1] == '\r') {
        if (i + 2 >= head_.size()) break;
        if (head_[i + 2] == '\n') {
          end = i + 3;
          break;
        }
      }
      ++i;
    }
    if (end == std::string::npos) {
      // Remembers the undecided newline, or the end when there is none, so a head arriving in
      // small pieces is not searched from its start each time. After "\r\n\r" the position stays
      // on the "\n", and a following "\n" completes the empty line.
      head_scanned_ = i == std::string::npos ? head_.size() : i;
      // Failing here also keeps head_ within the bound at the next call, without which the
      // subtraction that gives taken would wrap around.
      if (head_.size() > kMaxReplyHead) {
        return fail(TunnelFailure::kProtocol, "the proxy's reply head to CONNECT exceeds 1 MiB");
      }
      *used = taken;
      return status_;
    }
    // The one byte kept beyond the bound may be the very byte that completes the head.
    if (end > kMaxReplyHead) {
      return fail(TunnelFailure::kProtocol, "the proxy's reply head to CONNECT exceeds 1 MiB");
    }

    // "HTTP/1.1 200 Connection established": version, a space, three digits, the reason.
    std::string_view line(head_.data(), head_.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length test must come first, as it guards the indexing after it: "HTTP/1.1 200" is 12
    // characters, the shortest line accepted.
    bool valid = line.size() >= 12 && line.substr(0, 5) == kPrefix && isDigit(line[5]) &&
                 line[6] == '.' && isDigit(line[7]) && line[8] == ' ' && isDigit(line[9]) &&
                 isDigit(line[10]) && isDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
    if (!valid) {
      return fail(
          TunnelFailure::kProtocol,
          "the proxy's answer to CONNECT is no HTTP reply: " +
              describeBytes(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
    }
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // Bytes behind the head already belong to the tunnel and are left to the caller: with 100
    // taken and 10 behind the head, used becomes 90. Earlier calls held no complete head, so this
    // one ends within the bytes just taken and rest cannot exceed taken.
    size_t rest = head_.size() - end;
    // 101 is not treated as interim; it counts as a final answer and, not being 2xx, as a refusal.
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer: the final one follows.
      head_.erase(0, end);
      // The erase shifted the text under line and made the old scan position meaningless, so the
      // next turn derives both afresh.
      head_scanned_ = 0;
      continue;
    }
    connect_status_ = status;
    std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
    // Copied before head_ is cleared, because line and reason point into it. "HTTP/1.1 403
    // Forbidden" gives "403 Forbidden".
    std::string text = std::string(line.substr(9, 3)) +
                       (reason.empty() ? std::string() : " " + std::string(reason));
    *used = taken - rest;
    head_.clear();
    head_scanned_ = 0;
    if (status >= 200 && status < 300) {
      // A 2xx reply to CONNECT has no body whatever its headers say (RFC 9110, 9.3.6).
      stage_ = Stage::kOver;
      status_ = TunnelStatus::kDone;
      return status_;
    }
    TunnelStatus failed =
        fail(status == 407 ? TunnelFailure::kAuth : TunnelFailure::kRefused, std::move(text));
    *used = taken - rest;
    return failed;
  }
}

// The size of the current message as far as its bytes so far tell; it grows as they arrive. A
// successful reply with a 9-byte name needs 2, then 4, then 5, then 5 + 9 + 2 = 16 bytes. The
// largest is 5 + 255 + 2 = 262, which message_ must be able to hold.
size_t ProxyTunnel::socksMessageSize() const {
  if (stage_ != Stage::kSocksReply) return 2;
  // VER REP RSV ATYP BND.ADDR BND.PORT; a refusal needs no more than its first two bytes.
  if (message_size_ < 2) return 2;
  if (message_[0] != kSocksVersion || message_[1] != 0) return 2;
  if (message_size_ < 4) return 4;
  switch (message_[3]) {
    case 1:
      return 4 + 4 + 2;
    case 4:
      return 4 + 16 + 2;
    case 3:
      return message_size_ < 5 ? 5 : 5 + message_[4] + 2;
    default:
      // An unknown address type has no known length, so the message counts as complete and
      // socksMessage() reports the type.
      return 4;
  }
}

// Copies no more than the current message needs, so bytes that follow the final reply stay with
// the caller. A message cut off by the end of the data waits in message_ for the next call.
TunnelStatus ProxyTunnel::socksInput(const char* data, size_t size, size_t* used) {
  size_t taken = 0;
  while (status_ == TunnelStatus::kNeedInput) {
    size_t need = socksMessageSize();
    // Tested before the end of the data, so a message completed by the last byte is handled in
    // this call.
    if (message_size_ >= need) {
      socksMessage();
      continue;
    }
    if (taken == size) break;
    size_t n = std::min(need - message_size_, size - taken);
    std::memcpy(message_.data() + message_size_, data + taken, n);
    message_size_ += n;
    taken += n;
  }
  *used = taken;
  return status_;
}

TunnelStatus ProxyTunnel::socksMessage() {
  const unsigned char* m = message_.data();
  size_t size = message_size_;
  // Emptied up front so that the next message starts afresh; m still reads the old bytes, which
  // stay in place until socksInput() writes over them.
  message_size_ = 0;
  switch (stage_) {
    case Stage::kSocksMethod:
      if (m[0] != kSocksVersion) {
        return fail(TunnelFailure::kProtocol,
                    "the proxy's answer is no SOCKS5 reply: " + describeBytes(m, size));
      }
      // The proxy may choose no authentication even when a user name was offered; the credentials
      // are then never sent.
      if (m[1] == kNoAuthentication) {
        queueSocksConnect();
      } else if (m[1] == kUserPassword && offered_password_) {
        queueSocksAuth();
      } else if (m[1] == kNoAcceptableMethod) {
        return fail(TunnelFailure::kAuth,
                    offered_password_ ? "the SOCKS5 proxy accepts neither no authentication nor "
                                        "user/password"
                                      : "the SOCKS5 proxy wants authentication and no user name "
                                        "was given");
      } else {
        return fail(TunnelFailure::kProtocol, "the SOCKS5 proxy chose authentication method " +
                                                  std::to_string(m[1]) + ", which was not offered");
      }
      return status_;
    case Stage::kSocksAuth:
      // RFC 1929 says version 1; some proxies answer with the SOCKS version instead.
      if (m[0] != 1 && m[0] != kSocksVersion) {
        return fail(
            TunnelFailure::kProtocol,
            "the proxy's answer is no SOCKS5 authentication reply: " + describeBytes(m, size));
      }
      if (m[1] != 0) {
        return fail(TunnelFailure::kAuth,
                    "the SOCKS5 proxy refused the user name and password (status " +
                        std::to_string(m[1]) + ")");
      }
      queueSocksConnect();
      return status_;
    case Stage::kSocksReply:
      if (m[0] != kSocksVersion) {
        return fail(TunnelFailure::kProtocol,
                    "the proxy's answer is no SOCKS5 reply: " + describeBytes(m, size));
      }
      if (m[1] != 0) {
        return fail(TunnelFailure::kRefused,
                    "SOCKS5 reply " + std::to_string(m[1]) + " (" + socksReplyText(m[1]) + ")");
      }
      // m[3] may be read only here: socksMessageSize() waits for four or more bytes just when the
      // version and reply code are good, and a refusal comes with two.
      if (m[3] != 1 && m[3] != 3 && m[3] != 4) {
        return fail(TunnelFailure::kProtocol,
                    "the SOCKS5 proxy's reply has address type " + std::to_string(m[3]));
      }
      // The bound address and port were read only to find where the reply ends; they are not used.
      stage_ = Stage::kOver;
      status_ = TunnelStatus::kDone;
      return status_;
    default:
      return status_;
  }
}

// Writes version 1, then each text behind its length: "joe" and "pw" give 01 03 6a 6f 65 02 70 77.
void ProxyTunnel::queueSocksAuth() {
  stage_ = Stage::kSocksAuth;
  out_ += static_cast<char>(1);
  out_ += static_cast<char>(user_.size());
  out_ += user_;
  out_ += static_cast<char>(password_.size());
  out_ += password_;
}

void ProxyTunnel::queueSocksConnect() {
  stage_ = Stage::kSocksReply;
  out_ += {static_cast<char>(kSocksVersion), 1, 0};  // CONNECT, reserved
  unsigned char address[16];
  // Address literals go out as types 1 and 4 with the raw bytes of inet_pton(), which are already
  // in network order.
  if (inet_pton(AF_INET, host_.c_str(), address) == 1) {
    out_ += static_cast<char>(1);
    out_.append(reinterpret_cast<const char*>(address), 4);
  } else if (inet_pton(AF_INET6, host_.c_str(), address) == 1) {
    out_ += static_cast<char>(4);
    out_.append(reinterpret_cast<const char*>(address), 16);
  } else {
    // By name: the proxy resolves it, as the store's name may mean nothing on this side.
    out_ += static_cast<char>(3);
    // Fits in one byte because start() refused names over 255 bytes.
    out_ += static_cast<char>(host_.size());
    out_ += host_;
  }
  // High byte first: port 443 goes out as 01 bb.
  out_ += static_cast<char>(port_ >> 8);
  out_ += static_cast<char>(port_ & 0xff);
}
