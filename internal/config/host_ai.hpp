#pragma once
// The host's own assistant provider in [webmail] (chat-completions dialect),
// used by mailboxes without a provider of their own. The administrator chose
// it, so it may be on this host or its private network, over http or https.

#include "internal/config/config.hpp"

#include <string>

namespace wm::config {

std::string aiBaseURL(const Config& c);  // webmail.ai_base_url ("": none)
std::string aiModel(const Config& c);    // webmail.ai_model
std::string aiAPIKey(const Config& c);   // webmail.ai_api_key (may be empty)

}  // namespace wm::config
