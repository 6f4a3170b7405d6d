// Reads one message from standard input, parses it with the program's own
// message reader and prints what a reader sees as one JSON object, so that
// scripted tests can compare it with an independent parser: subject, address
// lists, text and HTML bodies, attachments and cid images (bytes as base64).

#include "internal/base/json.hpp"
#include "platform/mime/message.hpp"

#include <boost/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace bj = boost::json;

std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bj::value addresses(const std::optional<std::vector<wm::mime::Address>>& list) {
  bj::array a;
  if (list) {
    for (const auto& x : *list) a.push_back(bj::object{{"name", x.name}, {"address", x.address}});
  }
  return a;
}

}  // namespace

int main() {
  std::string raw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto parsed = wm::mime::parseMessage(raw);
  if (!parsed) {
    std::cerr << "parse: " << parsed.error().text << "\n";
    return 1;
  }
  bj::object o;
  o["subject"] = parsed->subject;
  o["from"] = addresses(parsed->from);
  o["to"] = addresses(parsed->to);
  o["cc"] = addresses(parsed->cc);
  o["messageId"] = parsed->messageID;
  o["receiptTo"] = parsed->receiptTo;
  o["text"] = parsed->text;
  o["html"] = parsed->html;
  bj::array atts;
  for (const auto& a : parsed->attachments) {
    auto data = parsed->partData.find(a.part);
    atts.push_back(bj::object{{"filename", a.filename},
                              {"mime", a.mime},
                              {"data", data == parsed->partData.end() ? "" : base64(data->second)}});
  }
  o["attachments"] = std::move(atts);
  bj::object images;
  for (const auto& [cid, img] : parsed->inlineCID)
    images[cid] = bj::object{{"mime", img.mime}, {"data", base64(img.data)}};
  o["images"] = std::move(images);
  std::cout << wm::json::encodeJSON(o) << "\n";
  return 0;
}
