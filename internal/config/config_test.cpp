/*
 * Tests Load, Save and the accessors against fresh temporary roots. They cover: creation of the
 * default file with its modes and table order; preservation of an existing file's content and
 * layout during the mail policy upgrade; the policy rule for each starting value; decode and type
 * errors naming the path and key; the host assistant keys; an unreadable file; port zero; and
 * Path.
 */
#include "internal/config/config.hpp"
#include "internal/config/host_ai.hpp"

#include "internal/base/files.hpp"
#include "internal/config/toml_detail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace wm::config {
namespace {

// Each TempRoot is a new directory from mkdtemp, removed with everything in it when the test ends.
struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/wmcfg.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
};

std::string readAll(const std::string& p) {
  auto r = files::readFile(p);
  EXPECT_TRUE(r) << p;
  return r ? *r : "";
}

void writeConfig(const TempRoot& root, std::string_view text) {
  ASSERT_TRUE(files::makeDirs(root.path + "/etc", 0750));
  // The file is written directly so that each test controls the exact text Load reads.
  ASSERT_TRUE(files::atomicWrite(root.path + "/etc/config.toml", text));
}

TEST(ConfigLoad, MissingFileIsCreatedWithDefaults) {
  TempRoot root;
  auto cfg = Load(root.path);
  ASSERT_TRUE(cfg) << cfg.error().text;
  std::string path = root.path + "/etc/config.toml";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is 0600 and etc is 0750, as set by Save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root.path + "/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  EXPECT_EQ(cfg->listenPort(), 8091);
  EXPECT_EQ(cfg->mailHostname(), machineHostname());
  EXPECT_FALSE(cfg->aiEnabled());
  EXPECT_EQ(cfg->captcha(), "");
  EXPECT_EQ(cfg->twofa(), "");
  EXPECT_EQ(cfg->Root(), root.path);

  // What was written reads back the same, with the policy already applied.
  auto again = Load(root.path);
  ASSERT_TRUE(again);
  const toml::table& doc = tomlOf(again->doc());
  EXPECT_EQ(doc["webmail"]["port"].value<std::int64_t>(), 8091);
  EXPECT_EQ(doc["mail"]["hostname"].value<std::string>(), machineHostname());
  EXPECT_EQ(doc["mail"]["policy_defaults_set"].value<bool>(), true);
  EXPECT_EQ(doc["mail"]["max_message_mb"].value<std::int64_t>(), 64);

  // Tables in the host suite's order, no temporary left behind.
  std::string text = readAll(path);
  auto pos = [&](const char* s) { return text.find(s); };
  // Position checks confirm that the tables follow the host suite's order in kTopLevel.
  EXPECT_LT(pos("restricted_usernames"), pos("[vexlo]"));
  EXPECT_LT(pos("[vexlo]"), pos("[tls]"));
  EXPECT_LT(pos("[ftp]"), pos("[mail]"));
  EXPECT_LT(pos("[mail]"), pos("[antivirus]"));
  EXPECT_LT(pos("[applications]"), pos("[webmail]"));
  EXPECT_LT(pos("[webmail]"), pos("[mailer]"));
  EXPECT_LT(pos("[security]"), pos("[health_check]"));
  // services_tls is not in the defaults, so it must not appear.
  EXPECT_EQ(pos("services_tls"), std::string::npos);
  // Keys inside a table are written indented by two spaces.
  EXPECT_NE(pos("\n  port = 8091\n"), std::string::npos) << text;
  // Only config.toml remains in etc, so the atomic write left no temporary behind.
  for (auto& e : std::filesystem::directory_iterator(root.path + "/etc"))
    EXPECT_EQ(e.path().filename(), "config.toml");
}

