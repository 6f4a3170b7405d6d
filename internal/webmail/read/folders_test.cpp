/*
 * Unit tests for the pure folder helpers. They build ListEntry values by hand instead of talking
 * to a server and cover role detection, conversion with counts, filtering and ordering, the
 * missing-mailbox text match and the role sort table.
 */
#include "internal/webmail/read/folders.hpp"

#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

// wireName is set equal to name. A StatusData is attached only when messages or unseen is given,
// so a call without counts exercises the path that has no STATUS.
imap::ListEntry entry(std::string name, std::vector<std::string> attrs, char delim = '.',
                      std::optional<std::uint32_t> messages = std::nullopt,
                      std::optional<std::uint32_t> unseen = std::nullopt) {
  imap::ListEntry e;
  e.name = std::move(name);
  e.wireName = e.name;
  e.attributes = std::move(attrs);
  e.delimiter = delim;
  if (messages || unseen) {
    imap::StatusData s;
    s.mailbox = e.name;
    s.messages = messages;
    s.unseen = unseen;
    e.status = s;
  }
  return e;
}

TEST(SpecialUse, AttributesThenNames) {
  const struct {
    imap::ListEntry e;
    const char* want;
  } cases[] = {
      {entry("inbox", {}), "inbox"},
      {entry("Gesendet", {"\\Sent"}), "sent"},
      {entry("Both", {"\\Trash", "\\Sent"}), "sent"},  // \Sent is looked for first
      {entry("Entwürfe", {"\\HasNoChildren", "\\Drafts"}), "drafts"},
      {entry("Papierkorb", {"\\Trash"}), "trash"},
      {entry("Müll", {"\\Junk"}), "junk"},
      {entry("Ablage", {"\\Archive"}), "archive"},
      {entry("Sent", {}), "sent"},
      {entry("JUNK", {}), "junk"},
      {entry("Spam", {}), "junk"},
      {entry("Trash", {}), "trash"},
      {entry("Drafts", {}), "drafts"},
      {entry("Archive", {}), "archive"},
      {entry("INBOX.Trash", {}), ""},  // the whole path counts, not its last part
      {entry("Projects", {"\\HasChildren"}), ""},
      {entry("Flagged", {"\\Flagged"}), ""},
  };
  for (const auto& c : cases) {
    // Each case is traced by its mailbox name, so a failure shows which entry broke.
    SCOPED_TRACE(c.e.name);
    EXPECT_EQ(specialUse(c.e), c.want);
  }
}

TEST(FolderInfoFrom, NameDepthAndCounts) {
  // The two dots give depth 2 and the last component "2024"; status values 12 and 3 land in total
  // and unread.
  auto f = folderInfoFrom(entry("INBOX.Projects.2024", {}, '.', 12, 3));
  EXPECT_EQ(f.name, "2024");
  EXPECT_EQ(f.path, "INBOX.Projects.2024");
  EXPECT_EQ(f.delim, ".");
  EXPECT_EQ(f.depth, 2);
  EXPECT_EQ(f.total, 12);
  EXPECT_EQ(f.unread, 3);
  // With delimiter 0 the dot is not a separator, so name stays "a.b" and no status leaves total at
  // 0.
  auto flat = folderInfoFrom(entry("a.b", {}, 0));
  EXPECT_EQ(flat.name, "a.b");
  EXPECT_EQ(flat.delim, "");
  EXPECT_EQ(flat.depth, 0);
  EXPECT_EQ(flat.total, 0);
  // The member order in the JSON follows BOOST_DESCRIBE_STRUCT, not the order in which the fields
  // were filled.
  EXPECT_EQ(json::encodeJSON(json::toJSON(f)),
            R"({"name":"2024","path":"INBOX.Projects.2024","special":"","delim":".","depth":2,"unread":3,"total":12})");
}

TEST(FoldersFromList, FilterAndSort) {
  // Shared (\Noselect) and Gone (\NonExistent) are dropped. INBOX comes first, then Old Sent and
  // Sent by lower-cased path, then Trash. The role-less folders follow in case-insensitive order,
  // so beta lands between Alpha and Shared.team.
  std::vector<imap::ListEntry> list = {
      entry("zeta", {}),
      entry("Trash", {"\\Trash"}),
      entry("Shared", {"\\Noselect", "\\HasChildren"}),
      entry("Shared.team", {}),
      entry("Gone", {"\\NonExistent"}),
      entry("Alpha", {}),
      entry("Sent", {"\\Sent"}),
      entry("Old Sent", {"\\Sent"}),
      entry("INBOX", {}),
      entry("beta", {}),
  };
  std::string got;
  for (const auto& f : foldersFromList(list)) got += f.path + "|";
  EXPECT_EQ(got, "INBOX|Old Sent|Sent|Trash|Alpha|beta|Shared.team|zeta|");
}

TEST(IsMissingMailbox, Texts) {
  EXPECT_FALSE(isMissingMailbox(nullptr));
  EXPECT_TRUE(isMissingMailbox(makeError("[TRYCREATE] Mailbox doesn't exist: X")));
  EXPECT_TRUE(isMissingMailbox(makeError("mailbox does not exist")));
  EXPECT_TRUE(isMissingMailbox(makeError("Folder DOESN'T EXIST")));
  // "already exists" contains neither "doesn't exist" nor "does not exist" and has no TRYCREATE,
  // so it is not a missing mailbox.
  EXPECT_FALSE(isMissingMailbox(makeError("[ALREADYEXISTS] Mailbox already exists")));
  EXPECT_FALSE(isMissingMailbox(makeError("permission denied")));
}

TEST(RoleOrder, Table) {
  EXPECT_EQ(roleOrder("inbox"), 0);
  EXPECT_EQ(roleOrder("trash"), 5);
  EXPECT_EQ(roleOrder(""), 6);
  // Role names are matched case-sensitively, so "Inbox" sorts with the unknown roles.
  EXPECT_EQ(roleOrder("Inbox"), 6);
}

}  // namespace
}  // namespace wm::webmail