TEST(ConfigLoad, PolicyUpgradeKeepsEverythingElseInPlace) {
  TempRoot root;
  // The file mixes keys this program knows, unknown keys, a nested table and an array of tables.
  // Everything must survive the rewrite.
  const char* before =
      "restricted_usernames = [\"root\", \"bob\"]\n"
      "\n"
      "[vexlo]\n"
      "  panel_port = 2083\n"
      "  owner = \"me\"\n"
      "\n"
      "[mail]\n"
      "  hostname = \"mx.example.net\"\n"
      "  max_message_mb = 50\n"
      "  send_limit_per_hour = 120\n"
      "  custom = \"kept\"\n"
      "  policy_defaults_set = false\n"
      "\n"
      "  [mail.dkim]\n"
      "    selector = \"s1\"\n"
      "\n"
      "[webmail]\n"
      "  enabled = true\n"
      "  port = 9000\n"
      "  captcha = \"required\"\n"
      "\n"
      "[zz_unknown]\n"
      "  \"odd key\" = 1.5\n"
      "\n"
      "[[zz_unknown.items]]\n"
      "  name = \"a\"\n";
  writeConfig(root, before);
  auto cfg = Load(root.path);
  ASSERT_TRUE(cfg) << cfg.error().text;
  // The values the file sets win over the defaults.
  EXPECT_EQ(cfg->listenPort(), 9000);
  EXPECT_EQ(cfg->captcha(), "required");
  EXPECT_EQ(cfg->mailHostname(), "mx.example.net");

  // The policy flag was false, so Load rewrote the file.
  std::string after = readAll(root.path + "/etc/config.toml");
  // The file's own keys keep their place and form; what the upgrade or the
  // defaults add comes after them.
  const char* expectedHead =
      "restricted_usernames = [\"root\", \"bob\"]\n"
      "\n"
      "[vexlo]\n"
      "  panel_port = 2083\n"
      "  owner = \"me\"\n"
      "\n"
      "[mail]\n"
      "  hostname = \"mx.example.net\"\n"
      "  max_message_mb = 64\n"
      "  send_limit_per_hour = 120\n"
      "  custom = \"kept\"\n"
      "  policy_defaults_set = true\n"
      "  verify_sender_headers = true\n"
      "  stack = \"exim-rspamd\"\n"
      "\n"
      "  [mail.dkim]\n"
      "    selector = \"s1\"\n"
      "\n"
      "[webmail]\n"
      "  enabled = true\n"
      "  port = 9000\n"
      "  captcha = \"required\"\n"
      "  host = \"\"\n"
      "  cert_mode = \"\"\n"
      "  ai_enabled = false\n"
      "  twofa = \"\"\n"
      "  ai_base_url = \"\"\n"
      "  ai_model = \"\"\n"
      "  ai_api_key = \"\"\n"
      "\n"
      "[zz_unknown]\n"
      "  \"odd key\" = 1.5\n"
      "\n"
      "  [[zz_unknown.items]]\n"
      "    name = \"a\"\n"
      "\n"
      "[tls]\n";
  // max_message_mb 50 becomes 64, while the limit of 120 is kept. Added keys follow the file's
  // own, and missing tables such as [tls] come last.
  EXPECT_EQ(after.substr(0, std::string(expectedHead).size()), expectedHead) << after;

  // A second load finds the policy set and leaves the file alone.
  auto again = Load(root.path);
  ASSERT_TRUE(again);
  // The policy is now set, so the second Load makes no write and the file is byte for byte the
  // same.
  EXPECT_EQ(readAll(root.path + "/etc/config.toml"), after);
}

// Each row starts from a [mail] table with the given keys. An empty table gets zeros from the
// defaults and so receives the policy values. 51, 10, 100 and a set stack are kept. With the flag
// already set, nothing changes: the limit and stack stay at the zero and empty defaults, and 50
// stays 50.
TEST(ConfigLoad, PolicyValuesTable) {
  struct Row {
    const char* mail;
    std::int64_t sendLimit, maxMb;
    const char* stack;
  } rows[] = {
      {"", 300, 64, "exim-rspamd"},
      {"send_limit_per_hour = 0\nmax_message_mb = 0\nstack = \"\"\n", 300, 64, "exim-rspamd"},
      {"send_limit_per_hour = 10\nmax_message_mb = 100\nstack = \"postfix\"\n", 10, 100, "postfix"},
      {"max_message_mb = 51\n", 300, 51, "exim-rspamd"},
      {"max_message_mb = 50\npolicy_defaults_set = true\n", 0, 50, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mail);
    TempRoot root;
    writeConfig(root, std::string("[mail]\n") + row.mail);
    auto cfg = Load(root.path);
    ASSERT_TRUE(cfg);
    const toml::table& d = tomlOf(cfg->doc());
    EXPECT_EQ(d["mail"]["send_limit_per_hour"].value_or<std::int64_t>(-1), row.sendLimit);
    EXPECT_EQ(d["mail"]["max_message_mb"].value_or<std::int64_t>(-1), row.maxMb);
    EXPECT_EQ(d["mail"]["stack"].value_or<std::string>("?"), row.stack);
    // The flag is true after every load, whether the upgrade ran or not.
    EXPECT_EQ(d["mail"]["policy_defaults_set"].value_or(false), true);
  }
}

TEST(ConfigLoad, UndecodableFileNamesPathAndReason) {
  TempRoot root;
  // "= =" is a syntax error on the second line, and the parser's message must name that line.
  writeConfig(root, "[webmail]\nport = = 1\n");
  auto cfg = Load(root.path);
  ASSERT_FALSE(cfg);
  std::string prefix = "decode " + root.path + "/etc/config.toml: ";
  EXPECT_EQ(cfg.error().text.substr(0, prefix.size()), prefix) << cfg.error().text;
  EXPECT_NE(cfg.error().text.find("line 2"), std::string::npos) << cfg.error().text;
}

// A key this program knows, with a value of another type, fails the load
// with the key named instead of being read as its default.
TEST(ConfigLoad, KnownKeyOfTheWrongTypeFailsNamingIt) {
  // Each row puts a known key, or a whole table, in the wrong type. The error must name the key
  // and both types.
  struct Row {
    const char* text;
    const char* want;  // empty: loads
  } rows[] = {
      {"[webmail]\nport = \"8443\"\n", "webmail.port must be an integer, not a string"},
      {"[webmail]\nport = 8443.0\n", "webmail.port must be an integer, not a floating-point number"},
      {"[webmail]\ntwofa = true\n", "webmail.twofa must be a string, not a boolean"},
      {"[webmail]\nai_enabled = \"yes\"\n", "webmail.ai_enabled must be a boolean, not a string"},
      {"[webmail]\ncaptcha = [\"required\"]\n", "webmail.captcha must be a string, not an array"},
      {"[mail]\nhostname = 1\n", "mail.hostname must be a string, not an integer"},
      {"[webmail]\nai_base_url = 8080\n", "webmail.ai_base_url must be a string, not an integer"},
      {"[webmail]\nai_api_key = false\n", "webmail.ai_api_key must be a string, not a boolean"},
      {"[mail]\nmax_message_mb = \"64\"\n", "mail.max_message_mb must be an integer, not a string"},
      {"[mail]\npolicy_defaults_set = 1\n", "mail.policy_defaults_set must be a boolean, not an integer"},
      {"webmail = \"on\"\n", "webmail must be a table, not a string"},
      // Several at once: one of them is named (keys in name order).
      {"[webmail]\n  port = \"8443\"\n  ai_enabled = \"yes\"\n  twofa = 1\n"
       "[mail]\n  hostname = \"\"\n  policy_defaults_set = true\n",
       "webmail.ai_enabled must be a boolean, not a string"},
      // Keys it does not know, and the host suite's other tables, are not checked.
      {"[webmail]\nport = 8443\nfuture = \"x\"\n[vexlo]\nport = \"2083\"\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TempRoot root;
    writeConfig(root, row.text);
    auto cfg = Load(root.path);
    // An empty want marks the one row that must load, because it has only unknown keys or tables
    // outside the two checked ones.
    if (!*row.want) {
      ASSERT_TRUE(cfg) << cfg.error().text;
      EXPECT_EQ(cfg->listenPort(), 8443);
      continue;
    }
    ASSERT_FALSE(cfg) << "loaded";
    EXPECT_EQ(cfg.error().text, "decode " + root.path + "/etc/config.toml: " + row.want);
    // The type error returns before fillDefaults and Save, so the file must be unchanged.
    EXPECT_EQ(readAll(root.path + "/etc/config.toml"), row.text) << "the file is left alone";
  }
}

// The host's own assistant provider reads from [webmail] and stays where the
// file has it when the file is written back.
TEST(ConfigLoad, HostAssistantProviderKeys) {
  TempRoot root;
  // The keys are deliberately out of default order, to show that the file's own order survives the
  // write-back.
  writeConfig(root,
              "[webmail]\n  ai_model = \"local-7b\"\n  ai_enabled = true\n"
              "  ai_base_url = \"http://10.0.0.5:8000/v1\"\n");
  auto cfg = Load(root.path);
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_TRUE(cfg->aiEnabled());
  EXPECT_EQ(aiBaseURL(*cfg), "http://10.0.0.5:8000/v1");
  EXPECT_EQ(aiModel(*cfg), "local-7b");
  // ai_api_key is missing from the file, so its empty default is read, and it is also written
  // back.
  EXPECT_EQ(aiAPIKey(*cfg), "");
  const std::string after = readAll(root.path + "/etc/config.toml");
  const auto at = [&](std::string_view line) { return after.find(line); };
  ASSERT_NE(at("  ai_model = \"local-7b\"\n"), std::string::npos) << after;
  EXPECT_LT(at("  ai_model = \"local-7b\"\n"), at("  ai_enabled = true\n")) << after;
  EXPECT_LT(at("  ai_enabled = true\n"), at("  ai_base_url = \"http://10.0.0.5:8000/v1\"\n")) << after;
  EXPECT_NE(at("  ai_api_key = \"\"\n"), std::string::npos) << after;

  // A fresh root gives the empty defaults for every assistant key.
  TempRoot fresh;
  auto defaults = Load(fresh.path);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(aiBaseURL(*defaults), "");
  EXPECT_EQ(aiModel(*defaults), "");
}

TEST(ConfigLoad, UnreadableFileFailsAsDecode) {
  TempRoot root;
  // A directory in the file's place exists but cannot be read as a file.
  ASSERT_TRUE(files::makeDirs(root.path + "/etc/config.toml", 0750));
  auto cfg = Load(root.path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text.rfind("decode " + root.path + "/etc/config.toml: ", 0), 0u);
}

TEST(ConfigLoad, PortZeroMeansDefault) {
  TempRoot root;
  // The policy flag is set so that Load leaves the file alone; port 0 is kept as configured.
  writeConfig(root, "[webmail]\nport = 0\n[mail]\npolicy_defaults_set = true\n");
  auto cfg = Load(root.path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->webmailPort(), 0);
  // webmailPort reports the 0 as configured, while listenPort maps it to 8091.
  EXPECT_EQ(cfg->listenPort(), 8091);
}

TEST(ConfigPath, AbsoluteUnchangedRelativeJoined) {
  // defaults builds a Config in memory only; nothing is written under this root.
  Config c = Config::defaults("/opt/vexlo");
  EXPECT_EQ(c.Path("/etc/x"), "/etc/x");
  EXPECT_EQ(c.Path("etc/webmail-sso.key"), "/opt/vexlo/etc/webmail-sso.key");
}

}  // namespace
}  // namespace wm::config
